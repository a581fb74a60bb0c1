// The secure channel in the runtime as the executable starts it: plain
// requests by communication mode, secure headers checked, secure requests
// refused while no certificate is available, and the mode switched through
// the security settings without a restart.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpDevice.h"
#include "CmpEventMgr.h"
#include "CmpOpenSSL.h"
#include "CmpSecureChannel.h"
#include "CmpSecureChannelInternal.h"
#include "CmpSettings.h"
#include "CmpSettingsService.h"
#include "CmpSrvTestClient.h"
#include "Eventually.h"

namespace {

SrvBytes Identification() { return SrvRequest(SG_DEVICE, DEV_SRV_IDENTIFICATION, 0).Bytes(); }

// A secure request: the header and some record bytes.
SrvBytes Secure(SECURE_L7_HEADER header, size_t data = 32) {
  SrvBytes bytes(sizeof(header) + data, 0x16);
  memcpy(bytes.data(), &header, sizeof(header));
  return bytes;
}
SECURE_L7_HEADER GoodHeader() {
  SECURE_L7_HEADER h = {};
  h.usProtocolId = SECCHAN_PROTOCOL_ID;
  h.usHeaderSize = SECCHAN_HEADER_SIZE;
  h.ulDataSize = 32;
  h.ulRecordCount = 1;
  h.byVersion = SECCHAN_HEADER_VERSION;
  return h;
}

// The communication mode that identification reports.
RTS_UI32 IdentMode() {
  SrvReply reply = SrvSendRaw(Identification(), 4096, 9);
  for (const SrvTag& t : reply.tags)
    if (t.id == 7) return t.U32();
  return 0xFFFF;
}

class SecChan : public SrvRuntime {};

const char* const kNoSelfSigned = "[CmpSecureChannel]\nSECURITY.CreateSelfSignedCert=NO\n";

TEST_F(SecChan, PlainRequestsPassAndSecureHeadersAreChecked) {
  Start(kNoSelfSigned);
  EXPECT_EQ(SrvSendRaw(Identification()).result, ERR_OK);
  EXPECT_EQ(IdentMode(), 1u);

  // Without a certificate no session can be set up.
  SrvReply secure = SrvSendRaw(Secure(GoodHeader()), 4096, 2);
  EXPECT_EQ(secure.result, ERR_SECCHAN_NO_SESSION);
  EXPECT_TRUE(secure.closed);
  EXPECT_EQ(secure.closeReason, ERR_SECCHAN_NO_SESSION);
  EXPECT_FALSE(SecChanIsSecureChannel(2));

  const struct {
    const char* what;
    void (*change)(SECURE_L7_HEADER*);
    size_t data;
  } malformed[] = {
      {"header size 24", [](SECURE_L7_HEADER* h) { h->usHeaderSize = 24; }, 32},
      {"no records", [](SECURE_L7_HEADER* h) { h->ulRecordCount = 0; }, 32},
      {"no data", [](SECURE_L7_HEADER* h) { h->ulDataSize = 0; }, 32},
      {"version 2", [](SECURE_L7_HEADER* h) { h->byVersion = 2; }, 32},
      {"reserved word set", [](SECURE_L7_HEADER* h) { h->ulReserved3 = 1; }, 32},
      {"reserved byte set", [](SECURE_L7_HEADER* h) { h->byReserved4 = 1; }, 32},
      {"TLS size beyond the request", [](SECURE_L7_HEADER* h) { h->ulDataSize = 33; }, 32},
      {"TLS size far beyond the request", [](SECURE_L7_HEADER* h) { h->ulDataSize = 0xFFFFFFF0u; }, 32},
  };
  for (const auto& m : malformed) {
    SCOPED_TRACE(m.what);
    SECURE_L7_HEADER h = GoodHeader();
    m.change(&h);
    SrvReply reply = SrvSendRaw(Secure(h, m.data), 4096, 3);
    EXPECT_EQ(reply.result, ERR_SECCHAN_REFUSED);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.closeReason, ERR_SECCHAN_REFUSED);
  }
  // Cut inside the header, the protocol id still there.
  for (size_t size : {2u, 10u, 23u}) {
    SCOPED_TRACE(size);
    SrvBytes cut = Secure(GoodHeader());
    cut.resize(size);
    EXPECT_EQ(SrvSendRaw(cut, 4096, 3).result, ERR_SECCHAN_REFUSED);
  }
}

