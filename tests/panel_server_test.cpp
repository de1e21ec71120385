// The monitor's panel server on a free loopback port, driven over raw
// sockets: which Host and Origin it answers, byte ranges, malformed requests,
// the recordings it serves, a stream that falls behind, many idle or slow
// connections at once, and the login.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CallLog.h"
#include "Panel.h"
#include "PanelPage.h"
#include "PanelTransport.h"
#if defined(PAVRINO_EMU) && defined(PAVRINO_MONITOR)
#include "EmulatorMount.h"
#endif

namespace {

using pavrino::monitor::Panel;
using pavrino::monitor::ResolvesToLoopbackOnly;

// A test never waits forever on the server.
const int kIgnoreSigpipe = (signal(SIGPIPE, SIG_IGN), 0);
constexpr int kReceiveTimeoutSeconds = 20;

// A loopback connection to `port`; `receiveBuffer` > 0 makes a client that takes little at a time.
int Connect(int port, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{kReceiveTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  for (std::size_t at = 0; at < s.size();) {
    const ssize_t n = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

struct Response {
  int status = 0;  // 0: no answer
  std::map<std::string, std::string> headers;  // lower-case names
  std::string head;
  std::string body;
  std::size_t bodyBytes = 0;  // also when the body was not kept
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads one answer: its Content-Length of body, or with `untilClose` all
// that comes until the server closes the connection.
Response ReadAnswer(int fd, bool keepBody = true, bool untilClose = false) {
  Response r;
  std::string buf;
  char chunk[65536];
  bool inBody = false;
  std::size_t length = SIZE_MAX;
  while (r.bodyBytes < length) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    if (inBody) {
      r.bodyBytes += static_cast<std::size_t>(n);
      if (keepBody) r.body.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    const std::size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    inBody = true;
    r.head = buf.substr(0, end);
    r.bodyBytes = buf.size() - end - 4;
    if (keepBody) r.body = buf.substr(end + 4);
    buf.clear();
    std::istringstream lines(r.head);
    std::string line;
    std::getline(lines, line);
    if (line.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(line.c_str() + 9);
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) r.headers[Lower(line.substr(0, colon))] = line.substr(colon + 2);
    }
    if (!untilClose && r.headers.count("content-length"))
      length = static_cast<std::size_t>(std::atoll(r.headers["content-length"].c_str()));
  }
  return r;
}

Response Request(int port, const std::string& request, bool keepBody = true) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  Response r;
  if (SendAll(fd, request)) r = ReadAnswer(fd, keepBody);
  close(fd);
  return r;
}

// GET `target` with the panel's own Host, `extra` header lines and Connection: close.
std::string Get(int port, const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
         "Connection: close\r\n\r\n";
}

class PanelServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/pavrino-panel-server-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    panel_.Stop();
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  void Start() {
    std::string why;
    ASSERT_TRUE(panel_.Start("127.0.0.1", 0, dir_, &why)) << why;
    port_ = panel_.port();
  }
  // A file of `size` bytes: "RIFF" and then byte i = i % 251.
  std::string Write(const std::string& name, std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 251);
    data.replace(0, std::min<std::size_t>(4, size), std::string("RIFF").substr(0, std::min<std::size_t>(4, size)));
    std::ofstream(dir_ + "/" + name, std::ios::binary) << data;
    return data;
  }

  Panel panel_;
  std::string dir_;
  int port_ = 0;
};

TEST_F(PanelServer, AnswersOnlyToItsOwnHostAndItsOwnPages) {
  Start();
  Write("call.wav", 100);
  panel_.Call("{}", "call.wav");
  const std::string p = std::to_string(port_);
  const struct {
    std::string target, headers;
    int status;
  } cases[] = {
      {"/", "Host: 127.0.0.1:" + p + "\r\n", 200},
      {"/", "Host: localhost:" + p + "\r\n", 200},
      {"/", "Host: LOCALHOST:" + p + "\r\n", 200},
      // Another site's name for this address (DNS rebinding), or another port.
      {"/", "Host: attacker.example:" + p + "\r\n", 403},
      {"/", "Host: 127.0.0.1.attacker.example:" + p + "\r\n", 403},
      {"/", "Host: 127.0.0.1\r\n", 403},
      {"/", "Host: 127.0.0.1:1" + p + "\r\n", 403},
      {"/", "Host: 127.0.0.1:" + p + "@attacker.example\r\n", 403},
      {"/", "Host: [::1]:" + p + "\r\n", 403},
      {"/events", "Host: attacker.example:" + p + "\r\n", 403},
      {"/recordings/call.wav", "Host: attacker.example:" + p + "\r\n", 403},
      {"/", "", 400},
      {"/", "Host: 127.0.0.1:" + p + "\r\nHost: attacker.example\r\n", 400},
      // The stream and the recordings go to this panel's page, a program or the address bar only.
      {"/events", "Host: 127.0.0.1:" + p + "\r\nOrigin: http://attacker.example\r\n", 403},
      {"/events", "Host: 127.0.0.1:" + p + "\r\nOrigin: null\r\n", 403},
      {"/events", "Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + ".attacker.example\r\n", 403},
      {"/events", "Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"/recordings/call.wav", "Host: 127.0.0.1:" + p + "\r\nOrigin: http://attacker.example\r\n", 403},
      {"/recordings/call.wav", "Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: same-site\r\n", 403},
      {"/recordings/call.wav", "Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n", 200},
      {"/recordings/call.wav", "Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: same-origin\r\n", 200},
      {"/recordings/call.wav", "Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: none\r\n", 200},
      // A page of another site may ask for the page itself: it cannot read it without CORS.
      {"/panel.js", "Host: 127.0.0.1:" + p + "\r\nOrigin: http://attacker.example\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " with " + c.headers);
    const Response r = Request(port_, "GET " + c.target + " HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Lower(r.head).find("access-control-"), std::string::npos) << r.head;
  }
  // The stream for the panel's own page: the snapshot comes first.
  const int fd = Connect(port_);
  ASSERT_TRUE(SendAll(fd, Get(port_, "/events", "Origin: http://127.0.0.1:" + p + "\r\n")));
  std::string got;
  char buf[4096];
  while (got.find("event: snapshot\ndata: {\"setup\":{}") == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n", 0), 0u) << got;
  close(fd);
}

// An argon2id hash at libsodium's least cost, so that a login is checked fast.
std::string QuickHash(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  EXPECT_GE(sodium_init(), 0);
  EXPECT_EQ(crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_MIN,
                                  crypto_pwhash_MEMLIMIT_MIN, crypto_pwhash_ALG_ARGON2ID13), 0);
  return out;
}

// POST /login with `password` as the form's field (percent-encoded as given).
std::string LoginForm(int port, const std::string& field, const std::string& extra = "") {
  const std::string body = "password=" + field;
  return "POST /login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "Connection: close\r\n\r\n" + body;
}

// "NAME=TOKEN" of a Set-Cookie header.
std::string CookieOf(const Response& r) {
  const auto it = r.headers.find("set-cookie");
  return it == r.headers.end() ? "" : it->second.substr(0, it->second.find(';'));
}

TEST_F(PanelServer, WithALoginEveryPageButTheLoginPageNeedsASession) {
  panel_.RequireLogin(QuickHash("right horse"));
  Start();
  Write("call.wav", 100);
  panel_.Call("{}", "call.wav");
  const std::string p = std::to_string(port_);
  const std::string nameCookie = "pavrino-session-" + p;
  // Without a session: the page leads to the login, everything else is refused.
  const struct {
    std::string request;
    int status;
    const char* has;  // in the head or the body
  } refused[] = {
      {Get(port_, "/"), 303, "Location: /login\r"},
      {"HEAD / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nConnection: close\r\n\r\n", 303, "Location: /login\r"},
      {Get(port_, "/panel.js"), 401, "log in first"},
      {Get(port_, "/events"), 401, "log in first"},
      {Get(port_, "/recordings/call.wav"), 401, "log in first"},
      {Get(port_, "/calls"), 401, "log in first"},
      {Get(port_, "/", "Cookie: " + nameCookie + "=" + std::string(64, '0') + "\r\n"), 303, "Location: /login\r"},
      {Get(port_, "/login"), 200, "<input type=\"password\" name=\"password\""},
      {Get(port_, "/logout"), 405, "Allow: POST"},
      {LoginForm(port_, "wrong"), 401, "Wrong password."},
      {LoginForm(port_, "right+horse", "Origin: http://attacker.example\r\n"), 403, "own page"},
      // A body that is no login form is not read.
      {"POST /events HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nContent-Length: 4\r\n\r\nabcd", 413, "no request"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.request);
    const Response r = Request(port_, c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE((r.head + "\r\n" + r.body).find(c.has), std::string::npos) << r.head << "\n" << r.body;
    EXPECT_EQ(CookieOf(r), "");
  }
  // The right password, its form in two pieces: a session cookie for this panel only.
  const std::string form = LoginForm(port_, "right+horse", "Origin: http://127.0.0.1:" + p + "\r\n");
  const int fd = Connect(port_);
  ASSERT_TRUE(SendAll(fd, form.substr(0, form.size() - 6)));
  usleep(100 * 1000);
  ASSERT_TRUE(SendAll(fd, form.substr(form.size() - 6)));
  const Response login = ReadAnswer(fd);
  close(fd);
  ASSERT_EQ(login.status, 303) << login.head;
  EXPECT_EQ(login.headers.at("location"), "/");
  const std::string setCookie = login.headers.at("set-cookie");
  EXPECT_TRUE(std::regex_match(setCookie, std::regex(nameCookie + "=[0-9a-f]{64}; Path=/; Max-Age=43200; HttpOnly; "
                                                                  "SameSite=Strict")))
      << setCookie;  // no Secure over plain HTTP: the browser would not send it back
  const std::string cookie = "Cookie: other=1; " + CookieOf(login) + "\r\n";
  EXPECT_EQ(Request(port_, Get(port_, "/", cookie)).status, 200);
  EXPECT_EQ(Request(port_, Get(port_, "/recordings/call.wav", cookie)).status, 200);
  EXPECT_EQ(Request(port_, Get(port_, "/login", cookie)).status, 303);  // logged in already
  std::string forged = CookieOf(login);
  forged.back() = forged.back() == '0' ? '1' : '0';
  EXPECT_EQ(Request(port_, Get(port_, "/panel.js", "Cookie: " + forged + "\r\n")).status, 401);
  // Another panel's cookie of the same token is not this one's.
  EXPECT_EQ(Request(port_, Get(port_, "/panel.js", "Cookie: pavrino-session-1" + CookieOf(login).substr(nameCookie.size()) +
                                                       "\r\n")).status, 401);

  // The session's stream, and the logout that ends both.
  const int stream = Connect(port_);
  ASSERT_TRUE(SendAll(stream, Get(port_, "/events", cookie)));
  std::string got;
  char buf[4096];
  while (got.find("event: snapshot") == std::string::npos) {
    const ssize_t n = recv(stream, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(got.find("\"login\":true"), std::string::npos) << got;
  Response out = Request(port_, "POST /logout HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + cookie +
                                          "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.headers.at("location"), "/login");
  EXPECT_NE(out.headers.at("set-cookie").find(nameCookie + "=; Path=/; Max-Age=0"), std::string::npos) << out.head;
  ssize_t n;
  while ((n = recv(stream, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_EQ(n, 0) << "the stream of the ended session goes on";
  close(stream);
  EXPECT_EQ(Request(port_, Get(port_, "/panel.js", cookie)).status, 401);
}

TEST_F(PanelServer, FailedLoginsLockTheAddressOutForLongerEachTime) {
  panel_.RequireLogin(QuickHash("right"));
  Start();
  // Three are free; the fourth locks the address out for a second.
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    const Response r = Request(port_, LoginForm(port_, "wrong" + std::to_string(i)));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body.find("try again") != std::string::npos, i == 4) << r.body;
  }
  Response locked = Request(port_, LoginForm(port_, "right"));
  EXPECT_EQ(locked.status, 429) << locked.body;
  EXPECT_EQ(locked.headers.at("retry-after"), "1");
  usleep(1100 * 1000);
  const Response fifth = Request(port_, LoginForm(port_, "wrong5"));
  EXPECT_EQ(fifth.status, 401);
  EXPECT_NE(fifth.body.find("try again in 2 s"), std::string::npos) << fifth.body;
  usleep(2100 * 1000);
  EXPECT_EQ(Request(port_, LoginForm(port_, "right")).status, 303);
  // A success starts the count over.
  EXPECT_EQ(Request(port_, LoginForm(port_, "wrong")).status, 401);
  EXPECT_EQ(Request(port_, LoginForm(port_, "right")).status, 303);
}

// A TLS client (OpenSSL's own, blocking) on a socket that takes little at a
// time, so that the server's writes wait on it again and again.
struct TlsClient {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  int fd = -1;
  ~TlsClient() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) close(fd);
    SSL_CTX_free(ctx);
  }
  bool Connect(int port, const std::string& caFile) {
    SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    fd = ::Connect(port, 4096);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "localhost");
    return fd >= 0 && SSL_connect(ssl) == 1;
  }
  bool Send(const std::string& s) { return SSL_write(ssl, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size()); }
  // All that comes until the server closes.
  std::string ReadAll() {
    std::string got;
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
};

TEST_F(PanelServer, OverTlsAWholeRecordingAPartAndTheStreamReachAClientThatReadsLate) {
  const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
                         "-addext subjectAltName=DNS:localhost,DNS:Panel.Example.test,DNS:*.example.test -days 1 -keyout " + key + " -out " + cert +
                         " 2>/dev/null").c_str()), 0);
  std::string why;
  auto tls = pavrino::monitor::TlsContext::Load(cert, key, &why);
  ASSERT_TRUE(tls) << why;
  panel_.UseTls(tls);
  Start();
  const std::string data = Write("big.wav", 3 << 20);
  panel_.Call("{\"n\":1}", "big.wav");
  const std::string host = "Host: localhost:" + std::to_string(port_) + "\r\n";
  const struct {
    std::string request;
    std::string want;  // the body
  } cases[] = {
      // A name the certificate is for is the panel's own (not one it matches by a wildcard).
      {"GET /recordings/big.wav HTTP/1.1\r\nHost: panel.example.test:" + std::to_string(port_) +
           "\r\nOrigin: https://panel.example.test:" + std::to_string(port_) + "\r\nConnection: close\r\n\r\n",
       data},
      {"GET / HTTP/1.1\r\nHost: other.example.test:" + std::to_string(port_) + "\r\nConnection: close\r\n\r\n",
       "403 Forbidden: this panel answers to its own address only\n"},
      {"GET /events HTTP/1.1\r\n" + host + "Origin: http://localhost:" + std::to_string(port_) +
           "\r\nConnection: close\r\n\r\n",
       "403 Forbidden: the stream goes to the panel's own page only\n"},  // not a page of this panel: not https
      {"GET /recordings/big.wav HTTP/1.1\r\n" + host + "Range: bytes=1000000-1999999\r\nConnection: close\r\n\r\n",
       data.substr(1000000, 1000000)},
      // Two requests in one go: the second waits in TLS's buffer, not the socket's.
      {"GET /panel.css HTTP/1.1\r\n" + host + "\r\nGET /recordings/big.wav HTTP/1.1\r\n" + host +
           "Range: bytes=0-9\r\nConnection: close\r\n\r\n",
       data.substr(0, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    TlsClient client;
    ASSERT_TRUE(client.Connect(port_, cert));
    ASSERT_TRUE(client.Send(c.request));
    usleep(200 * 1000);  // the socket fills, the server's writes wait
    const std::string got = client.ReadAll();
    const std::size_t body = got.rfind("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << got.substr(0, 300);
    EXPECT_TRUE(got.substr(body + 4) == c.want) << got.size() << " bytes: " << got.substr(0, 300);
  }
  // The stream, with the call in its snapshot, and a plain request on the TLS port gets nothing.
  TlsClient stream;
  ASSERT_TRUE(stream.Connect(port_, cert));
  ASSERT_TRUE(stream.Send("GET /events HTTP/1.1\r\n" + host + "\r\n"));
  std::string got;
  char buf[4096];
  while (got.find("\"calls\":[{\"n\":1}]") == std::string::npos) {
    const int n = SSL_read(stream.ssl, buf, sizeof buf);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(Request(port_, Get(port_, "/")).status, 0);
}

TEST_F(PanelServer, MalformedRequestsGetTheirStatus) {
  Start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\n" + host + "\r\n", 200},
      {"\r\nGET / HTTP/1.0\n" + host + "\n", 200},
      {"HEAD /panel.css HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 200},
      {"garbage\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET relative HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET http://127.0.0.1/ HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET / HTTP/2.0\r\n" + host + "\r\n", 505},
      {"GET / HTTX/1.1\r\n" + host + "\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + " folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "No colon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "Bad\x01: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + std::string("Bad\0: x\r\n\r\n", 11), 400},
      {"GET / HTTP/1.1\r\n" + host + "X: a\x7f\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405},
      {"DELETE /recordings/x.wav HTTP/1.1\r\n" + host + "\r\n", 405},
      {"OPTIONS /events HTTP/1.1\r\n" + host + "Origin: http://attacker.example\r\n\r\n", 405},
      {"GET / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", 413},
      {"GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"GET / HTTP/1.1\r\n" + host + "X: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 431},
      {"GET /nothing HTTP/1.1\r\n" + host + "\r\n", 404},
      {"GET /panel.js/ HTTP/1.1\r\n" + host + "\r\n", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    EXPECT_EQ(Request(port_, c.request).status, c.status);
  }
  // Seeded mutations of a good request (bytes replaced by ones that matter
  // to the parser): each gets one of the statuses above, and the server goes on.
  const std::string good = "GET /recordings/x.wav HTTP/1.1\r\n" + host + "Range: bytes=0-1\r\nOrigin: http://127.0.0.1:" +
                           std::to_string(port_) + "\r\nConnection: close\r\n";
  const std::string special = std::string(" :\r\n\t\0\x7f\x80%/.,-=", 14) + "bytesHOST";
  const unsigned seed = 20261226;
  std::srand(seed);
  for (int round = 0; round < 300; ++round) {
    std::string request = good;
    for (int k = 1 + std::rand() % 4; k > 0; --k)
      request[static_cast<std::size_t>(std::rand()) % request.size()] =
          special[static_cast<std::size_t>(std::rand()) % special.size()];
    const int status = Request(port_, request + "\r\n\r\n").status;  // a blank line whatever was replaced
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " + request);
    EXPECT_TRUE(status == 400 || status == 403 || status == 404 || status == 405 || status == 413 ||
                status == 501 || status == 505)
        << status;
  }
  EXPECT_EQ(Request(port_, Get(port_, "/")).status, 200);

  // Several requests on one connection, sent at once, are answered in turn.
  const int fd = Connect(port_);
  ASSERT_TRUE(SendAll(fd, "GET /panel.css HTTP/1.1\r\n" + host + "\r\nGET /nothing HTTP/1.1\r\n" + host +
                              "\r\nGET /panel.js HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
  const Response all = ReadAnswer(fd, true, true);
  close(fd);
  EXPECT_EQ(all.status, 200);
  const std::size_t css = all.body.find(kPanelCss), missing = all.body.find("HTTP/1.1 404 Not Found\r\n"),
                    js = all.body.rfind(kPanelJs);
  EXPECT_EQ(css, 0u);
  EXPECT_NE(missing, std::string::npos);
  EXPECT_TRUE(missing < js && js != std::string::npos && js + std::strlen(kPanelJs) == all.body.size());
}

TEST_F(PanelServer, OneByteRangeIsSentAndAListOfThemGetsTheWholeFile) {
  Start();
  const std::string data = Write("call.wav", 100000);
  panel_.Call("{}", "call.wav");
  const struct {
    std::string range;  // the Range header's value, or empty for none
    int status;
    std::size_t first, length;
    std::string contentRange;
  } cases[] = {
      {"", 200, 0, 100000, ""},
      {"bytes=0-3", 206, 0, 4, "bytes 0-3/100000"},
      {"bytes=99990-", 206, 99990, 10, "bytes 99990-99999/100000"},
      {"bytes=-10", 206, 99990, 10, "bytes 99990-99999/100000"},
      {"bytes=-200000", 206, 0, 100000, "bytes 0-99999/100000"},
      {"bytes=10-999999", 206, 10, 99990, "bytes 10-99999/100000"},
      {"bytes=99999-99999", 206, 99999, 1, "bytes 99999-99999/100000"},
      {"bytes=100000-", 416, 0, 0, "bytes */100000"},
      {"bytes=-0", 416, 0, 0, "bytes */100000"},
      // Not one well-formed range of bytes: the whole file, as if not asked.
      {"bytes=5-2", 200, 0, 100000, ""},
      {"bytes=x-2", 200, 0, 100000, ""},
      {"items=0-1", 200, 0, 100000, ""},
      {"bytes=0-1,4-5", 200, 0, 100000, ""},
      {"bytes=0-99999999999999999999", 200, 0, 100000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Response r =
        Request(port_, Get(port_, "/recordings/call.wav", c.range.empty() ? "" : "Range: " + c.range + "\r\n"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["content-range"], c.contentRange);
    if (c.status == 416) continue;
    EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", "audio/wav");
    EXPECT_EQ(r.headers["content-length"], std::to_string(c.length));
    EXPECT_TRUE(r.body == data.substr(c.first, c.length)) << r.body.size() << " bytes";
  }
  Response head = Request(port_, "HEAD /recordings/call.wav HTTP/1.1\r\nHost: 127.0.0.1:" +
                                           std::to_string(port_) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "100000");
  EXPECT_EQ(head.bodyBytes, 0u);
}

// Peak memory of this process, in kB, since the last ResetPeak.
long PeakKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST_F(PanelServer, ThousandsOfRangesCostNoMemory) {
  Start();
  constexpr std::size_t kFileBytes = 8 << 20;
  Write("long.wav", kFileBytes);
  panel_.Call("{}", "long.wav");
  std::string ranges = "bytes=0-";
  while (ranges.size() < 7900) ranges += ",0-";  // 2,600 times the whole file if each were sent
  ResetPeak();
  const long before = PeakKb();
  const Response wav = Request(port_, Get(port_, "/recordings/long.wav", "Range: " + ranges + "\r\n"), false);
  const Response js = Request(port_, Get(port_, "/panel.js", "Range: " + ranges + "\r\n"));
  const long grown = PeakKb() - before;
  EXPECT_EQ(wav.status, 200);
  EXPECT_EQ(wav.bodyBytes, kFileBytes);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, kPanelJs);
  // The file goes out in chunks: no copy of it, let alone 2,600.
  EXPECT_LT(grown, 4096) << "kB";
}

TEST_F(PanelServer, RecordingsAreServedOnlyWhileTheyAreTheFileRecorded) {
  Start();
  Write("kept.wav", 1000);
  Write("swapped.wav", 1000);
  Write("renamed.wav", 1000);
  Write("relinked.wav", 1000);
  Write("other.wav", 1000);
  Write("never-handed.wav", 1000);
  Write("secret.txt", 50);
  Write("kept.flac", 1000);
  Write("long.wav", 1000);
  Write("long-part2.wav", 1000);
  Write("long-part3.wav", 1000);
  Write("unhanded-part2.wav", 1000);
  ASSERT_EQ(symlink((dir_ + "/secret.txt").c_str(), (dir_ + "/link.wav").c_str()), 0);
  for (const char* name : {"kept.wav", "swapped.wav", "renamed.wav", "relinked.wav", "link.wav", "kept.flac"})
    panel_.Call("{}", name);
  panel_.Call("{}", "long.wav", {"long-part2.wav", "long-part3.wav"});
  panel_.Call("{}", "unhanded.wav");  // a part the call did not name
  // After the calls, the names are given to other files: a link to one, a
  // file moved over one, another name of a file.
  ASSERT_EQ(unlink((dir_ + "/swapped.wav").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/secret.txt").c_str(), (dir_ + "/swapped.wav").c_str()), 0);
  ASSERT_EQ(rename((dir_ + "/other.wav").c_str(), (dir_ + "/renamed.wav").c_str()), 0);
  ASSERT_EQ(unlink((dir_ + "/relinked.wav").c_str()), 0);
  ASSERT_EQ(link((dir_ + "/secret.txt").c_str(), (dir_ + "/relinked.wav").c_str()), 0);
  ASSERT_EQ(unlink((dir_ + "/long-part3.wav").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/secret.txt").c_str(), (dir_ + "/long-part3.wav").c_str()), 0);
  const struct {
    const char* target;
    int status;
    const char* type;
  } cases[] = {
      {"/recordings/kept.wav", 200, "audio/wav"},
      {"/recordings/kept.flac", 200, "audio/flac"},
      {"/recordings/long.wav", 200, "audio/wav"},
      {"/recordings/long-part2.wav", 200, "audio/wav"},
      {"/recordings/long-part3.wav", 404, ""},  // the part became a link
      {"/recordings/unhanded-part2.wav", 404, ""},
      {"/recordings/swapped.wav", 404, ""},
      {"/recordings/renamed.wav", 404, ""},
      {"/recordings/relinked.wav", 404, ""},
      {"/recordings/link.wav", 404, ""},
      {"/recordings/never-handed.wav", 404, ""},
      {"/recordings/secret.txt", 404, ""},
      {"/recordings/..%2Fsecret.txt", 404, ""},
      {"/recordings/../secret.txt", 404, ""},
      {"/recordings/%2Fetc%2Fpasswd", 404, ""},
      {"/recordings/", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = Request(port_, Get(port_, c.target));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body.substr(0, 4), "RIFF");
      EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", c.type);
    }
  }
}

// ---- The call history from the call log.

// 2026-12-25T10:00:00Z and the call log's calls from then on, a minute apart:
// call i (from 0) on device i % 2, channel i % 8, from 55501<i as two digits>,
// named "CALLER <i>" but for two names that are trouble in SQL and in CSV.
constexpr std::int64_t kFirstCallMs = 1798192800000;
constexpr int kLoggedCalls = 30;

pavrino::calllog::LoggedCall Logged(int i) {
  namespace calls = pavrino::calls;
  const std::string name = i == 7 ? "O'BRIEN; DROP TABLE calls;--" : i == 8 ? "SMITH, \"JO\"" : "CALLER " + std::to_string(i);
  const std::string number = "55501" + std::string(i < 10 ? "0" : "") + std::to_string(i);
  calls::CallInput in;
  in.start = 1000;
  in.end = 1000 + 16000 * 4;
  in.wallStartMs = kFirstCallMs + i * 60000;
  in.events.push_back({2000, {pavrino::tools::EventKind::Ring, 0, 0, 17, ""}});
  in.events.push_back({5000, {pavrino::tools::EventKind::CallerId, 0, 0, 0, "|T12251000|R" + number + "|N" + name}});
  if (i % 3 != 0) calls::AddVoice(&in, 30000, in.end);  // every third call missed
  pavrino::calllog::LoggedCall c;
  c.device = i % 2;
  c.channel = i % 8;
  c.devicePath = "/dev/sd" + std::string(1, static_cast<char>('b' + i % 2));
  c.record = calls::ModelCall(in);
  c.events = in.events;
  if (i == 3) c.recording = "earlier-run.wav";
  if (i == 4) c.recording = "link.wav";
  if (i == 5) c.recording = "earlier.flac";
  return c;
}

// The body of a chunked answer, or "" with *ok false when it is not whole.
std::string Dechunk(const std::string& raw, bool* ok) {
  std::string out;
  *ok = false;
  for (std::size_t at = 0;;) {
    const std::size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) return out;
    const std::size_t n = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (n == 0) {
      *ok = raw.compare(eol, 4, "\r\n\r\n") == 0 && eol + 4 == raw.size();
      return out;
    }
    if (eol + 2 + n + 2 > raw.size()) return out;
    out += raw.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
}

// The calls of a /calls answer: ids and starts, in the order sent.
struct Listed {
  long total = -1;
  std::vector<long> ids;
  std::vector<std::string> starts;
};
Listed ListedCalls(const std::string& json) {
  Listed l;
  std::smatch m;
  if (std::regex_search(json, m, std::regex("^\\{\"total\":(\\d+),"))) l.total = std::stol(m[1]);
  const std::regex call("\\{\"id\":(\\d+),.*?\"start\":\"([^\"]+)\"");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), call); it != std::sregex_iterator(); ++it) {
    l.ids.push_back(std::stol((*it)[1]));
    l.starts.push_back((*it)[2]);
  }
  return l;
}

class PanelCallLog : public PanelServer {
 protected:
  void SetUp() override {
    PanelServer::SetUp();
    db_ = dir_ + "/calls.sqlite";
    std::string why;
    log_ = pavrino::calllog::CallLog::Open(db_, {}, &why);
    ASSERT_TRUE(log_) << why;
    for (int i = 0; i < kLoggedCalls; ++i) {
      auto c = Logged(i);
      c.id = log_->Begin(c);
      c.status = pavrino::calllog::CallStatus::Ended;
      log_->End(c);
    }
    log_->Flush();
  }
  void TearDown() override {
    log_.reset();
    PanelServer::TearDown();
  }
  Listed Calls(const std::string& query) {
    const Response r = Request(port_, Get(port_, "/calls?" + query));
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", "application/json; charset=utf-8");
    return ListedCalls(r.body);
  }
  // The CSV of /calls.csv, checked to be whole.
  std::string Csv(const std::string& query) {
    const int fd = Connect(port_);
    EXPECT_TRUE(SendAll(fd, Get(port_, "/calls.csv?" + query)));
    const Response r = ReadAnswer(fd, true, true);
    close(fd);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", "text/csv; charset=utf-8");
    EXPECT_EQ(r.headers.count("transfer-encoding") ? r.headers.at("transfer-encoding") : "", "chunked");
    bool whole = false;
    const std::string csv = Dechunk(r.body, &whole);
    EXPECT_TRUE(whole) << query;
    return csv;
  }
  std::string db_;
  std::unique_ptr<pavrino::calllog::CallLog> log_;
};

TEST_F(PanelCallLog, PagesAndFiltersComeFromTheDatabaseNewestFirst) {
  panel_.SetCallLog(db_);
  Start();
  // Paging: every call once, newest first, in pages of 7.
  std::vector<long> seen;
  for (int offset = 0; offset < kLoggedCalls; offset += 7) {
    const Listed page = Calls("offset=" + std::to_string(offset) + "&limit=7");
    EXPECT_EQ(page.total, kLoggedCalls);
    EXPECT_EQ(page.ids.size(), static_cast<std::size_t>(std::min(7, kLoggedCalls - offset)));
    seen.insert(seen.end(), page.ids.begin(), page.ids.end());
  }
  std::vector<long> newestFirst;
  for (long id = kLoggedCalls; id >= 1; --id) newestFirst.push_back(id);
  EXPECT_EQ(seen, newestFirst);
  const Listed first = Calls("");  // 25 a page unless asked
  EXPECT_EQ(first.ids.size(), 25u);
  EXPECT_EQ(first.starts.front(), "2026-12-25T10:29:00.000Z");
  EXPECT_EQ(Calls("offset=30").ids.size(), 0u);

  // Filters as pavrino-calls reads them; the calls each finds follow from how they were made.
  const struct {
    std::string query;
    long total;
  } cases[] = {
      {"number=55501", 30},
      {"number=555012", 10},                    // 20 to 29
      {"name=o%27brien", 1},                    // any case
      {"name=smith%2C+%22jo%22", 1},
      {"line=1%3A3", 4},                        // 3, 11, 19, 27
      {"line=11", 4},
      {"since=2026-12-25T10%3A10%3A00Z&until=2026-12-25T10%3A20%3A00Z", 10},
      {"number=555011&line=1:3", 2},            // 11 and 19
      {"outcome=missed", 10},
      {"direction=incoming&number=&name=", 30},  // empty fields of the form
      // Text that would change a query made of it finds nothing and harms nothing.
      {"number=%27+OR+1%3D1+--", 0},
      {"name=%25", 0},
      {"name=_", 0},
      {"line=0+OR+1%3D1", 0},
      {"number=5550107%27%3B+DROP+TABLE+calls%3B--", 0},
      {"name=%22%29+UNION+SELECT+*+FROM+sqlite_master--", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Calls(c.query + "&limit=200").total, c.total);
  }
  EXPECT_EQ(Calls("").total, kLoggedCalls);

  // What is refused: bad values, unknown parameters, another site's page.
  const struct {
    std::string target, headers;
    int status;
  } refused[] = {
      {"/calls?limit=0", "", 400},
      {"/calls?limit=201", "", 400},
      {"/calls?offset=-1", "", 400},
      {"/calls?since=yesterday", "", 400},
      {"/calls?line=64", "", 400},
      {"/calls?direction=sideways", "", 400},
      {"/calls?sort=id", "", 400},
      {"/calls?number=1&number=2", "", 400},
      {"/calls?number=%zz", "", 400},
      {"/calls.csv?limit=5", "", 400},
      {"/calls", "Origin: http://attacker.example\r\n", 403},
      {"/calls.csv", "Origin: http://attacker.example\r\n", 403},
      {"/calls.csv", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"/calls", "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n", 200},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.target + " " + c.headers);
    EXPECT_EQ(Request(port_, Get(port_, c.target, c.headers)).status, c.status);
  }
  const Response foreignHost = Request(port_, "GET /calls HTTP/1.1\r\nHost: attacker.example:" +
                                                  std::to_string(port_) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(foreignHost.status, 403);

  // The monitor's writer goes on while the panel reads; a call shows once it is over.
  auto c = Logged(kLoggedCalls);
  c.id = log_->Begin(c);
  log_->Flush();
  EXPECT_EQ(Calls("limit=1").total, kLoggedCalls);
  c.status = pavrino::calllog::CallStatus::Ended;
  log_->End(c);
  log_->Flush();
  const Listed after = Calls("limit=1");
  EXPECT_EQ(after.total, kLoggedCalls + 1);
  EXPECT_EQ(after.ids, std::vector<long>{kLoggedCalls + 1});
}

// A call that has ended but is held back from the log (another writer holds
// it): the page is told so, and asks again, until the call is in.
TEST_F(PanelCallLog, APageIsToldWhileAnEndedCallIsNotInTheLogYet) {
  panel_.SetCallLog(db_, [this] { return log_->EndsWaiting(); });
  Start();
  const auto body = [&] { return Request(port_, Get(port_, "/calls?limit=1")).body; };
  EXPECT_EQ(body().find("writing"), std::string::npos);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto c = Logged(kLoggedCalls);
  c.status = pavrino::calllog::CallStatus::Ended;
  c.id = log_->Begin(c);
  log_->End(c);
  log_->Flush();  // tried, and held back
  const std::string held = body();
  EXPECT_EQ(ListedCalls(held).total, kLoggedCalls);
  EXPECT_EQ(held.substr(held.size() - 17), "],\"writing\":true}") << held;

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  for (int i = 0; i < 100 && log_->EndsWaiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string in = body();
  EXPECT_EQ(ListedCalls(in).total, kLoggedCalls + 1);
  EXPECT_EQ(in.find("writing"), std::string::npos) << in;
}

TEST_F(PanelCallLog, TheCsvIsPavrinoCallsExportOfTheSameSearch) {
  panel_.SetCallLog(db_);
  Start();
  for (const auto& [query, args] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {"number=555012&line=", "--number 555012"},
           {"name=o%27brien", "--name \"o'brien\""},
           {"since=2026-12-25T10%3A10%3A00Z&until=2026-12-25T10%3A20%3A00Z&line=1%3A3",
            "--since 2026-12-25T10:10:00Z --until 2026-12-25T10:20:00Z --line 1:3"},
           {"number=%27+OR+1%3D1+--", "--number \"' OR 1=1 --\""}}) {
    SCOPED_TRACE(query);
    const std::string csv = Csv(query);
    const std::string out = dir_ + "/cli.csv";
    ASSERT_EQ(std::system((std::string(PAVRINO_CALLS) + " --db '" + db_ + "' export --csv " + args + " >'" + out + "'")
                              .c_str()),
              0);
    std::ifstream in(out, std::ios::binary);
    const std::string cli((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(csv, cli);
  }
  // Python's csv module reads it back: every call, the awkward names whole.
  std::ofstream(dir_ + "/all.csv", std::ios::binary) << Csv("");
  std::ofstream(dir_ + "/check.py") << "import csv, sys\n"
                                       "rows = list(csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8')))\n"
                                       "assert len(rows) == 30, len(rows)\n"
                                       "assert rows[7]['name'] == \"O'BRIEN; DROP TABLE calls;--\", rows[7]\n"
                                       "assert rows[8]['name'] == 'SMITH, \"JO\"', rows[8]\n"
                                       "assert rows[0]['start'] == '2026-12-25T10:00:00.000Z', rows[0]\n"
                                       "assert [r['outcome'] for r in rows[:3]] == ['missed', 'answered', 'answered']\n";
  EXPECT_EQ(std::system(("python3 '" + dir_ + "/check.py' '" + dir_ + "/all.csv'").c_str()), 0);
  // HEAD: the head alone; HTTP/1.0: no chunks, the body ends with the connection.
  const Response head = Request(port_, "HEAD /calls.csv HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                           "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.bodyBytes, 0u);
  const int fd = Connect(port_);
  ASSERT_TRUE(SendAll(fd, "GET /calls.csv?number=555012 HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\n\r\n"));
  const Response old = ReadAnswer(fd, true, true);
  close(fd);
  EXPECT_EQ(old.headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(std::count(old.body.begin(), old.body.end(), '\n'), 11);
}

TEST_F(PanelCallLog, RecordingsOfEarlierRunsArePlayedByTheNameTheLogGives) {
  Write("earlier-run.wav", 500);
  Write("not-logged.wav", 500);
  Write("secret.txt", 50);
  ASSERT_EQ(symlink((dir_ + "/secret.txt").c_str(), (dir_ + "/link.wav").c_str()), 0);
  Start();
  // Without the call log: no history route, and the snapshot says so.
  EXPECT_EQ(Request(port_, Get(port_, "/calls")).status, 404);
  EXPECT_EQ(Request(port_, Get(port_, "/recordings/earlier-run.wav")).status, 404);
  panel_.SetCallLog(db_);
  EXPECT_EQ(Request(port_, Get(port_, "/recordings/earlier-run.wav")).status, 200);
  EXPECT_EQ(Request(port_, Get(port_, "/recordings/not-logged.wav")).status, 404);
  EXPECT_EQ(Request(port_, Get(port_, "/recordings/link.wav")).status, 404);  // named, but a link
  // A FLAC recording, and the further parts of a long WAV recording, of
  // which the call log names the first file.
  Write("earlier.flac", 500);
  Write("earlier-run-part2.wav", 500);
  Write("earlier-run-part3.wav", 500);
  Write("not-logged-part2.wav", 500);
  Write("earlier-run-part02.wav", 500);
  ASSERT_EQ(symlink((dir_ + "/secret.txt").c_str(), (dir_ + "/earlier-run-part4.wav").c_str()), 0);
  Write("earlier-run-part5.wav", 500);  // after a link: no part
  const struct {
    const char* name;
    int status;
  } cases[] = {
      {"earlier.flac", 200},        {"earlier-run-part2.wav", 200}, {"earlier-run-part3.wav", 200},
      {"earlier-run-part4.wav", 404}, {"not-logged-part2.wav", 404}, {"earlier-run-part02.wav", 404},
      {"earlier-run-part1.wav", 404}, {"earlier-run-part.wav", 404}, {"-part2.wav", 404},
      {"earlier.FLAC", 404},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Request(port_, Get(port_, std::string("/recordings/") + c.name)).status, c.status) << c.name;
  // The history lists the parts that follow the first file (up to the link).
  const Response calls = Request(port_, Get(port_, "/calls?limit=200"));
  EXPECT_NE(calls.body.find("\"recording\":\"earlier-run.wav\",\"recording_parts\":[\"earlier-run-part2.wav\","
                            "\"earlier-run-part3.wav\"]}"),
            std::string::npos)
      << calls.body;
  EXPECT_EQ(calls.body.find("recording_parts"), calls.body.rfind("recording_parts")) << calls.body;
  // A call log that cannot be read is named, not served.
  panel_.SetCallLog(dir_ + "/missing.sqlite");
  const Response missing = Request(port_, Get(port_, "/calls"));
  EXPECT_EQ(missing.status, 503);
  EXPECT_NE(missing.body.find("missing.sqlite"), std::string::npos) << missing.body;
}

// Reads the stream until `marker` has come, with messages split out: each
// "event: <name>\ndata: <json>" without the blank line.
std::vector<std::string> ReadStreamUntil(int fd, const std::string& marker) {
  std::string got;
  char buf[65536];
  // Heartbeats keep a stream alive: the wait is bounded as a whole.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(kReceiveTimeoutSeconds);
  while (got.find(marker) == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  // The answer's head comes only on a stream's first read; a later read may
  // start with a message (a fresh snapshot, when all before it was dropped).
  std::vector<std::string> messages;
  const std::size_t head = got.find("\r\n\r\n");
  for (std::size_t at = head == std::string::npos ? 0 : head + 4; at < got.size();) {
    const std::size_t end = got.find("\n\n", at);
    messages.push_back(got.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return messages;
}

TEST_F(PanelServer, AStreamTooFarBehindGetsAFreshSnapshot) {
  Start();
  const int stream = Connect(port_, 4096);
  ASSERT_TRUE(SendAll(stream, Get(port_, "/events")));
  ASSERT_EQ(ReadStreamUntil(stream, "\"calls\":[]}\n\n").size(), 2u);  // "retry" and the snapshot

  // Line 0 changes once; then far more messages than a page may lag behind
  // come while this page reads nothing.
  panel_.Line(0, "{\"line\":0,\"state\":\"line 0 final\"}");
  const std::string filler(1000, 'x');
  for (int i = 0; i < 12000; ++i) panel_.Line(1, "{\"line\":1,\"n\":" + std::to_string(i) + ",\"f\":\"" + filler + "\"}");
  panel_.Event("{\"end\":true}");
  const std::vector<std::string> messages = ReadStreamUntil(stream, "{\"end\":true}");
  close(stream);

  // The line's last state still reaches the page: in a new snapshot, since
  // the message itself was dropped from the queue.
  bool snapshotAgain = false, line0 = false;
  for (const std::string& m : messages) {
    if (m.rfind("event: snapshot\n", 0) == 0) snapshotAgain = true;
    if (m.find("line 0 final") != std::string::npos) line0 = true;
  }
  EXPECT_TRUE(snapshotAgain) << messages.size() << " messages";
  EXPECT_TRUE(line0);
  EXPECT_NE(messages.back().find("{\"end\":true}"), std::string::npos);
}

// 1,000 idle or slow connections, and 70 streams that are never read, from
// another process, under the default limit of 1,024 descriptors: the page is
// still served, a new stream still gets its snapshot, the descriptors kept
// for recordings and devices stay free, and the stop waits for none of them.
// Pages that join one after another share snapshots; whatever changed since
// the one a page got still reaches it.
TEST_F(PanelServer, APageThatJoinsLaterGetsEveryChangeSinceItsSnapshot) {
  Start();
  panel_.Line(2, "{\"line\":2,\"v\":0}");
  const int first = Connect(port_);
  ASSERT_TRUE(SendAll(first, Get(port_, "/events")));
  ASSERT_EQ(ReadStreamUntil(first, "\"calls\":[]}\n\n").size(), 2u);
  for (int v = 1; v <= 10; ++v) panel_.Line(2, "{\"line\":2,\"v\":" + std::to_string(v) + "}");
  const int second = Connect(port_);
  ASSERT_TRUE(SendAll(second, Get(port_, "/events")));
  const std::vector<std::string> messages = ReadStreamUntil(second, "{\"line\":2,\"v\":10}");
  close(first);
  close(second);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[1].rfind("event: snapshot\n", 0), 0u);
  EXPECT_NE(messages.back().find("{\"line\":2,\"v\":10}"), std::string::npos);
}

// Another process that holds 1,000 idle or slow connections and 70 streams
// (more than may be open at once) it never reads on a port it is told later;
// Release() ends it.
class Crowd {
 public:
  Crowd() {
    if (pipe(ports_) != 0 || pipe(ready_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) Run();
    close(ports_[0]);
    close(ready_[1]);
  }
  ~Crowd() { Release(); }
  // Connects them all to `port`; true once they are.
  bool Gather(int port) {
    char ok = 0;
    return write(ports_[1], &port, sizeof port) == static_cast<ssize_t>(sizeof port) && read(ready_[0], &ok, 1) == 1;
  }
  // 0 when the crowd did all it was to do.
  int Release() {
    if (pid_ <= 0) return -1;
    close(ports_[1]);
    close(ready_[0]);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }

 private:
  [[noreturn]] void Run() {
    close(ports_[1]);
    close(ready_[0]);
    int port = 0;
    if (read(ports_[0], &port, sizeof port) != sizeof port) _exit(1);
    std::vector<int> held;
    for (int i = 0; i < 1000; ++i) {
      const int fd = Connect(port);
      if (fd < 0) _exit(2);
      const std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port);
      if (i % 3 == 1) SendAll(fd, partial.substr(0, static_cast<std::size_t>(i) % partial.size()));
      held.push_back(fd);
    }
    for (int i = 0; i < 70; ++i) {
      const int fd = Connect(port);
      if (fd < 0) _exit(3);
      SendAll(fd, Get(port, "/events"));
      held.push_back(fd);
    }
    const char ok = 1;
    if (write(ready_[1], &ok, 1) != 1) _exit(4);
    // Slow: every held connection gets one byte more each 100 ms until released.
    for (pollfd done{ports_[0], POLLIN, 0}; poll(&done, 1, 100) == 0;)
      for (int fd : held) send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    _exit(0);
  }
  int ports_[2] = {-1, -1}, ready_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST_F(PanelServer, AThousandIdleOrSlowConnectionsLeaveThePageAndTheRecordings) {
  Crowd crowd;
  // The panel in a process of its own under the limit a default system
  // gives, which it cannot raise: it keeps its share of descriptors below it.
  // Told 'c', it opens a recording and its sidecar for each of 64 lines and
  // the devices, and says how many of them failed; at the end of its orders
  // it stops.
  int orders[2], answers[2];
  ASSERT_EQ(pipe(orders), 0);
  ASSERT_EQ(pipe(answers), 0);
  const pid_t server = fork();
  if (server == 0) {
    close(orders[1]);
    close(answers[0]);
    rlimit limit{1024, 1024};
    Panel panel;
    std::string why;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || !panel.Start("127.0.0.1", 0, dir_, &why)) _exit(1);
    const int port = panel.port();
    if (write(answers[1], &port, sizeof port) != sizeof port) _exit(2);
    for (char order; read(orders[0], &order, 1) == 1;) {
      std::vector<int> files;
      for (int i = 0; i < 2 * 64 + 8; ++i) files.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
      const char failed = static_cast<char>(std::count(files.begin(), files.end(), -1));
      for (int fd : files)
        if (fd >= 0) close(fd);
      if (write(answers[1], &failed, 1) != 1) _exit(3);
    }
    panel.Stop();  // while the crowd is still there
    _exit(0);
  }
  close(orders[0]);
  close(answers[1]);
  int port = 0;
  ASSERT_EQ(read(answers[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ASSERT_TRUE(crowd.Gather(port));

  const Response page = Request(port, Get(port, "/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kPanelHtml);
  char failed = -1;
  ASSERT_EQ(write(orders[1], "c", 1), 1);
  ASSERT_EQ(read(answers[0], &failed, 1), 1);
  EXPECT_EQ(failed, 0) << "descriptors that could not be opened";
  // A stream of its own still comes in with its snapshot.
  const int stream = Connect(port);
  ASSERT_TRUE(SendAll(stream, Get(port, "/events")));
  const std::vector<std::string> messages = ReadStreamUntil(stream, "\"calls\":[]}\n\n");
  close(stream);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].rfind("event: snapshot\n", 0), 0u);

  // The stop does not wait for any of them.
  close(orders[1]);
  int status = 0;
  ASSERT_EQ(waitpid(server, &status, 0), server);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(answers[0]);
  EXPECT_EQ(crowd.Release(), 0);
}

#if defined(PAVRINO_EMU) && defined(PAVRINO_MONITOR)
// The monitor itself under the default limit of 1,024 descriptors, on an
// emulated device with a call on each of its eight lines, while the crowd
// holds its connections to the panel: the page is served, every call is
// recorded, and SIGTERM stops the monitor with the crowd still there.
TEST(PanelOnMonitor, ACrowdOfConnectionsLeavesThePageAndEveryRecording) {
  using namespace pavrino::testmount;
  Emulator device("* 1.5 dtmf 5551234 70ms/70ms amp=40\n* 0 silence 4s\n", {"--realtime"});
  MOUNT_OR_SKIP(device);
  const std::string rec = device.dir() + "/rec", log = device.dir() + "/monitor.log";
  ASSERT_EQ(mkdir(rec.c_str(), 0755), 0);
  Crowd crowd;
  // The limit a default system gives, which the monitor cannot raise.
  const pid_t monitor = Spawn({"/bin/sh", "-c", "ulimit -n 1024 2>/dev/null; exec \"$0\" \"$@\"", PAVRINO_MONITOR, "--serve", "0",
                               "--record", rec, "--call-gap", "1", device.Device(0)}, log);
  int port = 0;
  for (int waited = 0; waited < 10000 && port == 0; waited += 20) {
    const std::string text = ReadFile(log);
    const std::size_t at = text.find("panel: http://127.0.0.1:");
    if (at != std::string::npos && text.find("/\n", at) != std::string::npos) port = std::atoi(text.c_str() + at + 24);
    else SleepMs(20);
  }
  ASSERT_NE(port, 0) << ReadFile(log);
  ASSERT_TRUE(crowd.Gather(port)) << "the crowd ended with " << crowd.Release();
  const Response page = Request(port, Get(port, "/"));
  EXPECT_EQ(page.status, 200);
  auto calls = [&] {
    const std::string text = ReadFile(log);
    int n = 0;
    for (std::size_t at = text.find("  CALL "); at != std::string::npos; at = text.find("  CALL ", at + 1)) ++n;
    return n;
  };
  for (int waited = 0; waited < 20000 && calls() < 8; waited += 50) SleepMs(50);
  kill(monitor, SIGTERM);
  const int status = WaitFor(monitor, 10000);
  if (status < 0) kill(monitor, SIGKILL);
  EXPECT_EQ(crowd.Release(), 0);
  const std::string out = ReadFile(log);
  ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(out.find("Too many open files"), std::string::npos) << out;
  // A WAV file and its sidecar for the call on each line.
  for (int channel = 0; channel < 8; ++channel) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    const std::string summary = "dev0 ch " + std::to_string(channel) + "  CALL";
    const std::size_t at = out.find(summary);
    ASSERT_NE(at, std::string::npos) << out;
    const std::size_t named = out.find("recording dev0-ch" + std::to_string(channel) + "-", at);
    ASSERT_NE(named, std::string::npos) << out;
    const std::string wav = out.substr(named + 10, out.find('\n', named) - named - 10);
    struct stat st {};
    EXPECT_EQ(stat((rec + "/" + wav).c_str(), &st), 0) << wav;
    EXPECT_GT(st.st_size, 44) << wav;
    const std::string sidecar = wav.substr(0, wav.size() - 4) + ".json";
    EXPECT_NE(ReadFile(rec + "/" + sidecar).find("\"digits\":\"5551234\""), std::string::npos) << sidecar;
  }
  std::system(("rm -rf '" + rec + "' '" + log + "'").c_str());
}
#endif

TEST(PanelAddress, LoopbackIsDecidedOnTheResolvedAddress) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"localhost", true},
      {"127.1", true},        // inet_aton's short form of 127.0.0.1
      {"0x7f000001", true},
      {"2130706433", true},   // 127.0.0.1 as one number
      {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},
      {"0", false},           // 0.0.0.0: every address
      {"::", false},
      {"192.0.2.1", false},
      {"::ffff:192.0.2.1", false},
      {"128.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::string why;
    EXPECT_EQ(ResolvesToLoopbackOnly(c.host, &why), c.loopback) << why;
    if (!c.loopback) {
      EXPECT_FALSE(why.empty());
    }
  }
}

// A panel on every address answers to any IP address of the machine, never
// to a name of someone else's.
TEST(PanelAddress, OnEveryAddressItAnswersToAddressesNotToNames) {
  Panel panel;
  std::string why;
  ASSERT_FALSE(panel.Start("0.0.0.0", 0, "", &why));  // not without being allowed
  EXPECT_NE(why.find("--serve-any-address"), std::string::npos) << why;
  ASSERT_FALSE(panel.Start("0.0.0.0", 0, "", true, &why));  // nor without a login
  EXPECT_NE(why.find("a login"), std::string::npos) << why;
  panel.RequireLogin(QuickHash("pw"));
  ASSERT_TRUE(panel.Start("0.0.0.0", 0, "", true, &why)) << why;
  const std::string p = std::to_string(panel.port());
  for (const auto& [host, status] : std::vector<std::pair<std::string, int>>{
           {"127.0.0.1:" + p, 200}, {"localhost:" + p, 200}, {"192.0.2.7:" + p, 200}, {"[::1]:" + p, 200},
           {"0.0.0.0:" + p, 200}, {"panel.attacker.example:" + p, 403}}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Request(panel.port(), "GET /login HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n").status, status);
  }
  panel.Stop();
}

}  // namespace
