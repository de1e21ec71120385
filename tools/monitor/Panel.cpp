#include "Panel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "PanelPage.h"
#include "pavrino/PavrinoDevice.h"

namespace pavrino::monitor {
namespace {

constexpr std::size_t kKeptEvents = 500;   // the event log a new page starts with
constexpr std::size_t kKeptCalls = 1000;   // the call history a new page starts with
constexpr std::size_t kQueued = 4096;      // messages a slow page may lag behind
constexpr int kLines = PAVRINO_MAX_DEVICES * PAVRINO_CHANNELS;  // device index x 8 + channel

struct Message {
  std::uint64_t seq;
  std::string text;  // "event: <name>\ndata: <json>\n\n"
};

std::string Sse(const char* name, const std::string& json) { return std::string("event: ") + name + "\ndata: " + json + "\n\n"; }

// Why host:port cannot be bound, asked of the system directly: cpp-httplib
// only says that it failed.
std::string WhyNotBound(const std::string& host, int port) {
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return std::string("unknown address: ") + gai_strerror(rc);
  std::string why;
  const int sock = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (sock < 0) {
    why = std::strerror(errno);
  } else {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(sock, found->ai_addr, found->ai_addrlen) != 0)
      why = errno == EADDRINUSE ? "the port is already in use" : std::strerror(errno);
    close(sock);
  }
  freeaddrinfo(found);
  return why;
}

}  // namespace

struct Panel::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string recordDir;

  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::uint64_t seq = 0;
  std::deque<Message> queue;
  std::string setup = "{}";
  std::string lines[kLines];
  std::deque<std::string> events, calls;
  std::set<std::string> recordings;

  void Push(const char* name, const std::string& json) {
    queue.push_back({++seq, Sse(name, json)});
    while (queue.size() > kQueued) queue.pop_front();
    changed.notify_all();
  }

  std::string Snapshot() {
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

  void Routes() {
    auto page = [](const char* type, const char* text) {
      return [type, text](const httplib::Request&, httplib::Response& res) {
        // Everything the page needs comes from here; nothing from elsewhere.
        res.set_header("Content-Security-Policy", "default-src 'self'; media-src 'self'; frame-ancestors 'none'");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-cache");
        res.set_content(text, type);
      };
    };
    server.Get("/", page("text/html; charset=utf-8", kPanelHtml));
    server.Get("/panel.css", page("text/css; charset=utf-8", kPanelCss));
    server.Get("/panel.js", page("text/javascript; charset=utf-8", kPanelJs));

    server.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-cache");
      res.set_header("X-Accel-Buffering", "no");
      auto sent = std::make_shared<std::uint64_t>(0);
      auto started = std::make_shared<bool>(false);
      res.set_chunked_content_provider("text/event-stream", [this, sent, started](std::size_t, httplib::DataSink& sink) {
        std::string out;
        {
          std::unique_lock<std::mutex> lock(mutex);
          if (!*started) {
            *started = true;
            *sent = seq;
            out = "retry: 1000\n\n" + Sse("snapshot", Snapshot());
          } else {
            changed.wait_for(lock, std::chrono::seconds(2), [&] { return stopping || seq > *sent; });
            if (stopping) return false;
            for (const Message& m : queue)
              if (m.seq > *sent) out += m.text;
            *sent = seq;
            if (out.empty()) out = ":\n\n";  // keeps the connection, finds a closed one
          }
        }
        return sink.write(out.data(), out.size());
      });
    });

    server.Get(R"(/recordings/([A-Za-z0-9._-]+\.wav))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1];
      {
        // Only the files this run recorded, by name: no path reaches the folder.
        std::lock_guard<std::mutex> lock(mutex);
        if (!recordings.count(name)) {
          res.status = 404;
          return;
        }
      }
      std::ifstream in(recordDir + "/" + name, std::ios::binary);
      std::ostringstream data;
      data << in.rdbuf();
      if (!in) {
        res.status = 404;
        return;
      }
      res.set_header("Content-Disposition", "inline; filename=\"" + name + "\"");
      res.set_content(data.str(), "audio/wav");
    });
  }
};

Panel::Panel() : s_(new State) {}
Panel::~Panel() { Stop(); }

bool Panel::Start(const std::string& host, int port, const std::string& recordDir, std::string* error) {
  s_->recordDir = recordDir;
  s_->Routes();
  // cpp-httplib's default also sets SO_REUSEPORT, which lets a second server
  // share a port in use; the panel wants to be told instead.
  s_->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s_->server.set_keep_alive_timeout(2);
  bool bound;
  if (port == 0) {
    s_->port = s_->server.bind_to_any_port(host);
    bound = s_->port > 0;
  } else {
    s_->port = port;
    bound = s_->server.bind_to_port(host, port);
  }
  if (!bound) {
    *error = WhyNotBound(host, port);
    if (error->empty()) *error = "the address cannot be bound";
    return false;
  }
  s_->thread = std::thread([this] { s_->server.listen_after_bind(); });
  return true;
}

int Panel::port() const { return s_->port; }

void Panel::Stop() {
  {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->stopping = true;
    s_->changed.notify_all();
  }
  if (s_->thread.joinable()) {
    s_->server.stop();
    s_->thread.join();
  }
}

void Panel::SetSetup(const std::string& json) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->setup = json;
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
  if (!recording.empty()) s_->recordings.insert(recording);
  s_->calls.push_back(json);
  while (s_->calls.size() > kKeptCalls) s_->calls.pop_front();
  s_->Push("call", json);
}

void Panel::Levels(const std::string& json) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->Push("levels", json);
}

}  // namespace pavrino::monitor
