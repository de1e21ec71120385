// The panel's server: one thread waits in poll() on every connection, so a
// stream costs a socket and a position in the message queue, not a thread,
// and no client can hold up another. Bounds: connections at once (the
// oldest without a request gives way to a new one), streams at once (an old
// one gives way to a new one), the size and the time of a request head, and
// a stalled answer's life. Files are
// sent in chunks straight from the descriptor; nothing is built whole in
// memory. Requests carry no body: GET and HEAD only.
#include "Panel.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "PanelPage.h"
#include "pavrino/PavrinoDevice.h"

namespace pavrino::monitor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kKeptEvents = 500;   // the event log a new page starts with
constexpr std::size_t kKeptCalls = 1000;   // the call history a new page starts with
constexpr std::size_t kQueued = 4096;      // messages a slow page may lag behind before it gets a new snapshot
constexpr std::uint64_t kSnapshotReuse = 64;  // messages after which a snapshot is built anew for the next page
static_assert(kSnapshotReuse < kQueued, "the messages after a snapshot must still be queued");
constexpr int kLines = PAVRINO_MAX_DEVICES * PAVRINO_CHANNELS;  // device index x 8 + channel

constexpr std::size_t kMaxConnections = 256;  // open at once
constexpr std::size_t kMaxStreams = 64;       // of them /events streams
constexpr std::size_t kHeadBytes = 8192;      // a request line and its headers
constexpr auto kHeadTime = std::chrono::seconds(10);    // from the first byte to the end of a request head
constexpr auto kIdleTime = std::chrono::seconds(5);     // a kept connection's wait for its next request
constexpr auto kStallTime = std::chrono::seconds(30);   // an answer the client takes nothing of is dropped
constexpr auto kHeartbeat = std::chrono::seconds(15);   // a comment on a quiet stream finds a closed page
constexpr auto kLingerTime = std::chrono::seconds(2);   // reading what comes after a last answer
constexpr std::size_t kLingerBytes = 65536;   // ... and at most this much
constexpr std::size_t kStreamBatch = 16384;   // bytes of queued messages copied for one stream at a time
constexpr std::size_t kFileChunk = 65536;     // bytes of a file read for one send
constexpr int kStreamSendBuffer = 65536;      // the kernel's share of a stream that is not read
constexpr int kListenBacklog = 4096;  // the kernel holds a burst of connections until they are taken
// Descriptors left to the rest of the monitor: a WAV file and its sidecar on
// each of 64 lines, the devices and what the libraries open.
constexpr long kReservedDescriptors = 2 * kLines + PAVRINO_MAX_DEVICES + 40;
constexpr rlim_t kWantedDescriptors = 65536;  // the soft limit asked for at start

struct Message {
  std::uint64_t seq;
  std::string text;  // "event: <name>\ndata: <json>\n\n"
};

std::string Sse(const char* name, const std::string& json) { return std::string("event: ") + name + "\ndata: " + json + "\n\n"; }

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool IsLoopbackAddress(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a->sa_family == AF_INET6) {
    const in6_addr& in = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&in)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in) && in.s6_addr[12] == 127;
  }
  return false;
}

bool IsWildcardAddress(const sockaddr* a) {
  if (a->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr == htonl(INADDR_ANY);
  if (a->sa_family == AF_INET6) {
    const in6_addr& in = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&in);
  }
  return false;
}

bool IsIpLiteral(const std::string& host) {
  in6_addr six{};
  in_addr four{};
  return inet_pton(AF_INET, host.c_str(), &four) == 1 || inet_pton(AF_INET6, host.c_str(), &six) == 1;
}

long OpenDescriptors() {
  long n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
    return n - 3;  // ".", ".." and the folder's own descriptor
  }
  return 64;
}

