// TLS contexts and buffer-driven connections against real peers: the
// openssl command's s_client and s_server and Python's ssl module on the far
// end of a loopback socket, the records moved by the test through the
// buffers as the secure channel moves them.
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
    ASSERT_TRUE(pump.Until([&] { return ours.plaintext.size() >= fromPeer.size() && peer.output.size() >= fromUs.size(); }))
        << peer.Errors();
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
    ASSERT_TRUE(pump.Until([&] { return ours.plaintext.size() >= fromPeer.size() && peer.output.size() >= fromUs.size(); }))
        << peer.Errors() << " handshake " << ours.handshakeResult;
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

}  // namespace
