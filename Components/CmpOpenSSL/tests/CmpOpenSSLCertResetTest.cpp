// Reset origin of the certificates through the device service, in the
// runtime as the executable starts it: an administrator empties the store
// (every level, the own certificates' keys, the CRLs and the exchange
// folders, which stay), a "Watch" user, who may not delete certificates,
// finds the item denied and refused. The user management is not built yet:
// a stand-in for its rights check answers as the default rights give them
// (an administrator holds every right, "Watch" none on "Device.X509").
#include "CertTestSupport.h"
#include "CmpSrvTestClient.h"
#include "CmpUserMgr.h"

using namespace certtest;

namespace {

constexpr RTS_UI32 kTagResult = 1, kTagKeepMask = 50, kTagFailedMask = 51, kTagDeniedItems = 52;

RTS_RESULT AsWatchUser(const char* pszObject, USERMGR_USER_HANDLE, USERMGR_RIGHTS) {
  return std::string(pszObject).rfind(X509_USERMGR_OBJECT, 0) == 0 ? ERR_NO_ACCESS_RIGHTS : ERR_OK;
}

const SrvTag* Find(const std::vector<SrvTag>& tags, RTS_UI32 id) {
  for (const SrvTag& t : tags)
    if (t.id == id) return &t;
  return nullptr;
}

class CertReset : public SrvRuntime {
 protected:
  void TearDown() override { UserMgrSetUserAccessCheckForTests(nullptr); }

  // Certificates of every level, an own key, CRLs and exchange files.
  void Fill() {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE store = X509CertStoreOpen(0x6543, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(AddPki(store, "root", X509_TRUST_LEVEL_TRUSTED), ERR_OK);
    ASSERT_EQ(AddPki(store, "leaf", X509_TRUST_LEVEL_UNTRUSTED), ERR_OK);
    ASSERT_EQ(AddPki(store, "own", X509_TRUST_LEVEL_OWN), ERR_OK);
    ASSERT_EQ(AddPki(store, "expired", X509_TRUST_LEVEL_QUARANTINE), ERR_OK);
    Bytes keyPem = ThePki().KeyPem("own");
    RtsCryptoKey key{};
    ASSERT_EQ(CryptoImportAsymmetricKey(Input(keyPem), 1, 1, &key), ERR_OK);
    RTS_UI8 id[CRYPTO_KEY_ID_SIZE];
    RtsByteString keyId{0, sizeof id, id, 0};
    ASSERT_EQ(CryptoStorePrivateKey(key, &keyId), ERR_OK);
    CryptoKeyExit(&key);
    keyFile_ = "NAND/.pki/own/key_exportable/" + Hex20(id) + ".key";
    device_.write("NAND/crls/root.crl", ToText(ThePki().Crl("crl_root")));
    ASSERT_EQ(X509CertStoreImportCrl(store, RTS_INVALID_HANDLE, "/NAND/crls/root.crl"), ERR_OK);
    device_.write("NAND/cert/import/new.der", ToText(ThePki().Der("rich")));
    device_.write("NAND/cert/export/old.der", ToText(ThePki().Der("root")));
    X509CertStoreClose(store);
  }
  // What is left of it: files per folder.
  std::vector<size_t> Left() {
    std::vector<size_t> counts;
    for (const char* folder :
         {"NAND/.pki/untrusted", "NAND/.pki/trusted/cert", "NAND/.pki/own/cert", "NAND/.pki/quarantine",
          "NAND/.pki/trusted/crl", "NAND/cert/import", "NAND/cert/export"}) {
      EXPECT_TRUE(device_.exists(folder)) << folder;
      counts.push_back(FilesIn(device_.host(folder)).size());
    }
    counts.push_back(device_.exists(keyFile_) ? 1 : 0);
    return counts;
  }
  // Service 11: the supported and the denied items.
  std::pair<RTS_UI32, RTS_UI32> Config() {
    SrvReply reply = SrvSend(SrvRequest(SG_DEVICE, DEV_SRV_RESET_ORIGIN_CONFIG));
    const SrvTag* supported = Find(reply.tags, kTagKeepMask);
    const SrvTag* denied = Find(reply.tags, kTagDeniedItems);
    if (supported == nullptr || denied == nullptr) {
      ADD_FAILURE() << "no configuration";
      return {0, 0};
    }
    return {supported->U32(), denied->U32()};
  }
  // Service 4 with a keep mask (none: as the configuration says); the result
  // and the failed items.
  std::pair<RTS_UI16, RTS_UI32> Reset(const RTS_UI32* keep) {
    SrvRequest request(SG_DEVICE, DEV_SRV_RESET_ORIGIN);
    if (keep) request.U32(kTagKeepMask, *keep);
    SrvReply reply = SrvSend(request);
    const SrvTag* result = Find(reply.tags, kTagResult);
    const SrvTag* failed = Find(reply.tags, kTagFailedMask);
    return {result ? result->U16() : 0xFFFF, failed ? failed->U32() : 0};
  }
  std::string keyFile_;
};

TEST_F(CertReset, AnAdministratorEmptiesTheStoreAWatchUserIsRefused) {
  ASSERT_TRUE(ThePki().ok());
  Start("[SysFile]\nFilePath=/NAND/\n");
  Fill();
  const std::vector<size_t> full = {1, 1, 1, 1, 1, 1, 1, 1};
  ASSERT_EQ(Left(), full);
  const RTS_UI32 nothing = 0;

  UserMgrSetUserAccessCheckForTests(AsWatchUser);
  auto [supported, denied] = Config();
  EXPECT_TRUE(supported & DEV_RESET_ITEM_CERTIFICATES);
  EXPECT_TRUE(denied & DEV_RESET_ITEM_CERTIFICATES);
  auto [refused, failed] = Reset(&nothing);
  EXPECT_EQ(refused, ERR_FAILED);
  EXPECT_EQ(failed, DEV_RESET_ITEM_CERTIFICATES);
  EXPECT_EQ(Left(), full);
  // Without a keep mask the denied item is kept.
  auto [kept, keptFailed] = Reset(nullptr);
  EXPECT_EQ(kept, ERR_OK);
  EXPECT_EQ(keptFailed, 0u);
  EXPECT_EQ(Left(), full);

  UserMgrSetUserAccessCheckForTests(nullptr);
  auto [adminSupported, adminDenied] = Config();
  EXPECT_TRUE(adminSupported & DEV_RESET_ITEM_CERTIFICATES);
  EXPECT_FALSE(adminDenied & DEV_RESET_ITEM_CERTIFICATES);
  // Keeping the certificates keeps them.
  const RTS_UI32 keepCertificates = DEV_RESET_ITEM_CERTIFICATES;
  EXPECT_EQ(Reset(&keepCertificates).first, ERR_OK);
  EXPECT_EQ(Left(), full);
  auto [done, doneFailed] = Reset(&nothing);
  EXPECT_EQ(done, ERR_OK);
  EXPECT_EQ(doneFailed, 0u);
  EXPECT_EQ(Left(), std::vector<size_t>(8, 0));
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE store = X509CertStoreOpen(0x6543, &result);
  for (RTS_I16 level = X509_TRUST_LEVEL_UNTRUSTED; level <= X509_TRUST_LEVEL_QUARANTINE; level++)
    EXPECT_EQ(Listing(store, level), std::vector<std::string>{}) << level;
  // The CRL is gone from memory as well.
  EXPECT_EQ(X509CertStoreImportCrl(store, RTS_INVALID_HANDLE, "/NAND/crls/root.crl"), ERR_OK);
  X509CertStoreClose(store);
}

}  // namespace
