// What the TLS tests share: the store's own server certificate (the PKI's
// leaf with its key, imported as a key store of the openssl command), the
// trust anchors, a buffer-driven endpoint of ours whose records a test moves
// over a real loopback socket, and a peer process (openssl s_client or
// s_server, or Python's ssl module through tls_peer.py) with its standard
// input and output, all pumped by one poll loop.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <functional>

#include "CertTestSupport.h"
#include "CmpOpenSSLInternal.h"
#include "Eventually.h"
#include "LoopbackSockets.h"

namespace tlstest {

// The records a run of ciphertext holds (their 5-byte headers followed);
// -1 when it does not end at a record's end.
inline int CountRecords(const RTS_UI8* p, size_t n) {
  int records = 0;
  size_t at = 0;
  while (at + 5 <= n) {
    at += 5 + ((static_cast<size_t>(p[at + 3]) << 8) | p[at + 4]);
    records++;
  }
  return at == n ? records : -1;
}

inline void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A child process with pipes on its standard input and output; its
// standard error goes to a file.
struct Peer {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string errFile;
  Bytes output;
  Bytes input;  // still to be written to its standard input
  size_t inputAt = 0;
  bool closeInputWhenWritten = false;

  bool Start(const std::string& work, std::vector<std::string> args) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
    errFile = work + "/.peer-err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
    NonBlocking(in);
    NonBlocking(out);
    signal(SIGPIPE, SIG_IGN);
    return started;
  }
  std::string Errors() const { return ToText(ReadHostFile(errFile)); }
  void CloseInput() {
    if (in >= 0) close(in);
    in = -1;
  }
  // Its exit status (killed after the limit).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (pid < 0) return -1;
    CloseInput();
    int status = 0;
    const bool ended = Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    pid = -1;
    if (out >= 0) close(out);
    out = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Peer() { Wait(std::chrono::milliseconds(1)); }
};

// A buffer-driven connection of ours on a socket: the receive string points
// into the packet just received, the send string over a buffer of its own.
struct Endpoint {
  static constexpr size_t kSendCapacity = 64 * 1024;
  RTS_HANDLE conn = RTS_INVALID_HANDLE;
  bool server = true;
  int fd = -1;
  Bytes sendBuffer = Bytes(kSendCapacity);
  Bytes packet = Bytes(20000);
  RtsByteString receive{0, 0, nullptr, 0};
  RtsByteString send{0, static_cast<RTS_UI32>(kSendCapacity), nullptr, 0};
  Bytes outbound;  // ciphertext not yet taken by the socket
  bool handshakeDone = false;
  RTS_RESULT handshakeResult = ERR_TLS_WANT_READ;
  RTS_RESULT readResult = ERR_OK;
  Bytes plaintext;
  bool peerClosedSocket = false;
  // Every flush: the records the peer gets and the written-blocks counter.
  std::vector<std::pair<int, RTS_UI32>> flushes;

  RTS_RESULT Open(RTS_HANDLE hContext, bool bServer) {
    server = bServer;
    send.pByData = sendBuffer.data();
    RTS_RESULT result = ERR_FAILED;
    conn = TlsBufferOpen(hContext, &receive, &send, &result);
    return result;
  }
  void Close() {
    if (conn != RTS_INVALID_HANDLE) {
      EXPECT_EQ(TlsCloseConnection(conn), ERR_OK);
    }
    conn = RTS_INVALID_HANDLE;
    if (fd >= 0) close(fd);
    fd = -1;
  }
  ~Endpoint() { Close(); }

  // Moves what the connection wrote to the outbound queue.
  void Flush() {
    if (TlsBufferDataToSendAvailable(conn) != 1) return;
    flushes.emplace_back(CountRecords(send.pByData, send.ulLength), TlsBufferNumOfWrittenBlocks(conn));
    outbound.insert(outbound.end(), send.pByData, send.pByData + send.ulLength);
    EXPECT_EQ(TlsBufferDataSent(conn), ERR_OK);
    EXPECT_EQ(TlsBufferNumOfWrittenBlocks(conn), 0u);
  }
  // The handshake steps and reads on what lies in the receive string, as
  // the secure channel runs them.
  void Steps() {
    for (;;) {
      if (!handshakeDone) {
        handshakeResult = server ? TlsAccept(conn) : TlsConnect(conn);
        if (handshakeResult != ERR_OK) break;
        handshakeDone = true;
        continue;
      }
      RTS_UI8 buffer[16384];
      RTS_RESULT result = ERR_FAILED;
      const RTS_I32 n = TlsRead(conn, buffer, sizeof buffer, &result);
      readResult = result;
      if (result != ERR_OK) {
        EXPECT_EQ(n, 0);
        break;
      }
      plaintext.insert(plaintext.end(), buffer, buffer + n);
    }
    Flush();
  }
  void Deliver(RTS_UI8* p, size_t n) {
    receive.pByData = p;
    receive.ulLength = static_cast<RTS_UI32>(n);
    EXPECT_EQ(TlsBufferDataReveived(conn), ERR_OK);
    Steps();
  }
  // Writes the plaintext in pieces of at most 16 KiB, flushing each.
  void Write(const RTS_UI8* p, size_t n) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_I32 written = TlsWrite(conn, p, static_cast<RTS_I32>(n), &result);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(written, static_cast<RTS_I32>(n));
    Flush();
  }
};

// One poll loop over our socket and the peer's pipes until the condition
// holds (or the limit passes: false). Plaintext in `toSend` goes out once
// the handshake is done, in pieces, while the outbound queue is short.
struct Pump {
  Endpoint& ours;
  Peer* peer;
  Bytes toSend;
  size_t sent = 0;

  bool Until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (ours.handshakeDone && sent < toSend.size() && ours.outbound.size() < 64 * 1024) {
        const size_t piece = std::min<size_t>(16384, toSend.size() - sent);
        ours.Write(toSend.data() + sent, piece);
        sent += piece;
        continue;
      }
      pollfd fds[3];
      nfds_t n = 0;
      fds[n++] = {ours.fd, static_cast<short>(POLLIN | (ours.outbound.empty() ? 0 : POLLOUT)), 0};
      const bool peerIn = peer != nullptr && peer->in >= 0;
      const bool peerOut = peer != nullptr && peer->out >= 0;
      if (peerOut) fds[n++] = {peer->out, POLLIN, 0};
      if (peerIn) fds[n++] = {peer->in, POLLOUT, 0};
      if (poll(fds, n, 20) < 0) return false;
      if (fds[0].revents & POLLOUT) {
        const ssize_t k = ::send(ours.fd, ours.outbound.data(), ours.outbound.size(), MSG_NOSIGNAL);
        if (k > 0) ours.outbound.erase(ours.outbound.begin(), ours.outbound.begin() + k);
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t k = recv(ours.fd, ours.packet.data(), ours.packet.size(), 0);
        if (k > 0) ours.Deliver(ours.packet.data(), static_cast<size_t>(k));
        else if (k == 0) ours.peerClosedSocket = true;
      }
      for (nfds_t i = 1; i < n; i++) {
        if (peerOut && fds[i].fd == peer->out && (fds[i].revents & (POLLIN | POLLHUP))) {
          RTS_UI8 buffer[65536];
          const ssize_t k = read(peer->out, buffer, sizeof buffer);
          if (k > 0) peer->output.insert(peer->output.end(), buffer, buffer + k);
          else if (k == 0) {
            close(peer->out);
            peer->out = -1;
          }
        }
        if (peerIn && fds[i].fd == peer->in && (fds[i].revents & POLLOUT)) {
          if (peer->inputAt < peer->input.size()) {
            const ssize_t k = write(peer->in, peer->input.data() + peer->inputAt, peer->input.size() - peer->inputAt);
            if (k > 0) peer->inputAt += static_cast<size_t>(k);
          }
          if (peer->inputAt >= peer->input.size() && peer->closeInputWhenWritten) peer->CloseInput();
        }
      }
      if (ours.peerClosedSocket && ours.outbound.empty()) {
        // Nothing more comes: the condition decides now.
        return condition();
      }
    }
    return true;
  }
};

// A listening loopback socket and its port.
inline int Listen(uint16_t* pPort) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  listen(fd, 4);
  getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  *pPort = ntohs(at.sin_port);
  return fd;
}

// Accepts within the limit; -1 otherwise.
inline int AcceptWithin(int listener, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
  const int fd = accept(listener, nullptr, nullptr);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  NonBlocking(fd);
  return fd;
}

// The names of the ciphers a context offers.
inline std::vector<std::string> CipherNames(RTS_HANDLE hContext) {
  std::vector<std::string> names;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(static_cast<TLS_CONTEXT*>(hContext)->pSslCtx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++)
    names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  return names;
}

// The text after "<key>: " in the tool's diagnostic output, up to the line end.
inline std::string Field(const std::string& text, const std::string& key) {
  const size_t at = text.find(key + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return text.substr(from, text.find('\n', from) - from);
}

}  // namespace tlstest

// The store with the PKI's root and intermediate trusted and the PKI's leaf
// (with its key) as own certificate; the asynchronous jobs and the
// exception component run.
class TlsTest : public CertStoreTest {
 protected:
  void SetUp() override {
    withJobs_ = true;
    CertStoreTest::SetUp();
    ASSERT_EQ(certtest::AddPki(store_, "root", X509_TRUST_LEVEL_TRUSTED), ERR_OK);
    ASSERT_EQ(certtest::AddPki(store_, "intermediate", X509_TRUST_LEVEL_TRUSTED), ERR_OK);
    own_ = ImportOwn("leaf");
    ASSERT_NE(own_, RTS_INVALID_HANDLE);
  }
  void TearDown() override {
    for (RTS_HANDLE h : contexts_) TlsFreeContext(h);
    contexts_.clear();
    if (own_ != RTS_INVALID_HANDLE) X509CertClose(own_);
    own_ = RTS_INVALID_HANDLE;
    CertStoreTest::TearDown();
  }
  // The PKI's certificate and key as an own certificate.
  RTS_HANDLE ImportOwn(const std::string& name) {
    const certtest::Pki& pki = certtest::ThePki();
    const ToolRun run = OpenSSLCommand(Work(), {"pkcs12", "-export", "-passout", "pass:pw", "-out", "own.p12", "-in",
                                                pki.path(name + ".pem"), "-inkey", pki.path(name + ".key")});
    EXPECT_EQ(run.status, 0);
    Bytes p12 = ReadHostFile(Work() + "/own.p12");
    RtsByteString in = Input(p12);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = X509CertStoreImportCertP12(store_, RTS_INVALID_HANDLE, &in, "pw", 0, &result);
    EXPECT_EQ(result, ERR_OK);
    return h;
  }
  // A context freed at the end of the test.
  RTS_HANDLE Context(RTS_HANDLE hCert, RTS_UI32 method, RTS_I32 verifyMode = TLS_VERIFY_DEFAULT,
                     const char* cipherList = nullptr, RTS_RESULT expected = ERR_OK) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = TlsCreateContext2(hCert, method, const_cast<char*>(cipherList), verifyMode, &result);
    EXPECT_EQ(result, expected) << "method " << method;
    if (h != RTS_INVALID_HANDLE) contexts_.push_back(h);
    return h;
  }
  RTS_HANDLE own_ = RTS_INVALID_HANDLE;
  std::vector<RTS_HANDLE> contexts_;
};