// A request head, parsed: the method, the target, the version and the
// headers by lower-case name.
struct Request {
  std::string method, target, version;
  std::map<std::string, std::string> headers;
  const std::string* Header(const char* name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// 0, or the status of a malformed head (400, 505).
int ParseHead(const std::string& head, Request* r) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  if (lines.empty()) return 400;
  const std::string& first = lines[0];
  const std::size_t s1 = first.find(' '), s2 = s1 == std::string::npos ? s1 : first.find(' ', s1 + 1);
  if (s1 == std::string::npos || s2 == std::string::npos || first.find(' ', s2 + 1) != std::string::npos) return 400;
  r->method = first.substr(0, s1);
  r->target = first.substr(s1 + 1, s2 - s1 - 1);
  r->version = first.substr(s2 + 1);
  if (r->method.empty() || !std::all_of(r->method.begin(), r->method.end(), [](char c) { return IsTokenChar(c); }))
    return 400;
  if (r->target.empty() || r->target[0] != '/') return 400;
  for (unsigned char c : r->target)
    if (c <= ' ' || c >= 0x7F) return 400;
  if (r->version != "HTTP/1.1" && r->version != "HTTP/1.0") return r->version.rfind("HTTP/", 0) == 0 ? 505 : 400;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const std::size_t colon = l.find(':');
    if (colon == 0 || colon == std::string::npos) return 400;  // also a folded line (it starts with a space)
    for (std::size_t k = 0; k < colon; ++k)
      if (!IsTokenChar(static_cast<unsigned char>(l[k]))) return 400;
    std::size_t a = colon + 1, b = l.size();
    while (a < b && (l[a] == ' ' || l[a] == '\t')) ++a;
    while (b > a && (l[b - 1] == ' ' || l[b - 1] == '\t')) --b;
    for (std::size_t k = a; k < b; ++k) {
      const unsigned char c = static_cast<unsigned char>(l[k]);
      if ((c < ' ' && c != '\t') || c == 0x7F) return 400;
    }
    const std::string name = Lower(l.substr(0, colon)), value = l.substr(a, b - a);
    auto [it, added] = r->headers.emplace(name, value);
    if (!added) {
      if (name == "host" || name == "content-length" || name == "origin" || name == "range") return 400;
      it->second += ", " + value;
    }
  }
  return 0;
}

// A Range header against a file of `size` bytes. One range is answered as
// asked; a list of several is answered with the whole file once, which a
// server may always do, so that no request multiplies the bytes sent.
enum class Range { Whole, Part, Unsatisfiable };

Range ParseRange(const std::string& value, std::uint64_t size, std::uint64_t* first, std::uint64_t* last) {
  if (value.rfind("bytes=", 0) != 0 || value.find(',') != std::string::npos) return Range::Whole;
  const std::string spec = value.substr(6);
  const std::size_t dash = spec.find('-');
  if (dash == std::string::npos) return Range::Whole;
  auto number = [](const std::string& t, std::uint64_t* v) {
    if (t.empty() || t.size() > 18) return false;
    *v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      *v = *v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  std::uint64_t x = 0, y = 0;
  if (a.empty()) {  // the last y bytes
    if (!number(b, &y)) return Range::Whole;
    if (y == 0 || size == 0) return Range::Unsatisfiable;
    *first = y >= size ? 0 : size - y;
    *last = size - 1;
    return Range::Part;
  }
  if (!number(a, &x)) return Range::Whole;
  if (b.empty()) {
    y = UINT64_MAX;
  } else if (!number(b, &y) || y < x) {
    return Range::Whole;  // a malformed range is ignored
  }
  if (x >= size) return Range::Unsatisfiable;
  *first = x;
  *last = std::min(y, size - 1);
  return Range::Part;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
  }
  return "Error";
}

// One client connection and what it is doing: reading a request head,
// answering it (headers, then a page or a file), or streaming events.
struct Connection {
  enum class Phase { Head, Answer, Stream, Linger };
  int fd = -1;
  std::uint64_t order = 0;  // accept order
  Phase phase = Phase::Head;
  Clock::time_point deadline;  // Head: the head's end; Answer and Stream: the next progress; Linger: the close
  std::string in;              // received, not yet handled
  bool closeAfter = false;     // once the answer is out
  bool peerDone = false;       // the client has shut its side
  bool doomed = false;         // a stream making room for a newer one: closed in this round
  std::size_t lingered = 0;    // bytes dropped after the answer
  // What is left to send, in this order.
  std::string out;
  std::size_t outAt = 0;
  std::shared_ptr<const std::string> shared;  // a snapshot several streams send
  std::size_t sharedAt = 0;
  const char* body = nullptr;  // a page built into the binary
  std::size_t bodyLength = 0, bodyAt = 0;
  int file = -1;  // a recording from fileAt up to fileEnd
  std::uint64_t fileAt = 0, fileEnd = 0;
  // Stream only: the last message sent, and when anything was last sent.
  std::uint64_t sent = 0;
  Clock::time_point lastSent;

  bool Pending() const {
    return outAt < out.size() || (shared && sharedAt < shared->size()) || bodyAt < bodyLength || fileAt < fileEnd;
  }
};

}  // namespace