TEST(SecChanCapacity, ThePlaintextLeavesRoomForTheRecords) {
  const struct {
    RTS_UI32 capacity, plaintext;
  } cases[] = {{0, 0},         {367, 0},
               {368, 0},       {400, 32},
               {16407, 16039}, {16408, 16040},
               {32791, 16040}, {32792, 32080},
               {47816, 32080}, {0xFFFFFFFFu, ((0xFFFFFFFFu - 24u) / 16384u) * 16040u}};
  for (const auto& c : cases) EXPECT_EQ(SecChanPlaintextCapacity(c.capacity), c.plaintext) << c.capacity;
}

TEST_F(SecChan, OnlyEncryptedRefusesThePlainRoad) {
  Start("[CmpSecureChannel]\nSECURITY.CommunicationMode=ONLY_ENCRYPTED\n");
  SrvReply reply = SrvSendRaw(Identification());
  EXPECT_EQ(reply.result, ERR_SECCHAN_REFUSED);
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.closeReason, ERR_SECCHAN_REFUSED);
}

TEST_F(SecChan, OnlyPlainHandsSecureHeadersToTheDispatcher) {
  Start("[CmpSecureChannel]\nSECURITY.CommunicationMode=ONLY_PLAIN\n");
  EXPECT_EQ(IdentMode(), 0u);
  SrvReply reply = SrvSendRaw(Secure(GoodHeader()));
  ASSERT_EQ(reply.result, ERR_OK) << "an unknown protocol for the dispatcher";
  EXPECT_EQ(reply.header.usProtocolId, SECCHAN_PROTOCOL_ID);
  EXPECT_EQ(reply.header.ulContentSize, 0u);
  EXPECT_FALSE(reply.closed);
}

// Writes the communication mode as a client does through the settings
// service (requester "SECURITY").
SrvReply WriteMode(const std::string& mode, RTS_UI32 channel) {
  SrvRequest request(SG_SETTINGS, SETTG_SRV_WRITE_SETTINGS);
  request.Text(32, "SECURITY");
  request.Parent(134)
      .Parent(135)
      .Text(16, "CmpSecureChannel")
      .Text(17, SECCHAN_SETTING_COMMUNICATION_MODE)
      .End()
      .Parent(136)
      .Text(35, mode)
      .End()
      .End();
  return SrvSend(request, 4096, channel);
}

TEST_F(SecChan, TheModeFollowsTheSecuritySettingsWithoutARestart) {
  Start();
  ASSERT_EQ(WriteMode("ONLY_PLAIN", 1).result, ERR_OK);
  EXPECT_EQ(IdentMode(), 0u);
  EXPECT_FALSE(SrvSendRaw(Secure(GoodHeader()), 4096, 4).closed) << "an unknown protocol now";
  ASSERT_EQ(WriteMode("PLAIN_AND_ENCRYPTED", 1).result, ERR_OK);
  EXPECT_EQ(IdentMode(), 1u);
  EXPECT_TRUE(SrvSendRaw(Secure(GoodHeader()), 4096, 4).closed) << "a secure request again";

  // The answer of the change itself still goes out on the plain road; from
  // then on the plain road is refused.
  ASSERT_EQ(WriteMode("ONLY_ENCRYPTED", 1).result, ERR_OK);
  EXPECT_NE(ReadConfig().find("SECURITY.CommunicationMode=ONLY_ENCRYPTED"), std::string::npos);
  EXPECT_EQ(SrvSendRaw(Identification(), 4096, 5).result, ERR_SECCHAN_REFUSED);
  // Only an encrypted client can switch back; its change arrives at the
  // security settings as every change of the settings service does.
  SETTG_DESCRIPTOR entry = {};
  entry.pszSection = "CmpSecureChannel";
  entry.pszKey = SECCHAN_SETTING_COMMUNICATION_MODE;
  entry.ulKind = SETTG_DESC_VALUE_LIST;
  entry.info.pszText = "PLAIN_AND_ENCRYPTED";
  EVTPARAM_SettgWrite write = {"SECURITY", entry, 0, ERR_OK};
  EVENT_POST_PARAM post = {EVT_SettgWrite, CMPID_CmpSettings, EVTPARAMID_SettgWrite, EVTVERSION_SettgService, &write,
                           nullptr};
  ASSERT_EQ(EventPostByEvent(EVT_SettgWrite, CMPID_CmpSettings, &post), ERR_OK);
  EXPECT_EQ(write.result, ERR_NOTHING_TO_DO) << "taken by the security settings";
  EXPECT_EQ(SrvSendRaw(Identification(), 4096, 6).result, ERR_OK);
  EXPECT_EQ(IdentMode(), 1u);
}

}  // namespace

