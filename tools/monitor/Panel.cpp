// The panel's server: one thread waits in poll() on every connection, so a
// stream costs a socket and a position in the message queue, not a thread,
// and no client can hold up another. Bounds: connections at once (the
// oldest without a request gives way to a new one), streams at once (an old
// one gives way to a new one), the size and the time of a request head, and
// a stalled answer's life. Files are
// sent in chunks straight from the descriptor; nothing is built whole in
// memory. Requests carry no body (GET and HEAD), except the login form's.
// With a login, every page but the login page needs a session; with TLS,
// every connection speaks it (PanelTransport.h).
#include "Panel.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "HttpRequest.h"
#include "PanelAddress.h"
#include "PanelCalls.h"
#include "PanelLogin.h"
#include "PanelPage.h"
#include "PanelTransport.h"
#include "RecordingFiles.h"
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
constexpr std::size_t kFormBytes = 4096;     // a login form's body
constexpr auto kVerifyPoll = std::chrono::milliseconds(10);  // how often a password being checked is looked at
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

long OpenDescriptors() {
  long n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
    return n - 3;  // ".", ".." and the folder's own descriptor
  }
  return 64;
}

// One client connection and what it is doing: reading a request head,
// answering it (headers, then a page or a file), or streaming events.
struct Connection {
  enum class Phase { Head, Answer, Stream, Linger };
  Transport io;
  std::uint64_t order = 0;  // accept order
  Phase phase = Phase::Head;
  Clock::time_point deadline;  // Head: the head's end; Answer and Stream: the next progress; Linger: the close
  std::string in;              // received, not yet handled
  bool closeAfter = false;     // once the answer is out
  bool peerDone = false;       // the client has shut its side
  bool doomed = false;         // a stream making room for a newer one: closed in this round
  std::string peer;            // the client's address, which failed logins are counted by
  std::future<bool> verdict;   // the login's password, being checked off the server's thread
  std::uint64_t session = 0;   // a stream's session: the stream ends with it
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
  BodyPieces pieces;     // a body made as it is sent (the call log's CSV), after all of the above
  bool chunked = false;  // ... in chunks of HTTP/1.1; else it ends with the connection
  // Stream only: the last message sent, and when anything was last sent.
  std::uint64_t sent = 0;
  Clock::time_point lastSent;

  bool Pending() const {
    return outAt < out.size() || (shared && sharedAt < shared->size()) || bodyAt < bodyLength || fileAt < fileEnd ||
           pieces;
  }
};

}  // namespace

struct Panel::State {
  std::thread thread;
  OwnNames own;
  int listenFd = -1, wakeFd = -1, recordDirFd = -1;
  std::shared_ptr<const TlsContext> tls;  // null: plain HTTP
  std::string passwordHash;               // empty: no login
  std::string cookieName;                 // the session cookie's, with the port: panels on one host keep theirs apart
  Sessions sessions;                      // the server thread's own, as the limiter
  LoginLimiter limiter;
  std::size_t verifying = 0;              // passwords being checked
  std::size_t maxConnections = kMaxConnections;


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
  std::string callLogPath;  // the call log the history is read from; empty: none
  std::function<bool()> callLogEndsWaiting;  // whether an ended call is not in it yet
  std::shared_ptr<const std::string> snapshot;  // built for `snapshotSeq`, shared by every stream that needs it
  std::uint64_t snapshotSeq = 0;

  // The server thread's own.
  PanelCalls callLog;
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
    o += std::string("],\"call_log\":") + (callLogPath.empty() ? "false" : "true") +
         ",\"login\":" + (passwordHash.empty() ? "false" : "true") + ",\"calls\":[";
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

  // ---- the server thread