bool ResolvesToLoopbackOnly(const std::string& host, std::string* error) {
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (error) *error = std::string("unknown address: ") + gai_strerror(rc);
    return false;
  }
  bool loopback = found != nullptr;
  for (const addrinfo* a = found; a; a = a->ai_next) loopback = loopback && IsLoopbackAddress(a->ai_addr);
  freeaddrinfo(found);
  if (!loopback && error) *error = host + " is not a loopback address";
  return loopback;
}

struct Panel::State {
  std::thread thread;
  int port = 0;
  int listenFd = -1, wakeFd = -1, recordDirFd = -1;
  std::size_t maxConnections = kMaxConnections;

  // The names the panel answers to in Host and Origin: the address it is
  // bound to, the name it was given, "localhost" when it listens on the
  // loopback, and any IP address when it listens on all of them.
  std::string boundHost, givenHost;
  bool loopback = false, wildcard = false;

  std::atomic<bool> stopping{false};
  std::atomic<bool> woken{false};

  std::mutex mutex;  // everything below
  std::uint64_t seq = 0;
  std::deque<Message> queue;
  std::string setup = "{}";
  std::string lines[kLines];
  std::deque<std::string> events, calls;
  struct FileId {
    dev_t dev;
    ino_t ino;
  };
  std::map<std::string, FileId> recordings;
  std::shared_ptr<const std::string> snapshot;  // built for `snapshotSeq`, shared by every stream that needs it
  std::uint64_t snapshotSeq = 0;

  // The server thread's own.
  std::list<Connection> connections;
  std::size_t streams = 0;
  std::uint64_t accepted = 0;
  std::vector<char> chunk = std::vector<char>(kFileChunk);

  ~State() {
    for (int fd : {listenFd, wakeFd, recordDirFd})
      if (fd >= 0) close(fd);
  }

  void Wake() {
    if (wakeFd >= 0 && !woken.exchange(true)) {
      const std::uint64_t one = 1;
      if (write(wakeFd, &one, sizeof one) < 0) woken = false;
    }
  }

  void Push(const char* name, const std::string& json) {
    queue.push_back({++seq, Sse(name, json)});
    while (queue.size() > kQueued) queue.pop_front();
    Wake();
  }

  std::string Snapshot() const {
    std::string o = "{\"setup\":" + setup + ",\"lines\":[";
    bool first = true;
    for (const std::string& l : lines) {
      if (l.empty()) continue;
      o += (first ? "" : ",") + l;
      first = false;
    }
    o += "],\"events\":[";
    for (std::size_t i = 0; i < events.size(); ++i) o += (i ? "," : "") + events[i];
    o += "],\"calls\":[";
    for (std::size_t i = 0; i < calls.size(); ++i) o += (i ? "," : "") + calls[i];
    return o + "]}";
  }

  // The snapshot for a stream that starts (over) at *sent: the last one built
  // while it is at most kSnapshotReuse messages old, so that many pages share
  // one copy, and the messages since follow it from the queue.
  std::shared_ptr<const std::string> SharedSnapshot(std::uint64_t* sent) {  // under `mutex`
    if (!snapshot || snapshotSeq + kSnapshotReuse < seq) {
      snapshot = std::make_shared<const std::string>(Sse("snapshot", Snapshot()));
      snapshotSeq = seq;
    }
    *sent = snapshotSeq;
    return snapshot;
  }

  // "host[:port]" as a client names this panel.
  bool IsOwnHost(const std::string& hostPort) const {
    std::string host = Lower(hostPort), portText;
    if (!host.empty() && host[0] == '[') {
      const std::size_t close = host.find(']');
      if (close == std::string::npos) return false;
      portText = host.substr(close + 1);
      host = host.substr(1, close - 1);
      if (host.find(':') == std::string::npos) return false;  // brackets hold an IPv6 address only
    } else {
      const std::size_t colon = host.find(':');
      if (colon != std::string::npos) {
        portText = host.substr(colon);
        host = host.substr(0, colon);
      }
      if (host.find(':') != std::string::npos) return false;
    }
    if (portText.empty()) {
      if (port != 80) return false;
    } else if (portText != ":" + std::to_string(port)) {
      return false;
    }
    if (host.empty()) return false;
    if (host == boundHost || host == givenHost) return true;
    if (host == "localhost") return loopback || wildcard;
    return wildcard && IsIpLiteral(host);
  }

