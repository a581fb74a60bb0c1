// Buffer-driven TLS connections against the library's own connections on
// memory I/O objects, doing the same work in the same run: a client and a
// server connection of ours (TlsBufferOpen on contexts of TlsCreateContext2,
// the records moved between their byte strings) against two library
// connections on memory I/O objects (the records moved between them with
// BIO_read and BIO_write), on library contexts set up as ours are: TLS 1.2,
// the default cipher list, session cache off, the same certificate and key,
// no peer verification on either side. Measured: the handshake of a new
// pair, and 1 MiB from client to server in 16 KiB writes on an established
// pair. Each iteration is one pair, ours then the library's; the counters
// report the medians of both and the median of the pair ratios (goal:
// within 1.2).
#include <benchmark/benchmark.h>

#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "BenchStats.h"
#include "CMTestRuntime.h"
#include "CmpOpenSSL.h"
#include "CryptoTestRows.h"
#include "TestDevice.h"

namespace {

using Bytes = std::vector<RTS_UI8>;
constexpr size_t kPiece = 16384;
constexpr size_t kTransfer = 1024 * 1024;

struct Setup {
  bool ok = false;
  RTS_HANDLE serverCtx = RTS_INVALID_HANDLE, clientCtx = RTS_INVALID_HANDLE;
  SSL_CTX* libServer = nullptr;
  SSL_CTX* libClient = nullptr;
};

// The runtime, an own certificate with its key, our contexts and the
// library's, made once.
const Setup& TheSetup() {
  static const Setup setup = [] {
    Setup s;
    static TestDevice* device = new TestDevice();
    device->writeConfig("[SysFile]\nFilePath=/NAND/\n");
    auto* rt = new CMTestRuntime({CRYPTO_TEST_ROWS}, TestDevice::kConfigFile, 0);
    if (rt->result() != ERR_OK) return s;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 3);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Bench TLS Server"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    PKCS12* p12 = PKCS12_create("pw", nullptr, key, cert, nullptr, 0, 0, 0, 0, 0);
    unsigned char* der = nullptr;
    const int length = p12 ? i2d_PKCS12(p12, &der) : 0;
    RtsByteString in{static_cast<RTS_UI32>(length), static_cast<RTS_UI32>(length), der, 0};
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE store = X509CertStoreOpen(0x6543, &result);
    RTS_HANDLE own =
        length > 0 ? X509CertStoreImportCertP12(store, nullptr, &in, "pw", 0, &result) : RTS_INVALID_HANDLE;
    OPENSSL_free(der);
    PKCS12_free(p12);
    if (own == RTS_INVALID_HANDLE) return s;
    s.serverCtx = TlsCreateContext2(own, TLS_METHOD_SERVER_TLS12, nullptr, TLS_VERIFY_NONE, &result);
    s.clientCtx = TlsCreateContext2(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_TLS12, nullptr, TLS_VERIFY_NONE, &result);
    auto libContext = [](const SSL_METHOD* method) {
      SSL_CTX* ctx = SSL_CTX_new(method);
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_options(
          ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
      SSL_CTX_set_cipher_list(ctx, TLS_DEFAULT_CIPHER_LIST);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      return ctx;
    };
    s.libServer = libContext(TLS_server_method());
    s.libClient = libContext(TLS_client_method());
    SSL_CTX_use_certificate(s.libServer, cert);
    SSL_CTX_use_PrivateKey(s.libServer, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    s.ok = s.serverCtx != RTS_INVALID_HANDLE && s.clientCtx != RTS_INVALID_HANDLE;
    return s;
  }();
  return setup;
}

// One side of our pair: its connection and byte strings.
struct OurSide {
  RTS_HANDLE conn = RTS_INVALID_HANDLE;
  Bytes out = Bytes(64 * 1024);
  RtsByteString receive{0, 0, nullptr, 0};
  RtsByteString send{0, 0, nullptr, 0};
  bool done = false;
  bool Open(RTS_HANDLE hContext) {
    send = RtsByteString{0, static_cast<RTS_UI32>(out.size()), out.data(), 0};
    conn = TlsBufferOpen(hContext, &receive, &send, nullptr);
    return conn != RTS_INVALID_HANDLE;
  }
  ~OurSide() {
    if (conn != RTS_INVALID_HANDLE) TlsCloseConnection(conn);
  }
};

// Hands what `from` wrote to `to` (its receive string points at the bytes).
void Move(OurSide& from, OurSide& to) {
  if (!TlsBufferDataToSendAvailable(from.conn)) return;
  to.receive.pByData = from.send.pByData;
  to.receive.ulLength = from.send.ulLength;
  TlsBufferDataReveived(to.conn);
}

struct OurPair {
  OurSide client, server;
  bool Handshake() {
    const Setup& s = TheSetup();
    if (!client.Open(s.clientCtx) || !server.Open(s.serverCtx)) return false;
    for (int round = 0; round < 10 && !(client.done && server.done); round++) {
      if (!client.done) client.done = TlsConnect(client.conn) == ERR_OK;
      Move(client, server);
      TlsBufferDataSent(client.conn);
      if (!server.done) server.done = TlsAccept(server.conn) == ERR_OK;
      Move(server, client);
      TlsBufferDataSent(server.conn);
    }
    return client.done && server.done;
  }
  bool Transfer(const Bytes& data, Bytes& into) {
    size_t got = 0;
    for (size_t at = 0; at < data.size(); at += kPiece) {
      RTS_RESULT result = ERR_FAILED;
      if (TlsWrite(client.conn, data.data() + at, static_cast<RTS_I32>(kPiece), &result) !=
          static_cast<RTS_I32>(kPiece))
        return false;
      Move(client, server);
      TlsBufferDataSent(client.conn);
      for (;;) {
        const RTS_I32 n = TlsRead(server.conn, into.data() + got, static_cast<RTS_I32>(into.size() - got), &result);
        if (result != ERR_OK) break;
        got += static_cast<size_t>(n);
      }
    }
    return got == data.size();
  }
};

// The library's pair on memory I/O objects.
struct LibPair {
  SSL* client = nullptr;
  SSL* server = nullptr;
  Bytes scratch = Bytes(64 * 1024);
  LibPair() {
    const Setup& s = TheSetup();
    client = SSL_new(s.libClient);
    server = SSL_new(s.libServer);
    SSL_set_bio(client, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_bio(server, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
  }
  ~LibPair() {
    SSL_free(client);
    SSL_free(server);
  }
  void Move(SSL* from, SSL* to) {
    for (int n; (n = BIO_read(SSL_get_wbio(from), scratch.data(), static_cast<int>(scratch.size()))) > 0;)
      BIO_write(SSL_get_rbio(to), scratch.data(), n);
  }
  bool Handshake() {
    bool clientDone = false, serverDone = false;
    for (int round = 0; round < 10 && !(clientDone && serverDone); round++) {
      if (!clientDone) clientDone = SSL_connect(client) == 1;
      Move(client, server);
      if (!serverDone) serverDone = SSL_accept(server) == 1;
      Move(server, client);
    }
    ERR_clear_error();
    return clientDone && serverDone;
  }
  bool Transfer(const Bytes& data, Bytes& into) {
    size_t got = 0;
    for (size_t at = 0; at < data.size(); at += kPiece) {
      if (SSL_write(client, data.data() + at, static_cast<int>(kPiece)) != static_cast<int>(kPiece)) return false;
      Move(client, server);
      for (int n; (n = SSL_read(server, into.data() + got, static_cast<int>(into.size() - got))) > 0;)
        got += static_cast<size_t>(n);
    }
    ERR_clear_error();
    return got == data.size();
  }
};

void BM_TlsHandshakeAgainstLibrary(benchmark::State& state) {
  if (!TheSetup().ok) {
    state.SkipWithError("no runtime");
    return;
  }
  TimeInPairs(
      state, [] { return OurPair().Handshake(); }, [] { return LibPair().Handshake(); }, "library", "us", 1000);
}
BENCHMARK(BM_TlsHandshakeAgainstLibrary)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_Tls1MiBAgainstLibrary(benchmark::State& state) {
  if (!TheSetup().ok) {
    state.SkipWithError("no runtime");
    return;
  }
  OurPair ours;
  LibPair lib;
  if (!ours.Handshake() || !lib.Handshake()) {
    state.SkipWithError("no handshake");
    return;
  }
  Bytes data(kTransfer, 0x5A), into(kTransfer + kPiece);
  TimeInPairs(
      state, [&] { return ours.Transfer(data, into); }, [&] { return lib.Transfer(data, into); }, "library", "us",
      1000);
}
BENCHMARK(BM_Tls1MiBAgainstLibrary)->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace
