// The bytes of one panel connection, plain or through TLS (OpenSSL), on a
// nonblocking socket inside the server's poll() loop. A TLS read may have to
// write first (the handshake) and a write may have to read: each direction
// says which readiness it waits for, so that the loop polls for that.
#ifndef PAVRINO_TOOLS_PANEL_TRANSPORT_H
#define PAVRINO_TOOLS_PANEL_TRANSPORT_H

#include <poll.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace pavrino::monitor {

// A certificate chain and its private key, both PEM, for TLS 1.2 and later.
class TlsContext {
 public:
  // Null with *error naming the file and what is wrong with it.
  static std::shared_ptr<TlsContext> Load(const std::string& certFile, const std::string& keyFile, std::string* error);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* get() const { return ctx_; }
  // The DNS names the certificate is for (its subjectAltName, lower case,
  // no wildcards): names the panel answers to in Host and Origin.
  const std::vector<std::string>& names() const { return names_; }

 private:
  TlsContext() = default;
  SSL_CTX* ctx_ = nullptr;
  std::vector<std::string> names_;
};

class Transport {
 public:
  enum : long { kWait = -1, kFailed = -2 };

  Transport() = default;
  // Takes `fd`; with a context the connection speaks TLS as its server.
  // False when TLS cannot be set up for it (the descriptor is closed then).
  bool Open(int fd, const TlsContext* tls);
  ~Transport() { Close(); }
  Transport(Transport&& o) noexcept { *this = std::move(o); }
  Transport& operator=(Transport&& o) noexcept;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  int fd() const { return fd_; }
  bool tls() const { return ssl_ != nullptr; }
  // Bytes read (> 0), 0 when the client has closed its side, kWait or kFailed.
  long Read(char* buf, std::size_t n);
  // Bytes written (> 0), kWait or kFailed. After kWait the next call must
  // offer the same bytes again (TLS resends the record it began).
  long Write(const char* data, std::size_t n);
  // Our side is done: a TLS close notice, then the socket's write side shut.
  void ShutdownWrite();
  // Bytes TLS has taken off the socket and not yet handed out: poll() would
  // not report them.
  bool Buffered() const;
  void Close();

  short readWants = POLLIN;    // what the last read waits for
  short writeWants = POLLOUT;  // what the last write waits for

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_PANEL_TRANSPORT_H