  // The stream and the recordings go to the panel's own page (or to a
  // request typed in or made by a program), not to a page of another site.
  bool IsOwnPage(const Request& r) const {
    if (const std::string* origin = r.Header("origin")) {
      if (Lower(*origin).rfind("http://", 0) != 0 || !IsOwnHost(origin->substr(7))) return false;
    }
    if (const std::string* site = r.Header("sec-fetch-site")) {
      const std::string s = Lower(*site);
      if (s != "same-origin" && s != "none") return false;
    }
    return true;
  }

  // ---- the server thread

  void Close(std::list<Connection>::iterator it) {
    if (it->phase == Connection::Phase::Stream && !it->doomed) --streams;
    if (it->file >= 0) close(it->file);
    close(it->fd);
    connections.erase(it);
  }

  void Head(Connection& c, int status, const std::string& type, std::uint64_t length, const std::string& extra) {
    c.out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    if (!type.empty()) c.out += "Content-Type: " + type + "\r\n";
    c.out += "Content-Length: " + std::to_string(length) + "\r\n";
    c.out += "X-Content-Type-Options: nosniff\r\nCross-Origin-Resource-Policy: same-origin\r\nCache-Control: no-cache\r\n";
    c.out += extra;
    if (c.closeAfter) c.out += "Connection: close\r\n";
    c.out += "\r\n";
    c.outAt = 0;
  }

  void Fail(Connection& c, int status, const std::string& why, bool headOnly, const std::string& extra = "") {
    const std::string text = std::to_string(status) + " " + Reason(status) + ": " + why + "\n";
    Head(c, status, "text/plain; charset=utf-8", text.size(), extra);
    if (!headOnly) c.out += text;
  }

  // Sets up the answer to one request head.
  void Answer(Connection& c, const std::string& head, Clock::time_point now) {
    c.phase = Connection::Phase::Answer;
    c.deadline = now + kStallTime;
    Request r;
    const int malformed = ParseHead(head, &r);
    if (malformed) {
      c.closeAfter = true;
      Fail(c, malformed, malformed == 505 ? "only HTTP/1.0 and HTTP/1.1" : "malformed request", false);
      return;
    }
    const bool headOnly = r.method == "HEAD";
    const std::string* connection = r.Header("connection");
    const std::string connectionTokens = connection ? Lower(*connection) : "";
    c.closeAfter = c.peerDone || r.version == "HTTP/1.0" || connectionTokens.find("close") != std::string::npos;
    // No request here has a body, and one that is not read cannot be skipped.
    const std::string* length = r.Header("content-length");
    if (r.Header("transfer-encoding")) {
      c.closeAfter = true;
      return Fail(c, 501, "no request here has a body", headOnly);
    }
    if (length && *length != "0") {
      c.closeAfter = true;
      return Fail(c, 413, "no request here has a body", headOnly);
    }
    const std::string* host = r.Header("host");
    if (!host) {
      c.closeAfter = true;
      return Fail(c, 400, "the request names no Host", headOnly);
    }
    if (!IsOwnHost(*host)) return Fail(c, 403, "this panel answers to its own address only", headOnly);
    if (r.method != "GET" && r.method != "HEAD") return Fail(c, 405, "GET or HEAD only", false, "Allow: GET, HEAD\r\n");
    const std::string path = r.target.substr(0, r.target.find('?'));

    struct Page {
      const char* path;
      const char* type;
      const char* text;
    };
    static const Page pages[] = {{"/", "text/html; charset=utf-8", kPanelHtml},
                                 {"/panel.css", "text/css; charset=utf-8", kPanelCss},
                                 {"/panel.js", "text/javascript; charset=utf-8", kPanelJs}};
    for (const Page& p : pages) {
      if (path != p.path) continue;
      // Everything the page needs comes from here; nothing from elsewhere.
      const std::size_t n = std::strlen(p.text);
      Head(c, 200, p.type, n,
           "Content-Security-Policy: default-src 'self'; media-src 'self'; frame-ancestors 'none'\r\n");
      if (!headOnly) {
        c.body = p.text;
        c.bodyLength = n;
        c.bodyAt = 0;
      }
      return;
    }
    if (path == "/events") return StartStream(c, r, headOnly, now);
    const std::string prefix = "/recordings/";
    if (path.rfind(prefix, 0) == 0) return Recording(c, r, path.substr(prefix.size()), headOnly);
    Fail(c, 404, "no such page", headOnly);
  }

