// TLS contexts and buffer-driven connections against real peers: the
// openssl command's s_client and s_server and Python's ssl module on the far
// end of a loopback socket, the records moved by the test through the
// buffers as the secure channel moves them.
#include <thread>

#include "TlsTestSupport.h"

using namespace tlstest;
using certtest::ThePki;

namespace {

constexpr size_t kMiB = 1024 * 1024;

struct PeerRun {
  RTS_UI32 method;
  const char* version;  // as the openssl command names it
  size_t size;          // bytes each way
};

// The written-blocks counter counts the library's writes: during the
// handshake the library collects a flight of records into one write, after
// it each record is one write.
void ExpectBlocksCounted(const Endpoint& ours) {
  ASSERT_FALSE(ours.flushes.empty());
  for (const auto& [records, blocks] : ours.flushes) {
    EXPECT_GE(records, 1);
    EXPECT_GE(blocks, 1u);
    EXPECT_LE(static_cast<int>(blocks), records);
  }
  // The last flushes carry data records: one write each.
  const auto& [records, blocks] = ours.flushes.back();
  EXPECT_EQ(records, static_cast<int>(blocks));
}

// Our server, the openssl command's client: handshake, data both ways,
// the client's close notify, the cipher it reports.
TEST_F(TlsTest, OpensslClientTalksToOurServer) {
  const PeerRun runs[] = {{TLS_METHOD_SERVER_TLS12, "TLSv1.2", 1},
                          {TLS_METHOD_SERVER_TLS13, "TLSv1.3", 16 * 1024},
                          {TLS_METHOD_SERVER_ANY, "TLSv1.3", kMiB}};
  for (const PeerRun& run : runs) {
    SCOPED_TRACE(run.method);
    RTS_HANDLE ctx = Context(own_, run.method);
    uint16_t port = 0;
    const int listener = Listen(&port);
    Peer peer;
    ASSERT_TRUE(peer.Start(Work(), {CRYPTO_TEST_OPENSSL, "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                    "-brief", "-CAfile", ThePki().path("root.pem")}));
    Endpoint ours;
    ours.fd = AcceptWithin(listener);
    close(listener);
    ASSERT_GE(ours.fd, 0);
    ASSERT_EQ(ours.Open(ctx, true), ERR_OK);
    const Bytes fromPeer = Pattern(run.size, 1), fromUs = Pattern(run.size, 2);
    peer.input = fromPeer;
    peer.closeInputWhenWritten = false;
    Pump pump{ours, &peer, fromUs};
    ASSERT_TRUE(pump.Until([&] {
      return ours.plaintext.size() >= fromPeer.size() && peer.output.size() >= fromUs.size();
    })) << peer.Errors();
    EXPECT_EQ(ours.plaintext, fromPeer);
    EXPECT_EQ(peer.output, fromUs);
    // The end of its input makes the client send its close notify.
    peer.CloseInput();
    ASSERT_TRUE(pump.Until([&] { return ours.readResult == ERR_TLS_CLOSED; })) << ours.readResult;
    peer.Wait();
    const std::string errors = peer.Errors();
    EXPECT_EQ(Field(errors, "Protocol version"), run.version) << errors;
    const std::vector<std::string> ciphers = CipherNames(ctx);
    EXPECT_NE(std::find(ciphers.begin(), ciphers.end(), Field(errors, "Ciphersuite")), ciphers.end()) << errors;
    ExpectBlocksCounted(ours);
  }
}

// Our client, the openssl command's server: the server's certificate is
// verified by the store, data both ways, our close notify answered.
TEST_F(TlsTest, OurClientTalksToOpensslServer) {
  const PeerRun runs[] = {{TLS_METHOD_CLIENT_TLS12, "TLSv1.2", 16 * 1024},
                          {TLS_METHOD_CLIENT_TLS13, "TLSv1.3", kMiB},
                          {TLS_METHOD_CLIENT_ANY, "TLSv1.3", 1}};
  for (const PeerRun& run : runs) {
    SCOPED_TRACE(run.method);
    RTS_HANDLE ctx = Context(RTS_INVALID_HANDLE, run.method);
    const uint16_t port = FreePort();
    Peer peer;
    ASSERT_TRUE(peer.Start(Work(), {CRYPTO_TEST_OPENSSL, "s_server", "-accept", std::to_string(port), "-naccept", "1",
                                    "-brief", "-cert", ThePki().path("leaf.pem"), "-key", ThePki().path("leaf.key"),
                                    "-cert_chain", ThePki().path("intermediate.pem")}));
    Endpoint ours;
    ASSERT_TRUE(Eventually([&] { return (ours.fd = Connected(port)) >= 0; }));
    NonBlocking(ours.fd);
    ASSERT_EQ(ours.Open(ctx, false), ERR_OK);
    ours.Steps();  // the ClientHello
    const Bytes fromPeer = Pattern(run.size, 3), fromUs = Pattern(run.size, 4);
    peer.input = fromPeer;
    Pump pump{ours, &peer, fromUs};
    ASSERT_TRUE(pump.Until([&] {
      return ours.plaintext.size() >= fromPeer.size() && peer.output.size() >= fromUs.size();
    })) << peer.Errors()
        << " handshake " << ours.handshakeResult;
    EXPECT_EQ(ours.plaintext, fromPeer);
    EXPECT_EQ(peer.output, fromUs);
    EXPECT_EQ(TlsShutdown(ours.conn), ERR_TLS_IN_PROGRESS);
    ours.Flush();
    ASSERT_TRUE(pump.Until([&] { return ours.readResult == ERR_TLS_CLOSED; })) << ours.readResult;
    // The server prints nothing of the session: our side's view of it.
    SSL* ssl = static_cast<TLS_CONNECTION*>(ours.conn)->pSsl;
    EXPECT_STREQ(SSL_get_version(ssl), run.version);
    const std::vector<std::string> ciphers = CipherNames(ctx);
    EXPECT_NE(std::find(ciphers.begin(), ciphers.end(), SSL_CIPHER_get_name(SSL_get_current_cipher(ssl))),
              ciphers.end());
    ExpectBlocksCounted(ours);
    EXPECT_EQ(peer.Wait(), 0) << peer.Errors();
  }
}

// What the verification callback of a test does.
struct CallbackState {
  RTS_RESULT answer = ERR_OK;
  int calls = 0;
  RTS_RESULT lastVerdict = ERR_OK;
  bool sawHandle = false;
};
RTS_RESULT VerifyCallback(RTS_HANDLE hCert, RTS_RESULT verdict, RTS_UINTPTR argument) {
  auto* state = reinterpret_cast<CallbackState*>(argument);
  state->calls++;
  state->lastVerdict = verdict;
  RTS_RESULT result = ERR_FAILED;
  state->sawHandle = X509CertIsSelfSigned(hCert, &result) == 0 && result == ERR_OK;
  return state->answer;
}

// The same as a function of IEC code: one parameter record, its result
// preset to the rejection.
void IecVerifyCallback(TLS_IEC_VERIFY_PARAMETER* pParameter) {
  EXPECT_EQ(pParameter->result, X509_VERIFY_APPLICATION);
  const RTS_RESULT answer = VerifyCallback(pParameter->hCert, pParameter->verifyResult, pParameter->ulArgument);
  if (answer == ERR_OK) pParameter->result = ERR_OK;  // a rejection leaves the preset
}

// Our server asks for a client certificate (verify mode 6) and the store
// judges the certificates the openssl command's client presents.
TEST_F(TlsTest, ClientCertificatesAreJudgedByTheStore) {
  ASSERT_EQ(certtest::AddPki(store_, "revoked", X509_TRUST_LEVEL_UNTRUSTED), ERR_OK);
  struct Case {
    const char* what;
    const char* client;  // null: none
    bool callback;
    RTS_RESULT callbackAnswer;
    RTS_RESULT expected;
    bool iec = false;
  } cases[] = {
      {"trusted", "leaf", false, ERR_OK, ERR_OK},
      {"untrusted", "revoked", false, ERR_OK, X509_VERIFY_CERT_UNTRUSTED},
      {"untrusted again", "revoked", false, ERR_OK, X509_VERIFY_CERT_UNTRUSTED},
      {"expired", "expired", false, ERR_OK, X509_VERIFY_CERT_HAS_EXPIRED},
      {"no client certificate", nullptr, false, ERR_OK, ERR_FAILED},
      {"callback rejects a trusted one", "leaf", true, ERR_FAILED, X509_VERIFY_APPLICATION},
      {"callback accepts an untrusted one", "revoked", true, ERR_OK, ERR_OK},
      {"IEC callback rejects a trusted one", "leaf", true, ERR_FAILED, X509_VERIFY_APPLICATION, true},
      {"IEC callback accepts an untrusted one", "revoked", true, ERR_OK, ERR_OK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CallbackState state;
    state.answer = c.callbackAnswer;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE ctx = TlsCreateContext2WithCallback(own_, TLS_METHOD_SERVER_TLS12, nullptr,
                                                   TLS_VERIFY_PEER | TLS_VERIFY_FAIL_IF_NO_PEER_CERT,
                                                   !c.callback ? nullptr
                                                   : c.iec     ? reinterpret_cast<void*>(IecVerifyCallback)
                                                               : reinterpret_cast<void*>(VerifyCallback),
                                                   reinterpret_cast<RTS_UINTPTR>(&state), c.iec ? 1 : 0, &result);
    ASSERT_EQ(result, ERR_OK);
    contexts_.push_back(ctx);
    uint16_t port = 0;
    const int listener = Listen(&port);
    std::vector<std::string> args = {
        CRYPTO_TEST_OPENSSL, "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-brief", "-tls1_2"};
    if (c.client != nullptr)
      for (const std::string& a : {std::string("-cert"), ThePki().path(std::string(c.client) + ".pem"),
                                   std::string("-key"), ThePki().path(std::string(c.client) + ".key")})
        args.push_back(a);
    Peer peer;
    ASSERT_TRUE(peer.Start(Work(), args));
    Endpoint ours;
    ours.fd = AcceptWithin(listener);
    close(listener);
    ASSERT_GE(ours.fd, 0);
    ASSERT_EQ(ours.Open(ctx, true), ERR_OK);
    Pump pump{ours, &peer, {}};
    pump.Until([&] { return ours.handshakeDone || ours.handshakeResult != ERR_TLS_WANT_READ; });
    EXPECT_EQ(ours.handshakeDone ? ERR_OK : ours.handshakeResult, c.expected);
    if (c.callback) {
      EXPECT_EQ(state.calls, 1);
      EXPECT_TRUE(state.sawHandle);
      EXPECT_EQ(state.lastVerdict, std::string(c.client) == "leaf" ? ERR_OK : X509_VERIFY_CERT_UNTRUSTED);
    }
    ours.Close();
    peer.Wait();
  }
  // Each rejected certificate landed in the quarantine once.
  std::vector<std::string> quarantined = certtest::Listing(store_, X509_TRUST_LEVEL_QUARANTINE);
  std::vector<std::string> expected = {ThePki().Thumbprint("revoked"), ThePki().Thumbprint("expired"),
                                       ThePki().Thumbprint("leaf")};
  std::sort(quarantined.begin(), quarantined.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(quarantined, expected);
}

// Two connections of ours, one in each role, their records moved by hand.
struct Pair {
  tlstest::Endpoint client, server;
  Bytes toServer, toClient;
  void Open(RTS_HANDLE hClientCtx, RTS_HANDLE hServerCtx) {
    ASSERT_EQ(client.Open(hClientCtx, false), ERR_OK);
    ASSERT_EQ(server.Open(hServerCtx, true), ERR_OK);
  }
  // Moves what each side wrote to the other until neither writes more.
  void Run() {
    client.Steps();
    for (int round = 0; round < 20; round++) {
      toServer = client.outbound;
      client.outbound.clear();
      if (!toServer.empty()) server.Deliver(toServer.data(), toServer.size());
      toClient = server.outbound;
      server.outbound.clear();
      if (!toClient.empty()) client.Deliver(toClient.data(), toClient.size());
      if (client.outbound.empty() && server.outbound.empty()) return;
    }
  }
};

// The method codes below TLS 1.2 in the library of the 3.0 series: the
// contexts are made, but at the library's default security level no
// handshake completes (SSL 3.0 is not built at all; TLS 1.1 needs level 0).
TEST_F(TlsTest, OldProtocolVersionsMakeContextsButNoHandshake) {
  struct Case {
    RTS_UI32 client, server;
    int securityLevel;  // -1: the library's default
    bool completes;
  } cases[] = {
      {TLS_METHOD_CLIENT_SSL3, TLS_METHOD_SERVER_SSL3, -1, false},
      {TLS_METHOD_CLIENT_SSL3, TLS_METHOD_SERVER_SSL3, 0, false},
      {TLS_METHOD_CLIENT_TLS11, TLS_METHOD_SERVER_TLS11, -1, false},
      {TLS_METHOD_CLIENT_TLS11, TLS_METHOD_SERVER_TLS11, 0, true},
      {TLS_METHOD_CLIENT_TLS12, TLS_METHOD_SERVER_TLS12, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.client << "/" << c.server << " level " << c.securityLevel);
    RTS_HANDLE clientCtx = Context(RTS_INVALID_HANDLE, c.client, TLS_VERIFY_NONE);
    RTS_HANDLE serverCtx = Context(own_, c.server);
    ASSERT_NE(clientCtx, RTS_INVALID_HANDLE);
    ASSERT_NE(serverCtx, RTS_INVALID_HANDLE);
    if (c.securityLevel >= 0) {
      SSL_CTX_set_security_level(static_cast<TLS_CONTEXT*>(clientCtx)->pSslCtx, c.securityLevel);
      SSL_CTX_set_security_level(static_cast<TLS_CONTEXT*>(serverCtx)->pSslCtx, c.securityLevel);
    }
    Pair pair;
    pair.Open(clientCtx, serverCtx);
    pair.Run();
    EXPECT_EQ(pair.client.handshakeDone && pair.server.handshakeDone, c.completes)
        << pair.client.handshakeResult << " " << pair.server.handshakeResult;
    pair.client.Close();
    pair.server.Close();
    EXPECT_EQ(TlsFreeContext(clientCtx), ERR_OK);
    EXPECT_EQ(TlsFreeContext(serverCtx), ERR_OK);
    contexts_.resize(contexts_.size() - 2);
  }
}

// The handshake in odd deliveries: an empty receive string, the ClientHello
// in two packets, all of a flight in one packet.
TEST_F(TlsTest, HandshakeInOddDeliveries) {
  RTS_HANDLE clientCtx = Context(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_TLS12);
  RTS_HANDLE serverCtx = Context(own_, TLS_METHOD_SERVER_TLS12);
  Pair pair;
  pair.Open(clientCtx, serverCtx);
  // Nothing received: the server wants more and writes nothing.
  EXPECT_EQ(TlsAccept(pair.server.conn), ERR_TLS_WANT_READ);
  EXPECT_EQ(TlsBufferDataToSendAvailable(pair.server.conn), 0u);
  EXPECT_EQ(TlsBufferNumOfWrittenBlocks(pair.server.conn), 0u);
  // The ClientHello in two packets.
  pair.client.Steps();
  Bytes hello = pair.client.outbound;
  pair.client.outbound.clear();
  ASSERT_GT(hello.size(), 10u);
  const size_t half = hello.size() / 2;
  pair.server.Deliver(hello.data(), half);
  EXPECT_EQ(pair.server.handshakeResult, ERR_TLS_WANT_READ);
  EXPECT_TRUE(pair.server.outbound.empty());
  pair.server.Deliver(hello.data() + half, hello.size() - half);
  EXPECT_EQ(pair.server.handshakeResult, ERR_TLS_WANT_READ);
  ASSERT_FALSE(pair.server.outbound.empty());
  ASSERT_EQ(pair.server.flushes.size(), 1u);
  EXPECT_EQ(pair.server.flushes[0].second, 1u);
  EXPECT_GE(pair.server.flushes[0].first, 3);  // ServerHello, Certificate, ..., ServerHelloDone
  // The server's flight in one packet, then the rest as it comes.
  pair.Run();
  ASSERT_TRUE(pair.client.handshakeDone);
  ASSERT_TRUE(pair.server.handshakeDone);
  // Many records in one packet: three writes delivered at once.
  const Bytes a = Pattern(100, 5), b = Pattern(20000, 6), c = Pattern(1, 7);
  pair.client.Write(a.data(), a.size());
  pair.client.Write(b.data(), b.size());
  pair.client.Write(c.data(), c.size());
  Bytes all = pair.client.outbound;
  pair.client.outbound.clear();
  EXPECT_EQ(CountRecords(all.data(), all.size()), 4);  // 20000 bytes take two records
  pair.server.Deliver(all.data(), all.size());
  Bytes expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(pair.server.plaintext, expected);
  EXPECT_EQ(pair.server.readResult, ERR_TLS_WANT_READ);
  // A send string too small for a record: the write fails, nothing is lost
  // silently.
  pair.client.send.ulCapacity = 10;
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(TlsWrite(pair.client.conn, a.data(), static_cast<RTS_I32>(a.size()), &result), 0);
  EXPECT_NE(result, ERR_OK);
  EXPECT_EQ(pair.client.send.ulLength, 10u);
}

// The pools: ten contexts, a hundred connections; a context in use is not
// freed; forged and stale handles answer ERR_PARAMETER.
TEST_F(TlsTest, PoolsAndHandles) {
  std::vector<RTS_HANDLE> made;
  for (RTS_UI32 i = 0; i < OPENSSL_NUM_TLS_CONTEXTS; i++) made.push_back(Context(own_, TLS_METHOD_SERVER_TLS12));
  RTS_RESULT result = ERR_OK;
  EXPECT_EQ(TlsCreateContext2(own_, TLS_METHOD_SERVER_TLS12, nullptr, TLS_VERIFY_DEFAULT, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_FAILED);
  EXPECT_TRUE(CMTestLogContains("TlsCreateContext2: Failed to save context."));
  const RTS_HANDLE freed = made.back();
  EXPECT_EQ(TlsFreeContext(freed), ERR_OK);
  EXPECT_EQ(TlsFreeContext(freed), ERR_PARAMETER);  // stale
  contexts_.pop_back();
  made.pop_back();

  const RTS_HANDLE ctx = made.front();
  std::vector<std::unique_ptr<Endpoint>> open;
  for (RTS_UI32 i = 0; i < OPENSSL_NUM_TLS_CONNECTIONS; i++) {
    open.push_back(std::make_unique<Endpoint>());
    ASSERT_EQ(open.back()->Open(ctx, true), ERR_OK);
  }
  Endpoint extra;
  EXPECT_EQ(extra.Open(ctx, true), ERR_FAILED);
  EXPECT_EQ(extra.conn, RTS_INVALID_HANDLE);
  EXPECT_TRUE(CMTestLogContains("Maximum number of TLS connections reached."));
  EXPECT_EQ(TlsFreeContext(ctx), ERR_FAILED);
  const RTS_HANDLE stale = open.back()->conn;
  open.pop_back();  // closes it
  EXPECT_EQ(extra.Open(ctx, true), ERR_OK);
  open.clear();
  extra.Close();
  EXPECT_EQ(TlsFreeContext(ctx), ERR_OK);
  contexts_.erase(std::find(contexts_.begin(), contexts_.end(), ctx));

  // Forged and stale handles, and a context handle as a connection.
  RTS_UI8 forged[256] = {};
  Bytes buffer(16);
  RtsByteString in{0, 0, nullptr, 0}, out = Output(buffer);
  for (RTS_HANDLE h :
       {stale, static_cast<RTS_HANDLE>(forged), RTS_INVALID_HANDLE, static_cast<RTS_HANDLE>(nullptr), made[1]}) {
    EXPECT_EQ(TlsAccept(h), ERR_PARAMETER);
    EXPECT_EQ(TlsConnect(h), ERR_PARAMETER);
    EXPECT_EQ(TlsBufferDataReveived(h), ERR_PARAMETER);
    EXPECT_EQ(TlsBufferDataSent(h), ERR_PARAMETER);
    EXPECT_EQ(TlsBufferDataToSendAvailable(h), 0u);
    EXPECT_EQ(TlsBufferNumOfWrittenBlocks(h), 0u);
    EXPECT_EQ(TlsShutdown(h), ERR_PARAMETER);
    EXPECT_EQ(TlsCloseConnection(h), ERR_PARAMETER);
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(TlsRead(h, buffer.data(), 16, &r), 0);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(TlsWrite(h, buffer.data(), 16, &r), 0);
    EXPECT_EQ(r, ERR_PARAMETER);
  }
  for (RTS_HANDLE h : {static_cast<RTS_HANDLE>(forged), RTS_INVALID_HANDLE, static_cast<RTS_HANDLE>(nullptr)}) {
    EXPECT_EQ(TlsFreeContext(h), ERR_PARAMETER);
    EXPECT_EQ(TlsBufferOpen(h, &in, &out, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
  }
  EXPECT_EQ(TlsBufferOpen(made[1], nullptr, &out, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);
  for (RTS_UI8 byte : forged) EXPECT_EQ(byte, 0);
}

// Creation's refusals: method codes, a server without certificate, verify
// modes, cipher lists.
TEST_F(TlsTest, CreationRefusesWhatCannotWork) {
  struct Case {
    const char* what;
    bool withCert;
    RTS_UI32 method;
    RTS_I32 verifyMode;
    const char* cipherList;
    RTS_RESULT expected;
    const char* message;  // logged, or null
  } cases[] = {
      {"method 0", true, 0, TLS_VERIFY_DEFAULT, nullptr, ERR_FAILED, "An unsupported version of TLS was set."},
      {"method 5", true, 5, TLS_VERIFY_DEFAULT, nullptr, ERR_FAILED, "An unsupported version of TLS was set."},
      {"method 12", true, 12, TLS_VERIFY_DEFAULT, nullptr, ERR_FAILED, "An unsupported version of TLS was set."},
      {"server without certificate", false, TLS_METHOD_SERVER_SSL3, TLS_VERIFY_DEFAULT, nullptr, ERR_FAILED, nullptr},
      {"verify mode without a choice", true, TLS_METHOD_SERVER_TLS12, TLS_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr,
       ERR_PARAMETER, "TlsCreateContext: Invalid verify mode set."},
      {"verify mode 0", false, TLS_METHOD_CLIENT_TLS12, 0, nullptr, ERR_PARAMETER,
       "TlsCreateContext: Invalid verify mode set."},
      {"invalid cipher list", true, TLS_METHOD_SERVER_TLS12, TLS_VERIFY_DEFAULT, "NO-SUCH-CIPHER", ERR_FAILED,
       "TlsCreateContext: Invalid cipher list given."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = CMTestLogCount("TlsCreateContext");
    const int versionMessages = CMTestLogCount("An unsupported version of TLS was set.");
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(TlsCreateContext2(c.withCert ? own_ : RTS_INVALID_HANDLE, c.method, const_cast<char*>(c.cipherList),
                                c.verifyMode, &result),
              RTS_INVALID_HANDLE);
    EXPECT_EQ(result, c.expected);
    if (c.message != nullptr) EXPECT_TRUE(CMTestLogContains(c.message));
    else {
      EXPECT_EQ(CMTestLogCount("TlsCreateContext"), before);
      EXPECT_EQ(CMTestLogCount("An unsupported version of TLS was set."), versionMessages);
    }
  }
  // The default list's ciphers are listed at LOG_DEBUG in the library's order.
  RTS_HANDLE ctx = Context(own_, TLS_METHOD_SERVER_TLS12);
  for (const std::string& name : CipherNames(ctx))
    EXPECT_TRUE(CMTestLogContains("TlsCreateContext: Cipher '" + name + "'"));
}

// The log entries that contain the text, one a line.
std::string LogText(const std::string& text) {
  std::string out;
  for (const LOG_ENTRY& e : CMTestLogEntries())
    if (std::string(e.szInfo).find(text) != std::string::npos) out += std::string(e.szInfo) + "\n";
  return out;
}

// Diffie-Hellman parameter files made by the openssl command: a named
// group (PEM and DER), and one whose prime was spoilt.
struct DhFiles {
  Bytes pem, der, spoilt;
};
DhFiles MakeDhFiles(const std::string& work) {
  DhFiles files;
  EXPECT_EQ(OpenSSLCommand(
                work, {"genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048", "-out", "dh.pem"})
                .status,
            0);
  EXPECT_EQ(OpenSSLCommand(work, {"dhparam", "-in", "dh.pem", "-outform", "DER", "-out", "dh.der"}).status, 0);
  files.pem = ReadHostFile(work + "/dh.pem");
  files.der = ReadHostFile(work + "/dh.der");
  Bytes spoilt = files.der;
  if (spoilt.size() > 100) spoilt[100] ^= 0x10;
  WriteHostFile(work + "/spoilt.der", spoilt);
  EXPECT_EQ(OpenSSLCommand(work, {"dhparam", "-inform", "DER", "-in", "spoilt.der", "-out", "spoilt.pem"}).status, 0);
  files.spoilt = ReadHostFile(work + "/spoilt.pem");
  return files;
}

// Contexts from the files of a namespace below "./PKI/".
TEST_F(TlsTest, ContextsFromNamespaces) {
  const DhFiles dh = MakeDhFiles(Work());
  X509CertClose(own_);
  own_ = RTS_INVALID_HANDLE;
  Restart(
      "[CmpOpenSSL]\n"
      "Web.Cert=server.cer\nWeb.PrivateKey=server.key\n"
      "Bad.Cert=server.cer\nBad.PrivateKey=other.key\n"
      "Ciphers.Cert=server.cer\nCiphers.CipherList=NO-SUCH-CIPHER\n"
      "Verifying.Cert=server.cer\nVerifying.VerifyMode=6\n"
      "DerDh.Cert=server.cer\nDerDh.DHParams=dh.der\n"
      "NoKey.PrivateKey=missing.key\n"
      "AVeryLongNamespaceNameCutAt19.Cert=server.cer\n");
  const std::string base = device_.host("NAND/PKI/");
  std::filesystem::create_directories(base + "cert");
  std::filesystem::create_directories(base + "private");
  WriteHostFile(base + "cert/server.cer", ThePki().Pem("leaf"));
  WriteHostFile(base + "private/server.key", ThePki().KeyPem("leaf"));
  WriteHostFile(base + "private/other.key", ThePki().KeyPem("revoked"));
  WriteHostFile(base + "private/dhparams.pem", dh.pem);
  WriteHostFile(base + "private/dh.der", dh.der);
  struct Case {
    const char* what;
    const char* ns;
    std::function<void()> before;
    RTS_RESULT expected;  // RTS_RESULT of the folder listing: ERR_FAILED too
    const char* message;
  } cases[] = {
      {"plain", "Web", nullptr, ERR_OK, nullptr},
      {"missing namespace", "Nowhere", nullptr, ERR_PARAMETER,
       "TlsCreateContext: The given namespace 'Nowhere' was not found in config file."},
      {"mismatching key", "Bad", nullptr, ERR_FAILED,
       "TlsCreateContext: Certificate and private key in namespace 'Bad' don't match each other."},
      {"invalid cipher list", "Ciphers", nullptr, ERR_FAILED, "TlsCreateContext: Invalid cipher list given."},
      {"verifying without trusted/", "Verifying", nullptr, ERR_FAILED,
       "containing the trusted CAs could not be found or opend."},
      {"key file missing", "NoKey", nullptr, ERR_FAILED,
       "TlsCreateContext: Failed to read private key './PKI/private/missing.key'  in namespace: 'NoKey'."},
      {"verifying with trusted/ and an empty crl/", "Verifying",
       [&] {
         std::filesystem::create_directories(base + "trusted");
         std::filesystem::create_directories(base + "crl");
         WriteHostFile(base + "trusted/root.pem", ThePki().Pem("root"));
         WriteHostFile(base + "trusted/garbage.pem", ToBytes("no certificate"));
       },
       ERR_OK, "TlsCreateContext: The certificate './PKI/trusted/garbage.pem' has an invalid format."},
      {"DER parameters", "DerDh", nullptr, ERR_OK, nullptr},
      {"namespace cut to 19 characters", "AVeryLongNamespaceNameCutAt19", nullptr, ERR_PARAMETER, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE h = TlsCreateContext(const_cast<char*>(c.ns), &result);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(h != RTS_INVALID_HANDLE, c.expected == ERR_OK);
    if (h != RTS_INVALID_HANDLE) contexts_.push_back(h);
    if (c.message != nullptr) {
      EXPECT_TRUE(CMTestLogContains(c.message)) << LogText("TlsCreateContext");
    }
  }
  // A missing namespace is only a debug entry.
  for (const LOG_ENTRY& e : CMTestLogEntries())
    if (std::string(e.szInfo).find("'Nowhere' was not found") != std::string::npos) {
      EXPECT_EQ(e.iClassId, LOG_DEBUG);
    }
  // The verifying context holds the trust anchor of trusted/.
  RTS_HANDLE verifying = contexts_.size() >= 2 ? contexts_[1] : RTS_INVALID_HANDLE;
  ASSERT_NE(verifying, RTS_INVALID_HANDLE);
  STACK_OF(X509_OBJECT)* objects =
      X509_STORE_get0_objects(SSL_CTX_get_cert_store(static_cast<TLS_CONTEXT*>(verifying)->pSslCtx));
  EXPECT_EQ(sk_X509_OBJECT_num(objects), 1);
  EXPECT_EQ(TlsCreateContext(nullptr, nullptr), RTS_INVALID_HANDLE);
}

// Diffie-Hellman parameters of the store's contexts: generated at start-up
// when asked, installed later, refused when they fail the check.
TEST_F(TlsTest, DiffieHellmanParameters) {
  const DhFiles dh = MakeDhFiles(Work());
  const std::string file = device_.host("NAND/.pki/own/tls/dhparams.pem");
  // Without the file and with the default setting nothing is generated.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_NE(Context(own_, TLS_METHOD_SERVER_TLS12), RTS_INVALID_HANDLE);
  // A spoilt prime stops the creation.
  std::filesystem::create_directories(device_.host("NAND/.pki/own/tls"));
  WriteHostFile(file, dh.spoilt);
  Context(own_, TLS_METHOD_SERVER_TLS12, TLS_VERIFY_DEFAULT, nullptr, ERR_FAILED);
  EXPECT_TRUE(CMTestLogContains("TlsCreateContext2: The available Diffie-Hellman parameters are not safe."));
  WriteHostFile(file, dh.pem);
  EXPECT_NE(Context(own_, TLS_METHOD_SERVER_TLS12), RTS_INVALID_HANDLE);
  // ON_STARTUP with no file: one generation of 2048 bits is queued, which
  // writes the file.
  std::filesystem::remove(file);
  for (RTS_HANDLE h : contexts_) TlsFreeContext(h);
  contexts_.clear();
  X509CertClose(own_);
  own_ = RTS_INVALID_HANDLE;
  Restart("[CmpOpenSSL]\nSECURITY.DiffieHellmanParameter_Generate=ON_STARTUP\n");
  ASSERT_TRUE(Eventually([&] { return CMTestLogContains("Diffie-Hellman parameter generated successful."); },
                         std::chrono::seconds(600)))
      << LogText("Diffie");
  const ToolRun check = OpenSSLCommand(Work(), {"dhparam", "-in", file, "-check", "-text", "-noout"});
  EXPECT_EQ(check.status, 0);
  EXPECT_NE(check.text().find("(2048 bit)"), std::string::npos) << check.text();
  // The own certificate stayed in the store.
  RTS_RESULT result = ERR_FAILED;
  own_ = X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, X509_TRUST_LEVEL_OWN, &result);
  ASSERT_EQ(result, ERR_OK);
  EXPECT_NE(Context(own_, TLS_METHOD_SERVER_TLS12), RTS_INVALID_HANDLE) << LogText("TlsCreateContext");
}

// The value of a text field of the peer's JSON line.
std::string JsonText(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\": \"";
  const size_t at = json.find(marker);
  if (at == std::string::npos) return "";
  const size_t from = at + marker.size();
  return json.substr(from, json.find('"', from) - from);
}

std::string Sha256Hex(const Bytes& data) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return Hex(Bytes(digest, digest + length));
}

// Python's ssl module (MemoryBIO and SSLObject over its own socket) in both
// roles: the handshake, data echoed, close notify both ways.
TEST_F(TlsTest, PythonPeerInBothRoles) {
  const certtest::Pki& pki = ThePki();
  WriteHostFile(Work() + "/anchors.pem", [&] {
    Bytes both = pki.Pem("root");
    const Bytes intermediate = pki.Pem("intermediate");
    both.insert(both.end(), intermediate.begin(), intermediate.end());
    return both;
  }());
  struct Run {
    bool oursServer;
    RTS_UI32 method;
    const char* peerVersion;  // what the peer allows
    const char* version;      // what is negotiated
    size_t size;
  } runs[] = {
      {true, TLS_METHOD_SERVER_TLS12, "1.2", "TLSv1.2", 16 * 1024},
      {true, TLS_METHOD_SERVER_TLS13, "1.3", "TLSv1.3", kMiB},
      {true, TLS_METHOD_SERVER_ANY, "any", "TLSv1.3", 1},
      {false, TLS_METHOD_CLIENT_TLS12, "1.2", "TLSv1.2", 1},
      {false, TLS_METHOD_CLIENT_TLS13, "1.3", "TLSv1.3", 16 * 1024},
      {false, TLS_METHOD_CLIENT_ANY, "any", "TLSv1.3", kMiB},
  };
  const std::string script = std::string(CRYPTO_TEST_TOOLS) + "/tls_peer.py";
  for (const Run& run : runs) {
    SCOPED_TRACE(testing::Message() << (run.oursServer ? "our server, method " : "our client, method ") << run.method);
    RTS_HANDLE ctx = Context(run.oursServer ? own_ : RTS_INVALID_HANDLE, run.method);
    Peer peer;
    Endpoint ours;
    const std::string size = std::to_string(run.size);
    if (run.oursServer) {
      uint16_t port = 0;
      const int listener = Listen(&port);
      ASSERT_TRUE(peer.Start(Work(), {CRYPTO_TEST_PYTHON, script, "client", std::to_string(port),
                                      Work() + "/anchors.pem", "plc.example.com", run.peerVersion, size}));
      ours.fd = AcceptWithin(listener);
      close(listener);
    } else {
      ASSERT_TRUE(peer.Start(Work(), {CRYPTO_TEST_PYTHON, script, "server", "0", pki.path("leaf.pem"),
                                      pki.path("leaf.key"), run.peerVersion, size}));
      ASSERT_TRUE(Eventually([&] {
        RTS_UI8 buffer[256];
        const ssize_t k = read(peer.out, buffer, sizeof buffer);
        if (k > 0) peer.output.insert(peer.output.end(), buffer, buffer + k);
        return ToText(peer.output).find('\n') != std::string::npos;
      })) << peer.Errors();
      const std::string line = ToText(peer.output);
      peer.output.clear();
      ours.fd = Connected(static_cast<uint16_t>(std::stoi(line.substr(5))));
      NonBlocking(ours.fd);
    }
    ASSERT_GE(ours.fd, 0);
    ASSERT_EQ(ours.Open(ctx, run.oursServer), ERR_OK);
    if (!run.oursServer) ours.Steps();
    const Bytes data = Pattern(run.size, 9);
    Pump pump{ours, &peer, data};
    // The echo, then the peer's close notify.
    ASSERT_TRUE(pump.Until([&] { return ours.readResult == ERR_TLS_CLOSED; }))
        << peer.Errors() << " handshake " << ours.handshakeResult << " read " << ours.readResult;
    EXPECT_EQ(ours.plaintext, data);
    EXPECT_EQ(TlsShutdown(ours.conn), ERR_OK);
    ours.Flush();
    ASSERT_TRUE(pump.Until([&] { return ToText(peer.output).find("}\n") != std::string::npos; })) << peer.Errors();
    const std::string json = ToText(peer.output);
    EXPECT_EQ(JsonText(json, "version"), run.version) << json;
    EXPECT_EQ(JsonText(json, "sha256"), Sha256Hex(data));
    const std::vector<std::string> ciphers = CipherNames(ctx);
    EXPECT_NE(std::find(ciphers.begin(), ciphers.end(), JsonText(json, "cipher")), ciphers.end()) << json;
    EXPECT_EQ(peer.Wait(), 0) << peer.Errors();
  }
}

// A second task that calls into a connection while the first is inside an
// operation on it is refused, and the refusal is logged.
RTS_HANDLE g_busyConnection = RTS_INVALID_HANDLE;
RTS_RESULT g_secondTaskResult = ERR_OK;
RTS_RESULT CallFromAnotherTask(RTS_HANDLE, RTS_RESULT, RTS_UINTPTR) {
  std::thread other([] {
    RTS_UI8 buffer[16];
    TlsRead(g_busyConnection, buffer, sizeof buffer, &g_secondTaskResult);
  });
  other.join();
  return ERR_OK;
}

TEST_F(TlsTest, ConnectionUsedByTwoTasksAtOnceIsRefused) {
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE serverCtx = TlsCreateContext2WithCallback(own_, TLS_METHOD_SERVER_TLS12, nullptr,
                                                       TLS_VERIFY_PEER | TLS_VERIFY_FAIL_IF_NO_PEER_CERT,
                                                       reinterpret_cast<void*>(CallFromAnotherTask), 0, 0, &result);
  ASSERT_EQ(result, ERR_OK);
  contexts_.push_back(serverCtx);
  RTS_HANDLE clientCtx = Context(own_, TLS_METHOD_CLIENT_TLS12);
  Pair pair;
  pair.Open(clientCtx, serverCtx);
  g_busyConnection = pair.server.conn;
  pair.Run();
  EXPECT_TRUE(pair.server.handshakeDone);
  EXPECT_EQ(g_secondTaskResult, ERR_FAILED);
  EXPECT_TRUE(CMTestLogContains("TlsRead: The TLS connection is used by another task at the same time."));
  // Once the first task is out, the connection serves again.
  const Bytes data = Pattern(10, 8);
  pair.client.Write(data.data(), data.size());
  pair.server.Deliver(pair.client.outbound.data(), pair.client.outbound.size());
  EXPECT_EQ(pair.server.plaintext, data);
}

}  // namespace
