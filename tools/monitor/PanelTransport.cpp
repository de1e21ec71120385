#include "PanelTransport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "HttpRequest.h"  // Lower

namespace pavrino::monitor {
namespace {

// OpenSSL's reason for the last failure, and its queue emptied.
std::string SslReason() {
  std::string why;
  while (const unsigned long e = ERR_get_error()) {
    const char* r = ERR_reason_error_string(e);
    const std::string reason = r ? r : "error " + std::to_string(e);
    if (why.find(reason) == std::string::npos) why += (why.empty() ? "" : ": ") + reason;
  }
  return why.empty() ? "unknown error" : why;
}

bool KeyMismatch() {
  const unsigned long e = ERR_peek_last_error();
  return ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH;
}

// A key file is read with no passphrase prompt: the monitor runs unattended.
int NoPassphrase(char*, int, int, void*) { return 0; }

bool Readable(const std::string& file, const char* what, std::string* error) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) {
    *error = std::string(what) + " " + file + ": " + std::strerror(errno);
    return false;
  }
  std::fclose(f);
  return true;
}

}  // namespace

std::shared_ptr<TlsContext> TlsContext::Load(const std::string& certFile, const std::string& keyFile,
                                             std::string* error) {
  if (!Readable(certFile, "--tls-cert", error) || !Readable(keyFile, "--tls-key", error)) return nullptr;
  ERR_clear_error();
  std::shared_ptr<TlsContext> t(new TlsContext);
  t->ctx_ = SSL_CTX_new(TLS_server_method());
  if (!t->ctx_) {
    *error = "TLS cannot be set up: " + SslReason();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(t->ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(t->ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Partial writes and a buffer that moves: a retried write is offered from
  // wherever the answer's bytes are now. Idle streams give their buffers back.
  SSL_CTX_set_mode(t->ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_default_passwd_cb(t->ctx_, NoPassphrase);
  if (SSL_CTX_use_certificate_chain_file(t->ctx_, certFile.c_str()) != 1) {
    *error = "--tls-cert " + certFile + ": not a PEM certificate (" + SslReason() + ")";
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(t->ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    const bool mismatch = KeyMismatch();
    *error = "--tls-key " + keyFile + ": " +
             (mismatch ? "not the key of the certificate in " + certFile
                       : std::string("not a PEM private key without a passphrase")) + " (" + SslReason() + ")";
    return nullptr;
  }
  if (SSL_CTX_check_private_key(t->ctx_) != 1) {
    *error = "--tls-key " + keyFile + ": not the key of the certificate in " + certFile + " (" + SslReason() + ")";
    return nullptr;
  }
  if (X509* cert = SSL_CTX_get0_certificate(t->ctx_)) {
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type != GEN_DNS) continue;
      const auto* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName));
      const std::string name(text, static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName)));
      if (!name.empty() && name.find_first_of("*:/\0", 0, 4) == std::string::npos) t->names_.push_back(Lower(name));
    }
    GENERAL_NAMES_free(names);
  }
  return t;
}

TlsContext::~TlsContext() {
  if (ctx_) SSL_CTX_free(ctx_);
}

bool Transport::Open(int fd, const TlsContext* tls) {
  Close();
  fd_ = fd;
  if (!tls) return true;
  ssl_ = SSL_new(tls->get());
  if (!ssl_ || SSL_set_fd(ssl_, fd) != 1) {
    ERR_clear_error();
    Close();
    return false;
  }
  SSL_set_accept_state(ssl_);
  return true;
}

Transport& Transport::operator=(Transport&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    ssl_ = o.ssl_;
    readWants = o.readWants;
    writeWants = o.writeWants;
    o.fd_ = -1;
    o.ssl_ = nullptr;
  }
  return *this;
}

long Transport::Read(char* buf, std::size_t n) {
  if (!ssl_) {
    const ssize_t got = recv(fd_, buf, n, MSG_DONTWAIT);
    if (got >= 0) return static_cast<long>(got);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kWait : kFailed;
  }
  std::size_t got = 0;
  const int ok = SSL_read_ex(ssl_, buf, n, &got);
  if (ok == 1) {
    readWants = POLLIN;
    return static_cast<long>(got);
  }
  switch (SSL_get_error(ssl_, ok)) {
    case SSL_ERROR_WANT_READ: readWants = POLLIN; return kWait;
    case SSL_ERROR_WANT_WRITE: readWants = POLLOUT; return kWait;
    case SSL_ERROR_ZERO_RETURN: return 0;  // a close notice, or the end of the connection
    default: ERR_clear_error(); return kFailed;  // a bad handshake or record: nothing to answer
  }
}

long Transport::Write(const char* data, std::size_t n) {
  if (!ssl_) {
    const ssize_t sent = send(fd_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) return static_cast<long>(sent);
    return sent == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kWait : kFailed;
  }
  std::size_t sent = 0;
  const int ok = SSL_write_ex(ssl_, data, n, &sent);
  if (ok == 1) {
    writeWants = POLLOUT;
    return static_cast<long>(sent);
  }
  switch (SSL_get_error(ssl_, ok)) {
    case SSL_ERROR_WANT_WRITE: writeWants = POLLOUT; return kWait;
    case SSL_ERROR_WANT_READ: writeWants = POLLIN; return kWait;
    default: ERR_clear_error(); return kFailed;
  }
}

void Transport::ShutdownWrite() {
  if (ssl_) {
    SSL_shutdown(ssl_);  // the close notice, as far as the socket takes it now
    ERR_clear_error();
  }
  shutdown(fd_, SHUT_WR);
}

bool Transport::Buffered() const { return ssl_ && SSL_has_pending(ssl_) == 1; }

void Transport::Close() {
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace pavrino::monitor