  void StartStream(Connection& c, const Request& r, bool headOnly, Clock::time_point now) {
    if (!IsOwnPage(r)) return Fail(c, 403, "the stream goes to the panel's own page only", headOnly);
    if (headOnly) return Fail(c, 405, "the stream is a GET", true, "Allow: GET\r\n");
    if (streams >= kMaxStreams) MakeStreamRoom();
    ++streams;
    c.phase = Connection::Phase::Stream;
    c.closeAfter = true;
    c.lastSent = now;
    const int size = kStreamSendBuffer;
    setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // No length: the stream ends when the connection does.
    c.out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "X-Content-Type-Options: nosniff\r\nCross-Origin-Resource-Policy: same-origin\r\n"
            "X-Accel-Buffering: no\r\nConnection: close\r\n\r\nretry: 1000\n\n";
    c.outAt = 0;
    std::lock_guard<std::mutex> lock(mutex);
    c.shared = SharedSnapshot(&c.sent);
    c.sharedAt = 0;
  }

  void Recording(Connection& c, const Request& r, const std::string& name, bool headOnly) {
    if (!IsOwnPage(r)) return Fail(c, 403, "the recordings go to the panel's own page only", headOnly);
    const bool plainName = name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0 &&
                           std::all_of(name.begin(), name.end(), [](char ch) {
                             return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-';
                           });
    if (!plainName) return Fail(c, 404, "no such recording", headOnly);
    FileId id{};
    {
      // Only the files this run recorded, by name: no path reaches the folder.
      std::lock_guard<std::mutex> lock(mutex);
      const auto it = recordings.find(name);
      if (it == recordings.end() || recordDirFd < 0) return Fail(c, 404, "no such recording", headOnly);
      id = it->second;
    }
    // ... and only while the name still holds that file: no link followed.
    const int fd = openat(recordDirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != id.dev || st.st_ino != id.ino) {
      if (fd >= 0) close(fd);
      return Fail(c, 404, "no such recording", headOnly);
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t first = 0, last = size ? size - 1 : 0;
    const std::string* range = r.Header("range");
    const Range kind = range ? ParseRange(*range, size, &first, &last) : Range::Whole;
    const std::string common = "Accept-Ranges: bytes\r\nContent-Disposition: inline; filename=\"" + name + "\"\r\n";
    if (kind == Range::Unsatisfiable) {
      close(fd);
      return Fail(c, 416, "the range lies outside the file", headOnly,
                  "Content-Range: bytes */" + std::to_string(size) + "\r\n");
    }
    if (kind == Range::Part) {
      Head(c, 206, "audio/wav", last - first + 1,
           common + "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
               std::to_string(size) + "\r\n");
    } else {
      first = 0;
      last = size ? size - 1 : 0;
      Head(c, 200, "audio/wav", size, common);
    }
    if (headOnly || size == 0) {
      close(fd);
      return;
    }
    c.file = fd;
    c.fileAt = first;
    c.fileEnd = last + 1;
  }

  // At the bound of streams the newest comes in and an old one goes: the one
  // that has taken nothing for longest, else the oldest. A page whose stream
  // ends connects again; no set of streams keeps a new page out.
  void MakeStreamRoom() {
    Connection* victim = nullptr;
    for (Connection& o : connections) {
      if (o.phase != Connection::Phase::Stream || o.doomed) continue;
      if (!victim) {
        victim = &o;
        continue;
      }
      const bool stalled = o.Pending(), victimStalled = victim->Pending();
      if (stalled != victimStalled ? stalled
                                   : (stalled ? o.lastSent < victim->lastSent : o.order < victim->order))
        victim = &o;
    }
    if (!victim) return;
    victim->doomed = true;
    --streams;
  }

  // Queued messages (or a new snapshot) for a stream with nothing left to send.
  void FillStream(Connection& c, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex);
    if (c.sent < seq) {
      const std::uint64_t oldest = queue.empty() ? seq + 1 : queue.front().seq;
      if (c.sent + 1 < oldest) {
        // Too far behind: what was missed is gone, so the page starts over.
        c.shared = SharedSnapshot(&c.sent);
        c.sharedAt = 0;
        return;
      }
      c.out.clear();
      c.outAt = 0;
      for (std::size_t i = static_cast<std::size_t>(c.sent + 1 - oldest); i < queue.size() && c.out.size() < kStreamBatch;
           ++i) {
        c.out += queue[i].text;
        c.sent = queue[i].seq;
      }
    } else if (now - c.lastSent >= kHeartbeat) {
      c.out = ":\n\n";
      c.outAt = 0;
    }
  }

