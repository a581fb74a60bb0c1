// The rights check on every request, as a client sees it: two real
// ValdrinControl processes on devices of their own, started side by side
// and running through the whole measurement, each with its TCP driver on a
// loopback port. Ours enforces user management: its first user "admin" is
// made over the online road (service 9 of the user-management group) and
// then logs in with a password, so that every request of its session passes
// the session's rights check on the user-management objects. The baseline
// runs with "SECURITY.UserMgmtEnforce" NO and no user database, its session
// logged in without a user. Both answer the same device-service echo
// requests (the same sizes, every reply checked against its request) from
// one client each, in pairs of batches whose order alternates
// (ChannelBench.h).
//
// BM_LoggedInEcho: the echo round trip of the logged-in session against
// the baseline's. Goal: within 1.2 (median of the pair ratios). No figure
// when either runtime did not get ready, a login failed, ours answered an
// echo of a session without user (it would not be checking rights), or an
// echo was not answered with its bytes.
#include "ChannelBench.h"
#include "CmpUserMgr.h"
#include "RuntimeProcess.h"

namespace {

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "Adm1n-bench-Pw";
constexpr RTS_UI32 kEchoSize = 64;
constexpr int kBatch = 200;

// Request tags of the logins and of service 9.
constexpr RTS_UI32 kTagUserProperties = 4;
constexpr RTS_UI32 kTagCredentialType = 34;
constexpr RTS_UI32 kTagCredentials = 129;
constexpr RTS_UI32 kTagUserName = 16, kTagPassword = 17, kTagNewPassword = 18;
constexpr RTS_UI32 kTagEchoData = 83;
// Every property of a user but the one that asks for a password change at
// the first login.
constexpr RTS_UI32 kUserProperties = 0xFFFFFF7Fu;

RoadBytes Terminated(const std::string& text) {
  RoadBytes bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

// A credential in the legacy transport without a challenge (scrambling is
// its own inverse).
RoadBytes Scrambled(const std::string& plain) {
  const RoadBytes in = Terminated(plain);
  RoadBytes out(in.size());
  RTS_UI32 size = static_cast<RTS_UI32>(out.size());
  UserMgrUnscrambleCredential(in.data(), static_cast<RTS_UI32>(in.size()), 0, out.data(), &size);
  return out;
}

// A session with client information, not logged in yet: its id, 0 on
// failure.
RTS_UI32 NewSession(Client* client) {
  RoadBytes info, content, reply, id;
  AppendTag(&info, 64, U32(1));
  AppendTag(&content, 70, U32(USERMGR_CREDENTIALS_LEGACY));
  AppendTag(&content, 131, info);
  if (!client->Exchange(Service(SG_DEVICE, 10, 0, content), false, nullptr, nullptr, &reply) ||
      !FindTag(reply, 33, &id) || id.size() < 4)
    return 0;
  return L4ReadU32(id.data());
}

// The device login of the session with legacy credentials.
bool Login(Client* client, RTS_UI32 session, const std::string& user, const std::string& password) {
  RoadBytes credentials, content, reply, error;
  AppendTag(&credentials, kTagUserName, Terminated(user));
  AppendTag(&credentials, kTagPassword, Scrambled(password));
  AppendTag(&content, kTagCredentialType, U32(USERMGR_CREDENTIALS_LEGACY));
  AppendTag(&content, kTagCredentials, credentials);
  return client->Exchange(Service(SG_DEVICE, 2, session, content), false, nullptr, nullptr, &reply) &&
         !FindTag(reply, SRV_TAG_ERROR, &error);
}

// The first user of a runtime without users, as its administrator: a
// session logged in with the empty name, which may only set up the user
// management, asks for it with service 9; true when the runtime answered 0.
bool AddFirstUser(Client* client, const std::string& user, const std::string& password) {
  const RTS_UI32 session = NewSession(client);
  if (session == 0 || !Login(client, session, "", "")) return false;
  RoadBytes credentials, content, reply, result;
  AppendTag(&credentials, kTagNewPassword, Scrambled(password));
  AppendTag(&content, kTagUserProperties, U32(kUserProperties));
  AppendTag(&content, kTagUserName, Terminated(user));
  AppendTag(&content, kTagCredentialType, U32(USERMGR_CREDENTIALS_LEGACY));
  AppendTag(&content, kTagCredentials, credentials);
  const bool added = client->Exchange(Service(SG_USERMGMT, 9, session, content), false, nullptr, nullptr, &reply) &&
                     FindTag(reply, SRV_TAG_ERROR, &result) && result.size() >= 2 && L4ReadU16(result.data()) == 0;
  return client->Exchange(Service(SG_DEVICE, 3, session, {}), false, nullptr, nullptr, &reply) && added;
}

// One echo of the session, its reply checked against the request.
bool Echo(Client* client, RTS_UI32 session, RTS_UI32 n) {
  RoadBytes data(kEchoSize), reply, echoed;
  for (RTS_UI32 b = 0; b < kEchoSize; b++) data[b] = static_cast<RTS_UI8>(n + b);
  return client->Exchange(EchoRequest(session, data), false, nullptr, nullptr, &reply) &&
         FindTag(reply, kTagEchoData, &echoed) && echoed.size() >= kEchoSize &&
         std::equal(data.begin(), data.end(), echoed.begin());
}

// A runtime of its own, ready, with a first client on an open channel.
struct Controller {
  TempDeviceDir device;
  uint16_t port = FreePort();
  std::unique_ptr<RuntimeProcess> process;
  Client client;

  Controller(const std::string& settings, const std::string& shmScope) {
    device.write("NAND/.private/ValdrinControl.cfg", "[CmpBlkDrvTcp]\nListenPort=" + std::to_string(port) +
                                                         "\nLocalAddress=127.0.0.1\n[SysFile]\nFilePath=/NAND/\n" +
                                                         settings);
    process = std::make_unique<RuntimeProcess>(device, std::vector<std::string>{"VALDRIN_SHM_SCOPE=" + shmScope});
    if (!process->WaitReady()) return;
    process->DrainConsole();
    client.fd = Connected(port);
    if (client.fd >= 0 && !client.Open()) {
      close(client.fd);
      client.fd = -1;
    }
  }
  ~Controller() {
    if (client.fd >= 0) close(client.fd);
  }
  bool ready() const { return client.fd >= 0; }
};

void BM_LoggedInEcho(benchmark::State& state) {
  std::string scope = "b";
  scope += std::to_string(getpid());
  Controller ours("", scope + "u"), base("[CmpUserMgr]\nSECURITY.UserMgmtEnforce=NO\n", scope + "n");
  if (!ours.ready() || !base.ready()) {
    state.SkipWithError("a runtime did not get ready");
    return;
  }
  if (!AddFirstUser(&ours.client, kUser, kPassword)) {
    state.SkipWithError("no first user");
    return;
  }
  // Ours refuses the echo of a session without user: its rights are checked.
  const RTS_UI32 anonymous = NewSession(&ours.client);
  if (anonymous == 0 || !Login(&ours.client, anonymous, "", "") || Echo(&ours.client, anonymous, 0)) {
    state.SkipWithError("user management not enforced");
    return;
  }
  const RTS_UI32 oursSession = NewSession(&ours.client), baseSession = NewSession(&base.client);
  if (oursSession == 0 || !Login(&ours.client, oursSession, kUser, kPassword) || baseSession == 0 ||
      !Login(&base.client, baseSession, "", "") || !Echo(&ours.client, oursSession, 0) ||
      !Echo(&base.client, baseSession, 0)) {
    state.SkipWithError("no logged-in session");
    return;
  }
  RTS_UI32 oursCount = 0, baseCount = 0;
  Pairs pairs;
  for (auto _ : state) {
    if (!MeasurePairs(
            kBatch, [&] { return Echo(&ours.client, oursSession, ++oursCount); },
            [&] { return Echo(&base.client, baseSession, ++baseCount); }, &pairs)) {
      state.SkipWithError("an echo was not answered with its bytes");
      return;
    }
  }
  ReportPairs(state, "logged_in_echo", pairs.ours, pairs.base);
}
BENCHMARK(BM_LoggedInEcho)->Iterations(1)->UseRealTime();

}  // namespace