namespace {

// A TLS client of the crypto component over its own buffer-driven
// connection, whose records travel behind the secure header on a channel of
// the stand-in.
class TlsClient {
 public:
  explicit TlsClient(RTS_UI16 channel, RTS_UI32 capacity = SRV_TEST_CHANNEL_BUFFER_SIZE)
      : channel_(channel), capacity_(capacity), in_(capacity), out_(capacity) {
    RTS_RESULT result = ERR_FAILED;
    char ciphers[] = "HIGH";
    context_ = TlsCreateContext2(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_TLS12, ciphers, TLS_VERIFY_NONE, &result);
    CryptoRtsByteStringInitBuffer(&receive_, capacity, in_.data());
    receive_.ulLength = 0;
    CryptoRtsByteStringInitBuffer(&send_, capacity, out_.data());
    if (context_ != RTS_INVALID_HANDLE) connection_ = TlsBufferOpen(context_, &receive_, &send_, &result);
  }
  ~TlsClient() {
    if (connection_ != RTS_INVALID_HANDLE) TlsCloseConnection(connection_);
    if (context_ != RTS_INVALID_HANDLE) TlsFreeContext(context_);
  }
  bool ok() const { return connection_ != RTS_INVALID_HANDLE; }

  // Sends the waiting records behind a header and takes the reply's records:
  // the exchange, with the reply header in *header.
  SrvChannelExchange Exchange(SECURE_L7_HEADER* header) {
    SECURE_L7_HEADER h = GoodHeader();
    h.ulDataSize = send_.ulLength;
    h.ulRecordCount = TlsBufferNumOfWrittenBlocks(connection_);
    SrvBytes request(sizeof(h) + send_.ulLength);
    memcpy(request.data(), &h, sizeof(h));
    memcpy(request.data() + sizeof(h), out_.data(), send_.ulLength);
    TlsBufferDataSent(connection_);
    SrvChannelExchange x = SrvTestChannelExchange(channel_, request, capacity_);
    *header = {};
    if (x.answered && x.replySize >= sizeof(SECURE_L7_HEADER)) {
      memcpy(header, x.reply.data(), sizeof(*header));
      receive_.ulLength = x.replySize - static_cast<RTS_UI32>(sizeof(*header));
      memcpy(in_.data(), x.reply.data() + sizeof(*header), receive_.ulLength);
      TlsBufferDataReveived(connection_);
    }
    return x;
  }
  // The handshake: ERR_OK, or the close reason of the channel.
  RTS_RESULT Handshake() {
    for (int step = 0; step < 10; step++) {
      const RTS_RESULT result = TlsConnect(connection_);
      if (result == ERR_OK) return ERR_OK;
      if (result != ERR_TLS_WANT_READ) return result;
      SECURE_L7_HEADER header;
      SrvChannelExchange x = Exchange(&header);
      if (!x.answered) return x.closed ? x.closeReason : ERR_TIMEOUT;
      // The count is that of the connection's writes, which hold whole
      // records.
      EXPECT_GT(tlstestCountRecords(x), 0);
      EXPECT_GE(static_cast<RTS_UI32>(tlstestCountRecords(x)), header.ulRecordCount);
      EXPECT_GT(header.ulRecordCount, 0u);
      EXPECT_EQ(header.ulDataSize, x.replySize - sizeof(SECURE_L7_HEADER));
    }
    return ERR_FAILED;
  }
  // A plaintext request and its plaintext reply (empty when the channel was
  // closed; *closeReason then tells why).
  SrvBytes Request(const SrvBytes& plaintext, RTS_UI32* closeReason = nullptr) {
    RTS_UI32 written = 0;
    while (written < plaintext.size()) {
      RTS_RESULT result = ERR_OK;
      const RTS_I32 n =
          TlsWrite(connection_, plaintext.data() + written, static_cast<RTS_I32>(plaintext.size() - written), &result);
      if (result != ERR_OK) return {};
      written += static_cast<RTS_UI32>(n);
    }
    SECURE_L7_HEADER header;
    SrvChannelExchange x = Exchange(&header);
    if (closeReason != nullptr) *closeReason = x.closed ? x.closeReason : 0;
    SrvBytes reply(capacity_);
    RTS_UI32 got = 0;
    for (;;) {
      RTS_RESULT result = ERR_OK;
      const RTS_I32 n = TlsRead(connection_, reply.data() + got, static_cast<RTS_I32>(reply.size() - got), &result);
      if (result != ERR_OK || n <= 0) break;
      got += static_cast<RTS_UI32>(n);
    }
    reply.resize(got);
    return reply;
  }