  // Sends what the socket takes; false when the connection is to be closed.
  bool Send(Connection& c, Clock::time_point now) {
    for (;;) {
      const char* data = nullptr;
      std::size_t n = 0;
      if (c.outAt < c.out.size()) {
        data = c.out.data() + c.outAt;
        n = c.out.size() - c.outAt;
      } else if (c.shared && c.sharedAt < c.shared->size()) {
        data = c.shared->data() + c.sharedAt;
        n = c.shared->size() - c.sharedAt;
      } else if (c.bodyAt < c.bodyLength) {
        data = c.body + c.bodyAt;
        n = c.bodyLength - c.bodyAt;
      } else if (c.fileAt < c.fileEnd) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(c.fileEnd - c.fileAt, chunk.size()));
        const ssize_t got = pread(c.file, chunk.data(), want, static_cast<off_t>(c.fileAt));
        if (got <= 0) return false;  // the file shrank or failed: the length sent cannot be kept
        data = chunk.data();
        n = static_cast<std::size_t>(got);
      } else {
        break;
      }
      const ssize_t sent = send(c.fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      if (sent == 0) return true;
      const std::size_t s = static_cast<std::size_t>(sent);
      if (c.outAt < c.out.size()) {
        c.outAt += s;
      } else if (c.shared && c.sharedAt < c.shared->size()) {
        c.sharedAt += s;
      } else if (c.bodyAt < c.bodyLength) {
        c.bodyAt += s;
      } else {
        c.fileAt += s;
      }
      c.deadline = now + kStallTime;
      c.lastSent = now;
      if (s < n) return true;  // the socket is full
    }
    // Everything sent.
    c.out.clear();
    c.outAt = 0;
    c.shared.reset();
    c.sharedAt = 0;
    c.body = nullptr;
    c.bodyLength = c.bodyAt = 0;
    if (c.file >= 0) close(c.file);
    c.file = -1;
    c.fileAt = c.fileEnd = 0;
    if (c.phase == Connection::Phase::Answer) {
      if (c.closeAfter) return Linger(c, now);
      c.phase = Connection::Phase::Head;
      c.deadline = now + (c.in.empty() ? kIdleTime : kHeadTime);
      return TakeHead(c, now);  // a request sent before this answer was read
    }
    return true;
  }

  // Closes our side and reads what the client still sends for a moment:
  // closing with unread bytes would reset the connection, and the client
  // could lose the answer (a 413 or 431 above all) before reading it.
  bool Linger(Connection& c, Clock::time_point now) {
    if (c.peerDone) return false;
    shutdown(c.fd, SHUT_WR);
    c.phase = Connection::Phase::Linger;
    c.in.clear();
    c.deadline = now + kLingerTime;
    return true;
  }

  // Answers a complete request head in c.in, if there is one; false when the
  // connection is to be closed.
  bool TakeHead(Connection& c, Clock::time_point now) {
    // Empty lines before a request line are skipped, as clients may send them.
    std::size_t start = 0;
    while (start < c.in.size() && (c.in[start] == '\r' || c.in[start] == '\n')) ++start;
    c.in.erase(0, start);
    std::size_t end = std::string::npos, skip = 0;
    for (std::size_t i = c.in.find('\n'); i != std::string::npos; i = c.in.find('\n', i + 1)) {
      if (i + 1 < c.in.size() && c.in[i + 1] == '\n') {
        end = i + 1, skip = 1;
        break;
      }
      if (i + 2 < c.in.size() && c.in[i + 1] == '\r' && c.in[i + 2] == '\n') {
        end = i + 1, skip = 2;
        break;
      }
    }
    if (end == std::string::npos) {
      if (c.in.size() < kHeadBytes) return true;
      c.closeAfter = true;
      c.phase = Connection::Phase::Answer;
      Fail(c, 431, "the request head is longer than 8192 bytes", false);
      return Send(c, now);
    }
    if (end + skip > kHeadBytes) {
      c.closeAfter = true;
      c.phase = Connection::Phase::Answer;
      Fail(c, 431, "the request head is longer than 8192 bytes", false);
      return Send(c, now);
    }
    const std::string head = c.in.substr(0, end);
    c.in.erase(0, end + skip);
    Answer(c, head, now);
    return Send(c, now);
  }

  // Reads what a connection sent; false when the connection is to be closed.
  bool Receive(Connection& c, Clock::time_point now) {
    char buf[4096];
    for (;;) {
      const ssize_t got = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got == 0) {
        // The client has sent all it will: a stream or a connection without
        // a whole request is done; a request already sent is still answered.
        if (c.phase == Connection::Phase::Stream || c.phase == Connection::Phase::Linger) return false;
        c.peerDone = true;
        c.closeAfter = true;
        break;
      }
      if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        break;
      }
      if (c.phase == Connection::Phase::Stream) continue;  // nothing is asked on a stream; what comes is dropped
      if (c.phase == Connection::Phase::Linger) {
        c.lingered += static_cast<std::size_t>(got);
        if (c.lingered > kLingerBytes) return false;
        continue;
      }
      if (c.in.empty() && c.phase == Connection::Phase::Head) c.deadline = now + kHeadTime;
      c.in.append(buf, static_cast<std::size_t>(got));
      if (c.in.size() > kHeadBytes + sizeof buf) break;  // enough to tell; the rest waits
    }
    if (c.phase != Connection::Phase::Head) return true;
    return TakeHead(c, now) && !(c.peerDone && c.phase == Connection::Phase::Head);
  }

  // Makes room for a new connection: the oldest one still without a
  // request goes, else the oldest answer in progress; streams stay.
  bool MakeRoom() {
    auto victim = connections.end();
    for (auto phase : {Connection::Phase::Linger, Connection::Phase::Head, Connection::Phase::Answer}) {
      for (auto it = connections.begin(); it != connections.end(); ++it)
        if (it->phase == phase && (victim == connections.end() || it->order < victim->order)) victim = it;
      if (victim != connections.end()) break;
    }
    if (victim == connections.end()) return false;
    Close(victim);
    return true;
  }

  void Accept(Clock::time_point now, Clock::time_point* acceptPausedUntil) {
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
      const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // The process is out of descriptors: give one back and wait a little.
          MakeRoom();
          *acceptPausedUntil = now + std::chrono::milliseconds(50);
        }
        return;
      }
      if (connections.size() >= maxConnections && !MakeRoom()) {
        close(fd);
        continue;
      }
      Connection c;
      c.fd = fd;
      c.order = ++accepted;
      c.deadline = now + kHeadTime;
      connections.push_back(std::move(c));
    }
  }

  void Loop() {
    std::vector<pollfd> fds;
    std::vector<std::list<Connection>::iterator> owners;
    Clock::time_point acceptPausedUntil{};
    while (!stopping) {
      Clock::time_point now = Clock::now();
      std::uint64_t latest;
      {
        std::lock_guard<std::mutex> lock(mutex);
        latest = seq;
      }
      fds.clear();
      owners.clear();
      fds.push_back({wakeFd, POLLIN, 0});
      fds.push_back({listenFd, static_cast<short>(now >= acceptPausedUntil ? POLLIN : 0), 0});
      Clock::time_point next = now + std::chrono::seconds(1);
      for (auto it = connections.begin(); it != connections.end(); ++it) {
        short wanted = 0;
        switch (it->phase) {
          case Connection::Phase::Head: wanted = it->peerDone ? 0 : POLLIN; break;
          case Connection::Phase::Answer: wanted = POLLOUT; break;
          case Connection::Phase::Linger: wanted = POLLIN; break;
          case Connection::Phase::Stream:
            wanted = POLLIN;
            if (it->Pending() || it->sent < latest || now - it->lastSent >= kHeartbeat) wanted |= POLLOUT;
            next = std::min(next, it->lastSent + kHeartbeat);
            break;
        }
        if (it->phase != Connection::Phase::Stream || it->Pending()) next = std::min(next, it->deadline);
        fds.push_back({it->fd, wanted, 0});
        owners.push_back(it);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      const int ready = poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait) + 1));
      if (ready < 0 && errno != EINTR) break;
      if (stopping) break;
      now = Clock::now();
      if (fds[0].revents & POLLIN) {
        // Drained before the flag is cleared: a message published from here
        // on either writes again or is seen by the next round's look at `seq`.
        std::uint64_t count;
        const ssize_t drained = read(wakeFd, &count, sizeof count);
        static_cast<void>(drained);
        woken = false;
      }
      for (std::size_t i = 0; i < owners.size(); ++i) {
        const auto it = owners[i];
        Connection& c = *it;
        const short got = fds[i + 2].revents;
        bool keep = !c.doomed;
        if (got & POLLNVAL) keep = false;
        if (keep && (got & (POLLIN | POLLHUP | POLLERR))) keep = Receive(c, now);
        if (keep && c.phase == Connection::Phase::Stream && !c.Pending()) FillStream(c, now);
        if (keep && c.Pending() && ((got & POLLOUT) || c.phase == Connection::Phase::Stream)) keep = Send(c, now);
        if (keep && (c.phase != Connection::Phase::Stream || c.Pending()) && now >= c.deadline) keep = false;
        if (!keep) Close(it);
      }
      for (auto it = connections.begin(); it != connections.end();) {
        const auto after = std::next(it);
        if (it->doomed) Close(it);
        it = after;
      }
      if (fds[1].revents & POLLIN) Accept(now, &acceptPausedUntil);
    }
    while (!connections.empty()) Close(connections.begin());
  }
};

