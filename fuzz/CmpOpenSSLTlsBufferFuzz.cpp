// Fuzz target of the buffer-driven TLS server: the input is cut into
// packets (each a length byte and that many bytes) that go one by one into a
// server connection of a context with a test certificate, which runs a
// handshake step on each as the secure channel does. The first
// byte chooses between the bytes themselves and the bytes laid over a real
// ClientHello of a client connection of ours. Beyond what the sanitizers
// see, the target checks that no handshake completes on bytes that are not
// a client's, that the send string never grows beyond its capacity and that
// waiting ciphertext comes with a written-blocks count.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "OpenSSLFuzzRuntime.h"

namespace {

// A server context on a self-signed certificate whose key the key store
// holds (imported as a key store made by the library).
RTS_HANDLE ServerContext() {
  static const RTS_HANDLE context = [] {
    const RTS_HANDLE store = FuzzCertStore();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    FUZZ_CHECK(key != nullptr && cert != nullptr);
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Fuzz TLS Server"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365 * 20);
    X509_set_pubkey(cert, key);
    FUZZ_CHECK(X509_sign(cert, key, EVP_sha256()) > 0);
    PKCS12* p12 = PKCS12_create("pw", nullptr, key, cert, nullptr, 0, 0, 0, 0, 0);
    FUZZ_CHECK(p12 != nullptr);
    unsigned char* der = nullptr;
    const int length = i2d_PKCS12(p12, &der);
    FUZZ_CHECK(length > 0);
    RtsByteString in{static_cast<RTS_UI32>(length), static_cast<RTS_UI32>(length), der, 0};
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE own = X509CertStoreImportCertP12(store, nullptr, &in, "pw", 0, &result);
    FUZZ_CHECK(result == ERR_OK);
    OPENSSL_free(der);
    PKCS12_free(p12);
    X509_free(cert);
    EVP_PKEY_free(key);
    RTS_HANDLE ctx = TlsCreateContext2(own, TLS_METHOD_SERVER_ANY, nullptr, TLS_VERIFY_DEFAULT, &result);
    FUZZ_CHECK(result == ERR_OK);
    X509CertClose(own);
    return ctx;
  }();
  return context;
}

// The first record a client connection of ours writes.
const std::vector<uint8_t>& ClientHello() {
  static const std::vector<uint8_t> hello = [] {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE ctx = TlsCreateContext2(RTS_INVALID_HANDLE, TLS_METHOD_CLIENT_ANY, nullptr, TLS_VERIFY_NONE, &result);
    FUZZ_CHECK(result == ERR_OK);
    std::vector<uint8_t> buffer(16384);
    RtsByteString receive{0, 0, nullptr, 0};
    RtsByteString send{0, static_cast<RTS_UI32>(buffer.size()), buffer.data(), 0};
    RTS_HANDLE conn = TlsBufferOpen(ctx, &receive, &send, &result);
    FUZZ_CHECK(result == ERR_OK);
    FUZZ_CHECK(TlsConnect(conn) == ERR_TLS_WANT_READ);
    std::vector<uint8_t> out(buffer.begin(), buffer.begin() + send.ulLength);
    TlsCloseConnection(conn);
    TlsFreeContext(ctx);
    return out;
  }();
  return hello;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const RTS_HANDLE ctx = ServerContext();
  std::vector<uint8_t> input = FuzzOverlay(ClientHello(), data, size);
  if (input.empty()) return 0;
  std::vector<uint8_t> sendBuffer(32768);
  RtsByteString receive{0, 0, nullptr, 0};
  RtsByteString send{0, static_cast<RTS_UI32>(sendBuffer.size()), sendBuffer.data(), 0};
  RTS_RESULT result = ERR_FAILED;
  RTS_HANDLE conn = TlsBufferOpen(ctx, &receive, &send, &result);
  FUZZ_CHECK(result == ERR_OK);
  // Packets: a length byte, then that many bytes (the rest when fewer);
  // a bare overlay (first byte odd) goes in as one packet.
  std::vector<std::vector<uint8_t>> packets;
  if ((data[0] & 1) != 0) {
    packets.push_back(input);
  } else {
    for (size_t at = 0; at < input.size();) {
      const size_t n = std::min<size_t>(input[at] + 1u, input.size() - at - 1);
      packets.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(at + 1),
                           input.begin() + static_cast<std::ptrdiff_t>(at + 1 + n));
      at += 1 + n;
    }
  }
  for (std::vector<uint8_t>& packet : packets) {
    receive.pByData = packet.empty() ? nullptr : packet.data();
    receive.ulLength = static_cast<RTS_UI32>(packet.size());
    FUZZ_CHECK(TlsBufferDataReveived(conn) == ERR_OK);
    result = TlsAccept(conn);
    // No client's bytes, no finished handshake.
    FUZZ_CHECK(result != ERR_OK);
    FUZZ_CHECK(send.ulLength <= send.ulCapacity);
    if (TlsBufferDataToSendAvailable(conn)) FUZZ_CHECK(TlsBufferNumOfWrittenBlocks(conn) > 0);
    FUZZ_CHECK(TlsBufferDataSent(conn) == ERR_OK);
    if (result != ERR_TLS_WANT_READ) break;
  }
  FUZZ_CHECK(TlsCloseConnection(conn) == ERR_OK);
  return 0;
}