 private:
  static int tlstestCountRecords(const SrvChannelExchange& x) {
    int records = 0;
    size_t at = sizeof(SECURE_L7_HEADER);
    while (at + 5 <= x.replySize) {
      at += 5 + ((static_cast<size_t>(x.reply[at + 3]) << 8) | x.reply[at + 4]);
      records++;
    }
    return at == x.replySize ? records : -1;
  }
  RTS_UI16 channel_;
  RTS_UI32 capacity_;
  std::vector<RTS_UI8> in_, out_;
  RtsByteString receive_{}, send_{};
  RTS_HANDLE context_ = RTS_INVALID_HANDLE;
  RTS_HANDLE connection_ = RTS_INVALID_HANDLE;
};

// Runs communication cycles until a new channel's handshake succeeds (the
// self-signed certificate made and the context on it): the channel's client.
std::unique_ptr<TlsClient> Handshaken(RTS_UI16 channel) {
  std::unique_ptr<TlsClient> client;
  const bool done = Eventually([&] {
    CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    client = std::make_unique<TlsClient>(channel);
    if (!client->ok()) return false;
    const RTS_RESULT result = client->Handshake();
    if (result == ERR_OK) return true;
    EXPECT_EQ(result, ERR_SECCHAN_NO_SESSION);
    return false;
  });
  if (!done) client.reset();
  return client;
}

TEST_F(SecChan, TheServicesRunOverTls) {
  Start("[SysFile]\nFilePath=/NAND/\n");
  std::unique_ptr<TlsClient> tls = Handshaken(7);
  ASSERT_TRUE(tls) << "no handshake";
  EXPECT_TRUE(SecChanIsSecureChannel(7));
  SrvReply reply = SrvDecodeReply(ERR_OK, tls->Request(Identification()).data(), 4096);
  EXPECT_EQ(reply.header.usServiceGroup, SG_DEVICE | SERVICE_HEADER_REPLY_FLAG);
  // A plain request on the secure channel is refused.
  SrvReply plain = SrvSendRaw(Identification(), SRV_TEST_CHANNEL_BUFFER_SIZE, 7);
  EXPECT_EQ(plain.result, ERR_SECCHAN_REFUSED);
  EXPECT_TRUE(plain.closed);
  EXPECT_FALSE(SecChanIsSecureChannel(7)) << "the session ended with the channel";
}

}  // namespace