Panel::Panel() : s_(new State) {}
Panel::~Panel() { Stop(); }

bool Panel::Start(const std::string& host, int port, const std::string& recordDir, std::string* error) {
  return Start(host, port, recordDir, false, error);
}

bool Panel::Start(const std::string& host, int port, const std::string& recordDir, bool anyAddress,
                  std::string* error) {
  // As many descriptors as allowed, and the panel's connections bounded so
  // that a share of them stays free for the recordings and the devices.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    const rlim_t want = limit.rlim_max == RLIM_INFINITY ? kWantedDescriptors : std::min(limit.rlim_max, kWantedDescriptors);
    if (limit.rlim_cur < want) {
      limit.rlim_cur = want;
      setrlimit(RLIMIT_NOFILE, &limit);
      getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur != RLIM_INFINITY) {
      // Each connection may hold a socket and a recording.
      const long spare = (static_cast<long>(limit.rlim_cur) - OpenDescriptors() - kReservedDescriptors - 4) / 2;
      s_->maxConnections = static_cast<std::size_t>(std::max(4L, std::min(spare, static_cast<long>(kMaxConnections))));
    }
  }

  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    *error = std::string("unknown address: ") + gai_strerror(rc);
    return false;
  }
  // Decided on the addresses about to be bound, not on how the name looks.
  for (const addrinfo* a = found; a && !anyAddress; a = a->ai_next) {
    if (IsLoopbackAddress(a->ai_addr)) continue;
    freeaddrinfo(found);
    *error = host + " is not a loopback address, and the panel has no login: it listens on other addresses only "
             "with --serve-any-address";
    return false;
  }
  int fd = -1;
  std::string why = "the address cannot be bound";
  sockaddr_storage bound{};
  for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    // SO_REUSEADDR only: a port in use is to be reported, not shared.
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, kListenBacklog) != 0) {
      why = errno == EADDRINUSE ? "the port is already in use" : std::strerror(errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    *error = why;
    return false;
  }
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  char numeric[NI_MAXHOST] = "", portText[NI_MAXSERV] = "";
  getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, numeric, sizeof numeric, portText, sizeof portText,
              NI_NUMERICHOST | NI_NUMERICSERV);
  s_->listenFd = fd;
  s_->port = std::atoi(portText);
  s_->boundHost = Lower(numeric);
  s_->givenHost = Lower(host);
  s_->loopback = IsLoopbackAddress(reinterpret_cast<sockaddr*>(&bound));
  s_->wildcard = IsWildcardAddress(reinterpret_cast<sockaddr*>(&bound));

  s_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s_->wakeFd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (!recordDir.empty()) s_->recordDirFd = open(recordDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  s_->thread = std::thread([this] { s_->Loop(); });
  return true;
}