  void Close(std::list<Connection>::iterator it) {
    if (it->phase == Connection::Phase::Stream && !it->doomed) --streams;
    if (it->verdict.valid()) --verifying;  // the check runs on; erasing waits for its end
    if (it->file >= 0) close(it->file);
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

  bool Login() const { return !passwordHash.empty(); }

  void Html(Connection& c, int status, const std::string& page, bool headOnly, const std::string& extra = "") {
    // The login page: no script, its style inline, its form posted here only.
    Head(c, status, "text/html; charset=utf-8", page.size(),
         "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
         "frame-ancestors 'none'\r\n" + extra);
    if (!headOnly) c.out += page;
  }

  void Redirect(Connection& c, const char* to, bool headOnly, const std::string& extra = "") {
    const std::string text = std::string("See ") + to + "\n";
    Head(c, 303, "text/plain; charset=utf-8", text.size(), std::string("Location: ") + to + "\r\n" + extra);
    if (!headOnly) c.out += text;
  }

  std::string SessionCookie(const std::string& value, bool end) const {
    return "Set-Cookie: " + cookieName + "=" + value + "; Path=/; Max-Age=" +
           (end ? std::string("0") : std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Sessions::kLife).count())) +
           "; HttpOnly; SameSite=Strict" + (tls ? "; Secure" : "") + "\r\n";
  }

  // /login: the page, and the form's password checked off this thread (an
  // argon2id check takes a while and much memory: one at a time).
  void LoginRoute(Connection& c, const Request& r, std::string* body, bool headOnly, Clock::time_point now) {
    if (r.method == "GET" || r.method == "HEAD") {
      if (sessions.Find(r.Header("cookie"), cookieName, now)) return Redirect(c, "/", headOnly);
      return Html(c, 200, LoginPage(""), headOnly);
    }
    if (r.method != "POST") return Fail(c, 405, "GET, HEAD or POST only", false, "Allow: GET, HEAD, POST\r\n");
    if (!own.IsOwnPage(r)) return Fail(c, 403, "the login form is the panel's own page only", false);
    if (const long wait = limiter.Wait(c.peer, now)) {
      return Html(c, 429, LoginPage("Too many failed logins from your address: try again in " + std::to_string(wait) +
                                    " s."), false, "Retry-After: " + std::to_string(wait) + "\r\n");
    }
    if (verifying > 0)
      return Html(c, 429, LoginPage("Another login is being checked: try again in a moment."), false,
                  "Retry-After: 1\r\n");
    std::string password;
    const bool given = FormPassword(*body, &password);
    Wipe(body);
    if (!given) return Html(c, 400, LoginPage("The form held no password."), false);
    ++verifying;
    c.verdict = std::async(std::launch::async, [hash = passwordHash, password = std::move(password)]() mutable {
      const bool ok = VerifyPassword(hash, password);
      Wipe(&password);
      return ok;
    });
  }

  // The login's password is checked: a session, or the form again.
  void FinishLogin(Connection& c, bool ok, Clock::time_point now) {
    --verifying;
    if (ok) {
      limiter.Succeeded(c.peer);
      std::string token;
      sessions.Create(now, &token);
      std::fprintf(stderr, "pavrino-monitor: panel: login from %s\n", c.peer.c_str());
      Redirect(c, "/", false, SessionCookie(token, false));
      Wipe(&token);
      return;
    }
    const int failures = limiter.Failed(c.peer, now);
    const long wait = limiter.Wait(c.peer, now);
    std::fprintf(stderr, "pavrino-monitor: panel: failed login from %s (%d in a row%s)\n", c.peer.c_str(), failures,
                 wait ? (", locked out for " + std::to_string(wait) + " s").c_str() : "");
    Html(c, 401, LoginPage(wait ? "Wrong password. Too many failed logins: try again in " + std::to_string(wait) + " s."
                                : std::string("Wrong password.")), false);
  }

  // Sets up the answer to one request head (and the body of a login form,
  // which TakeHead has read; any other body is refused).
  void Answer(Connection& c, const std::string& head, std::string* body, bool hasBody, Clock::time_point now) {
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
    if (length && *length != "0" && !hasBody) {
      c.closeAfter = true;
      return Fail(c, 413, "no request here has a body", headOnly);
    }
    const std::string* host = r.Header("host");
    if (!host) {
      c.closeAfter = true;
      return Fail(c, 400, "the request names no Host", headOnly);
    }
    if (!own.IsOwnHost(*host)) return Fail(c, 403, "this panel answers to its own address only", headOnly);
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (Login()) {
      if (path == "/login") return LoginRoute(c, r, body, headOnly, now);
      const std::uint64_t session = sessions.Find(r.Header("cookie"), cookieName, now);
      if (path == "/logout") {
        if (r.method != "POST") return Fail(c, 405, "a POST only", false, "Allow: POST\r\n");
        if (!own.IsOwnPage(r)) return Fail(c, 403, "the panel's own page only logs out", false);
        if (session) sessions.End(session);
        return Redirect(c, "/login", false, SessionCookie("", true));
      }
      if (!session) {
        if (path == "/" && (r.method == "GET" || headOnly)) return Redirect(c, "/login", headOnly);
        return Fail(c, 401, "log in first, at /login", headOnly, "WWW-Authenticate: Session realm=\"pavrino-monitor\"\r\n");
      }
      c.session = session;
    }
    if (r.method != "GET" && r.method != "HEAD") return Fail(c, 405, "GET or HEAD only", false, "Allow: GET, HEAD\r\n");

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
    if (path == "/calls" || path == "/calls.csv") return CallHistory(c, r, path == "/calls.csv", headOnly);
    const std::string prefix = "/recordings/";
    if (path.rfind(prefix, 0) == 0) return Recording(c, r, path.substr(prefix.size()), headOnly);
    Fail(c, 404, "no such page", headOnly);
  }

  void StartStream(Connection& c, const Request& r, bool headOnly, Clock::time_point now) {
    if (!own.IsOwnPage(r)) return Fail(c, 403, "the stream goes to the panel's own page only", headOnly);
    if (headOnly) return Fail(c, 405, "the stream is a GET", true, "Allow: GET\r\n");
    if (streams >= kMaxStreams) MakeStreamRoom();
    ++streams;
    c.phase = Connection::Phase::Stream;
    c.closeAfter = true;
    c.lastSent = now;
    const int size = kStreamSendBuffer;
    setsockopt(c.io.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // No length: the stream ends when the connection does.
    c.out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "X-Content-Type-Options: nosniff\r\nCross-Origin-Resource-Policy: same-origin\r\n"
            "X-Accel-Buffering: no\r\nConnection: close\r\n\r\nretry: 1000\n\n";
    c.outAt = 0;
    std::lock_guard<std::mutex> lock(mutex);
    c.shared = SharedSnapshot(&c.sent);
    c.sharedAt = 0;
  }

  // The further parts of a recording in the record folder: the call log names
  // only a recording's first file.
  std::vector<std::string> PartsOf(const std::string& recording) {
    std::vector<std::string> parts;
    const std::vector<tools::RecordingFile> files = tools::RecordingFiles(recordDirFd, recording);
    for (std::size_t i = 1; i < files.size(); ++i) parts.push_back(files[i].name);
    return parts;
  }

  // The history from the call log: a page as JSON, or the search as CSV sent as it is read.
  void CallHistory(Connection& c, const Request& r, bool csv, bool headOnly) {
    if (!own.IsOwnPage(r)) return Fail(c, 403, "the call log goes to the panel's own page only", headOnly);
    bool writing;
    {
      // Asked before the page is read: a call that was written by then is on
      // it. Under the lock, so that it is never asked once SetCallLog took it away.
      std::lock_guard<std::mutex> lock(mutex);
      callLog.SetPath(callLogPath);
      writing = callLogEndsWaiting && callLogEndsWaiting();
    }
    if (!callLog.enabled()) return Fail(c, 404, "the monitor keeps no call log", headOnly);
    std::string body;
    if (!csv) {
      const int status = callLog.Page(r.target, &body, [this](const std::string& recording) { return PartsOf(recording); },
                                      writing);
      if (status != 200) return Fail(c, status, body, headOnly);
      Head(c, 200, "application/json; charset=utf-8", body.size(), "");
      if (!headOnly) c.out += body;
      return;
    }
    BodyPieces pieces;
    const int status = callLog.Csv(r.target, &pieces, &body);
    if (status != 200) return Fail(c, status, body, headOnly);
    c.chunked = r.version == "HTTP/1.1";
    if (!c.chunked) c.closeAfter = true;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/csv; charset=utf-8\r\n"
                       "Content-Disposition: attachment; filename=\"calls.csv\"\r\n"
                       "X-Content-Type-Options: nosniff\r\nCross-Origin-Resource-Policy: same-origin\r\n"
                       "Cache-Control: no-cache\r\n";
    if (c.chunked) head += "Transfer-Encoding: chunked\r\n";
    if (c.closeAfter) head += "Connection: close\r\n";
    c.out = head + "\r\n";
    c.outAt = 0;
    if (!headOnly) c.pieces = std::move(pieces);
  }

  void Recording(Connection& c, const Request& r, const std::string& name, bool headOnly) {
    if (!own.IsOwnPage(r)) return Fail(c, 403, "the recordings go to the panel's own page only", headOnly);
    const auto endsWith = [&](const char* tail) {
      const std::size_t n = std::strlen(tail);
      return name.size() > n && name.compare(name.size() - n, n, tail) == 0;
    };
    const bool flac = endsWith(".flac");
    const bool plainName = (flac || endsWith(".wav")) &&
                           std::all_of(name.begin(), name.end(), [](char ch) {
                             return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-';
                           });
    if (!plainName) return Fail(c, 404, "no such recording", headOnly);
    FileId id{};
    bool known = false, thisRun = false;
    {
      // Only the files this run recorded or the call log names, by name: no path reaches the folder.
      std::lock_guard<std::mutex> lock(mutex);
      const auto it = recordings.find(name);
      if (it != recordings.end()) {
        id = it->second;
        known = thisRun = true;
      }
      callLog.SetPath(callLogPath);
    }
    // A call of an earlier run: its name, or for a later part its first file's, is in the call log.
    std::string firstFile;
    if (!known && callLog.enabled())
      known = callLog.NamesRecording(name) ||
              (tools::IsLaterPart(name, &firstFile) && callLog.NamesRecording(firstFile));
    if (!known || recordDirFd < 0) return Fail(c, 404, "no such recording", headOnly);
    // ... and only while the name still holds that file: no link followed.
    const int fd = openat(recordDirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (thisRun && (st.st_dev != id.dev || st.st_ino != id.ino))) {
      if (fd >= 0) close(fd);
      return Fail(c, 404, "no such recording", headOnly);
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t first = 0, last = size ? size - 1 : 0;
    const std::string* range = r.Header("range");
    const Range kind = range ? ParseRange(*range, size, &first, &last) : Range::Whole;
    const char* type = flac ? "audio/flac" : "audio/wav";
    const std::string common = "Accept-Ranges: bytes\r\nContent-Disposition: inline; filename=\"" + name + "\"\r\n";
    if (kind == Range::Unsatisfiable) {
      close(fd);
      return Fail(c, 416, "the range lies outside the file", headOnly,
                  "Content-Range: bytes */" + std::to_string(size) + "\r\n");
    }
    if (kind == Range::Part) {
      Head(c, 206, type, last - first + 1,
           common + "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
               std::to_string(size) + "\r\n");
    } else {
      first = 0;
      last = size ? size - 1 : 0;
      Head(c, 200, type, size, common);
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
    if (c.verdict.valid()) return true;  // the answer waits for the password's check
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
      } else if (c.pieces) {
        // The next piece of a body made as it goes; a failure ends the
        // connection before the body's end, so the client sees it incomplete.
        std::string piece;
        bool failed = false;
        const bool more = c.pieces(&piece, &failed);
        if (failed) return false;
        if (!more) c.pieces = nullptr;
        c.out.clear();
        c.outAt = 0;
        if (c.chunked) {
          char size[24];
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          if (!piece.empty()) c.out = size + piece + "\r\n";
          if (!more) c.out += "0\r\n\r\n";
        } else {
          c.out = std::move(piece);
        }
        continue;
      } else {
        break;
      }
      const long sent = c.io.Write(data, n);
      if (sent == Transport::kFailed) return false;
      if (sent == Transport::kWait) return true;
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
      if (s < n && !c.io.tls()) return true;  // the socket is full (TLS writes a record at a time, and says when full)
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
    c.chunked = false;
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
    c.io.ShutdownWrite();
    c.phase = Connection::Phase::Linger;
    c.in.clear();
    c.deadline = now + kLingerTime;
    return true;
  }

  // The body bytes a request head announces that are read with it: only a
  // login form's (POST /login, /logout, with the login on) of at most
  // kFormBytes. Any other body is refused unread.
  std::size_t FormLength(const std::string& head) const {
    if (!Login()) return 0;
    Request r;
    if (ParseHead(head, &r) != 0 || r.method != "POST" || r.Header("transfer-encoding")) return 0;
    const std::string path = r.target.substr(0, r.target.find('?'));
    const std::string* length = r.Header("content-length");
    if ((path != "/login" && path != "/logout") || !length || length->empty() || length->size() > 5 ||
        length->find_first_not_of("0123456789") != std::string::npos)
      return 0;
    const std::size_t n = static_cast<std::size_t>(std::stoul(*length));
    return n <= kFormBytes ? n : 0;
  }

  // Answers a complete request head in c.in, if there is one; false when the
  // connection is to be closed.
  bool TakeHead(Connection& c, Clock::time_point now) {
    // Empty lines before a request line are skipped, as clients may send them.
    std::size_t start = 0;
    while (start < c.in.size() && (c.in[start] == '\r' || c.in[start] == '\n')) ++start;
    c.in.erase(0, start);
    std::size_t end = 0, skip = 0;
    const bool whole = FindHeadEnd(c.in, &end, &skip);
    if (!whole) {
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
    const std::size_t form = FormLength(head);
    if (form > 0 && c.in.size() < end + skip + form && !c.peerDone) return true;  // the rest of the form is to come
    std::string body = c.in.substr(end + skip, form);
    c.in.erase(0, std::min(c.in.size(), end + skip + form));
    if (form > 0 && body.size() < form) {
      c.closeAfter = true;
      c.phase = Connection::Phase::Answer;
      Fail(c, 400, "the form ended early", false);
      return Send(c, now);
    }
    Answer(c, head, &body, form > 0, now);
    Wipe(&body);
    return Send(c, now);
  }

  // Reads what a connection sent; false when the connection is to be closed.
  bool Receive(Connection& c, Clock::time_point now) {
    char buf[4096];
    for (;;) {
      const long got = c.io.Read(buf, sizeof buf);
      if (got == 0) {
        // The client has sent all it will: a stream or a connection without
        // a whole request is done; a request already sent is still answered.
        if (c.phase == Connection::Phase::Stream || c.phase == Connection::Phase::Linger) return false;
        c.peerDone = true;
        c.closeAfter = true;
        break;
      }
      if (got == Transport::kFailed) return false;
      if (got == Transport::kWait) break;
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
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
      if (!c.io.Open(fd, tls.get())) continue;
      char address[NI_MAXHOST] = "";
      getnameinfo(reinterpret_cast<sockaddr*>(&from), fromLength, address, sizeof address, nullptr, 0, NI_NUMERICHOST);
      c.peer = address;
      c.order = ++accepted;
      c.deadline = now + kHeadTime;
      connections.push_back(std::move(c));
    }
  }

  void Loop() {
    // A TLS write to a closed connection raises SIGPIPE (the plain one says
    // MSG_NOSIGNAL): this thread takes it as an error instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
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
        // What the connection waits for, in each direction; TLS may need the
        // other readiness to go on (a handshake writes while we read).
        bool reading = false, writing = false;
        switch (it->phase) {
          case Connection::Phase::Head: reading = !it->peerDone; break;
          case Connection::Phase::Answer: writing = !it->verdict.valid(); break;
          case Connection::Phase::Linger: reading = true; break;
          case Connection::Phase::Stream:
            reading = true;
            writing = it->Pending() || it->sent < latest || now - it->lastSent >= kHeartbeat;
            next = std::min(next, it->lastSent + kHeartbeat);
            break;
        }
        const short wanted = static_cast<short>((reading ? it->io.readWants : 0) | (writing ? it->io.writeWants : 0));
        if (it->phase != Connection::Phase::Stream || it->Pending()) next = std::min(next, it->deadline);
        if (it->verdict.valid()) next = std::min(next, now + kVerifyPoll);
        if (reading && it->io.Buffered()) next = now;  // bytes TLS holds: no readiness will tell of them
        fds.push_back({it->io.fd(), wanted, 0});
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
        const short wanted = fds[i + 2].events;
        short got = fds[i + 2].revents;
        if ((wanted & c.io.readWants) && c.io.Buffered()) got |= c.io.readWants;
        bool keep = !c.doomed;
        if (got & POLLNVAL) keep = false;
        if (keep && c.verdict.valid() && c.verdict.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
          FinishLogin(c, c.verdict.get(), now);
          keep = Send(c, now);
        }
        // A logout or the session's end ends its streams too.
        if (keep && c.phase == Connection::Phase::Stream && c.session && !sessions.Alive(c.session, now)) keep = false;
        const bool readable = (got & (POLLHUP | POLLERR)) || (got & wanted & c.io.readWants);
        if (keep && readable) keep = Receive(c, now);
        if (keep && c.phase == Connection::Phase::Stream && !c.Pending()) FillStream(c, now);
        if (keep && c.Pending() && ((got & wanted & c.io.writeWants) || c.phase == Connection::Phase::Stream))
          keep = Send(c, now);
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
  // The login's tokens come from libsodium's random numbers.
  if (s_->Login() && !LoginReady()) {
    *error = "the login cannot start: libsodium cannot be set up";
    return false;
  }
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
  for (const addrinfo* a = found; a && !(anyAddress && s_->Login()); a = a->ai_next) {
    if (IsLoopbackAddress(a->ai_addr)) continue;
    freeaddrinfo(found);
    *error = host + " is not a loopback address: the panel listens on other addresses only with "
             "--serve-any-address and a login (a password hash in the settings)";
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
  s_->own.port = std::atoi(portText);
  s_->own.boundHost = Lower(numeric);
  s_->own.givenHost = Lower(host);
  s_->own.loopback = IsLoopbackAddress(reinterpret_cast<sockaddr*>(&bound));
  s_->own.wildcard = IsWildcardAddress(reinterpret_cast<sockaddr*>(&bound));
  s_->own.tls = s_->tls != nullptr;
  if (s_->tls) s_->own.certNames = s_->tls->names();
  s_->cookieName = std::string(s_->tls ? "__Host-" : "") + "pavrino-session-" + std::to_string(s_->own.port);

  s_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s_->wakeFd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (!recordDir.empty()) s_->recordDirFd = open(recordDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  s_->thread = std::thread([this] { s_->Loop(); });
  return true;
}

int Panel::port() const { return s_->own.port; }

void Panel::RequireLogin(const std::string& passwordHash) { s_->passwordHash = passwordHash; }

void Panel::UseTls(std::shared_ptr<const TlsContext> tls) { s_->tls = std::move(tls); }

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

void Panel::Call(const std::string& json, const std::string& recording, const std::vector<std::string>& parts) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  if (!recording.empty() && s_->recordDirFd >= 0) {
    // Each file as it is now, not followed if it is a link: what is served later must be this file.
    for (std::size_t i = 0; i <= parts.size(); ++i) {
      const std::string& file = i == 0 ? recording : parts[i - 1];
      struct stat st {};
      if (fstatat(s_->recordDirFd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        s_->recordings[file] = {st.st_dev, st.st_ino};
    }
  }
  s_->calls.push_back(json);
  while (s_->calls.size() > kKeptCalls) s_->calls.pop_front();
  s_->Push("call", json);
}

void Panel::SetCallLog(const std::string& path, std::function<bool()> endsWaiting) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->callLogPath = path;
  s_->callLogEndsWaiting = std::move(endsWaiting);
  s_->snapshot.reset();
}

void Panel::Levels(const std::string& json) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->Push("levels", json);
}

}  // namespace pavrino::monitor