int Panel::port() const { return s_->port; }

void Panel::Stop() {
  s_->stopping = true;
  if (s_->thread.joinable()) {
    s_->woken = false;
    s_->Wake();
    s_->thread.join();
  }
}

void Panel::SetSetup(const std::string& json) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->setup = json;
  s_->snapshot.reset();
}

void Panel::Line(int index, const std::string& json) {
  if (index < 0 || index >= kLines) return;
  std::lock_guard<std::mutex> lock(s_->mutex);
  if (s_->lines[index] == json) return;
  s_->lines[index] = json;
  s_->Push("line", json);
}

void Panel::Event(const std::string& json) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->events.push_back(json);
  while (s_->events.size() > kKeptEvents) s_->events.pop_front();
  s_->Push("event", json);
}

void Panel::Call(const std::string& json, const std::string& recording) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  if (!recording.empty() && s_->recordDirFd >= 0) {
    // The file as it is now, not followed if it is a link: what is served later must be this file.
    struct stat st {};
    if (fstatat(s_->recordDirFd, recording.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      s_->recordings[recording] = {st.st_dev, st.st_ino};
  }
  s_->calls.push_back(json);
  while (s_->calls.size() > kKeptCalls) s_->calls.pop_front();
  s_->Push("call", json);
}

void Panel::Levels(const std::string& json) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->Push("levels", json);
}

}  // namespace pavrino::monitor
