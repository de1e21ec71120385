#include "CallerIdFeed.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include <pavrino/PavrinoVersion.h>

namespace pavrino::bridges {
namespace {

using Clock = std::chrono::steady_clock;

std::string Clean(const std::string& text, const char* absent) {
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += u >= 0x80 ? '?' : (u < 0x20 || u == 0x7f || c == '*') ? ' ' : c;
  }
  const std::size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return absent;
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

std::string Absence(const std::string& data, const char* absent) {
  if (data == "P") return "PRIVATE";
  if (data == "O") return "OUT-OF-AREA";
  return Clean(data, absent);
}

bool Digits(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

}  // namespace

CallerIdCall CallerIdFromFields(const std::vector<tools::CallerIdField>& fields, int device, int channel,
                                std::time_t now) {
  CallerIdCall call;
  call.line = "dev" + std::to_string(device) + "ch" + std::to_string(channel);
  call.number = "NO-NUMBER";
  call.name = "NO NAME";
  std::tm local{};
  localtime_r(&now, &local);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d%02d%04d", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
  call.date = buf;
  std::snprintf(buf, sizeof buf, "%02d%02d", local.tm_hour, local.tm_min);
  call.time = buf;
  for (const tools::CallerIdField& f : fields) {
    switch (f.tag) {
      case 'T': {
        if (f.data.size() != 8 || !Digits(f.data)) break;
        const int month = std::stoi(f.data.substr(0, 2));
        if (month < 1 || month > 12) break;
        // A December call announced in January belongs to the year before.
        const int year = local.tm_year + 1900 - (month > local.tm_mon + 2 ? 1 : 0);
        call.date = f.data.substr(0, 4) + std::to_string(year);
        call.time = f.data.substr(4, 4);
        break;
      }
      case 'R': call.number = Absence(f.data, "NO-NUMBER"); break;
      case 'N': call.name = Absence(f.data, "NO NAME"); break;
      default: break;
    }
  }
  return call;
}

std::string CallerIdLine(const char* type, const CallerIdCall& c) {
  return std::string(type) + ": *DATE*" + c.date + "*TIME*" + c.time + "*LINE*" + Clean(c.line, "-") + "*NMBR*" +
         Clean(c.number, "NO-NUMBER") + "*MESG*NONE*NAME*" + Clean(c.name, "NO NAME") + "*";
}

std::string RingInfoLine(const std::string& line, int count, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char time[48];
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return "CIDINFO: *LINE*" + Clean(line, "-") + "*RING*" + std::to_string(count < 0 ? 0 : count) + "*TIME*" + time + "*";
}

struct CallerIdFeed::Client {
  int fd = -1;
  bool live = false;  // past "300 End of connection startup"
  int sendLog = -1;   // -1 as configured, 0 no_log, 1 send_log
  Clock::time_point helloEnd;
  std::string in, out;
  std::vector<std::string> held;  // CID and ring lines that came during the startup
  std::size_t heldCalls = 0;      // of them the CID lines, whose calls are in the log too
  bool closing = false;
};

CallerIdFeed::CallerIdFeed(CallerIdFeedOptions options) : options_(std::move(options)) {}

CallerIdFeed::~CallerIdFeed() { Stop(); }

bool CallerIdFeed::Start(std::string* error) {
  const std::string where = options_.address + ":" + std::to_string(options_.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int gai = getaddrinfo(options_.address.c_str(), std::to_string(options_.port).c_str(), &hints, &found);
  if (gai != 0) {
    *error = "caller-ID feed " + where + ": " + gai_strerror(gai);
    return false;
  }
  std::string problem = "no address";
  for (addrinfo* a = found; a && listenFd_ < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 16) == 0) {
      listenFd_ = fd;
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
      port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    } else {
      problem = std::strerror(errno);
      close(fd);
    }
  }
  freeaddrinfo(found);
  if (listenFd_ < 0) {
    *error = "caller-ID feed " + where + ": cannot listen: " + problem;
    return false;
  }
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void CallerIdFeed::Announce(const CallerIdCall& call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(call);
    while (log_.size() > options_.logLimit) log_.pop_front();
    outgoing_.push_back(CallerIdLine("CID", call) + "\n");
  }
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0 && write(wakeFd_, &one, sizeof one) < 0) {
    // Saturated only if the thread is far behind; it wakes anyway.
  }
}

void CallerIdFeed::Ring(const std::string& line, int count, std::time_t now) {
  if (!options_.sendRingInfo) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outgoing_.push_back(RingInfoLine(line, count, now) + "\n");
  }
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0 && write(wakeFd_, &one, sizeof one) < 0) {
  }
}

void CallerIdFeed::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0 && write(wakeFd_, &one, sizeof one) < 0) {
  }
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

void CallerIdFeed::Run() {
  std::vector<std::unique_ptr<Client>> clients;
  const std::string greeting = std::string("200 Server: pavrino-monitor ") + PAVRINO_VERSION_TEXT +
                               "\n210 API: 1.0 Feature Set 1\n";
  for (;;) {
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      lines.swap(outgoing_);
    }
    for (auto& c : clients)
      for (const std::string& l : lines) {
        if (c->live) c->out += l;
        else {
          c->held.push_back(l);
          if (l.compare(0, 4, "CID:") == 0) ++c->heldCalls;
        }
      }

    // Clients whose startup wait is over get the log and the end of the startup.
    const auto now = Clock::now();
    for (auto& c : clients) {
      if (c->live || now < c->helloEnd) continue;
      const bool send = c->sendLog == 1 || (c->sendLog == -1 && options_.sendLogByDefault);
      if (!send) {
        c->out += "251 Call log not sent\n";
      } else {
        std::vector<CallerIdCall> history;
        if (options_.history) {
          history = options_.history();
        } else {
          std::lock_guard<std::mutex> lock(mutex_);
          history.assign(log_.begin(), log_.end());
          // Calls announced during this client's startup come as CID lines after it.
          if (history.size() >= c->heldCalls) history.resize(history.size() - c->heldCalls);
        }
        if (history.empty()) {
          c->out += "252 Call log empty\n";
        } else {
          c->out += "254 Start of call log\n";
          for (const CallerIdCall& call : history) c->out += CallerIdLine("CIDLOG", call) + "\n";
          c->out += "250 End of call log\n";
        }
      }
      c->out += "300 End of connection startup\n";
      for (const std::string& l : c->held) c->out += l;
      c->held.clear();
      c->heldCalls = 0;
      c->live = true;
    }

    std::vector<pollfd> fds;
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& c : clients) fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    int timeout = 200;
    for (auto& c : clients)
      if (!c->live) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c->helloEnd - now).count() + 1;
        timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(timeout, left)));
      }
    poll(fds.data(), fds.size(), timeout);
    if (fds[0].revents & POLLIN) {
      std::uint64_t drain;
      while (read(wakeFd_, &drain, sizeof drain) > 0) {
      }
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = *clients[i];
      const short ev = fds[i + 2].revents;
      if (ev & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          if (n == 0 || (errno != EAGAIN && errno != EINTR)) c.closing = true;
        } else {
          c.in.append(buf, static_cast<std::size_t>(n));
          std::size_t eol;
          while ((eol = c.in.find_first_of("\r\n")) != std::string::npos) {
            const std::string line = c.in.substr(0, eol);
            c.in.erase(0, eol + 1);
            if (line == "GOODBYE") c.closing = true;
            else if (!c.live && line == "HELLO: CMD: no_log") c.sendLog = 0;
            else if (!c.live && line == "HELLO: CMD: send_log") c.sendLog = 1;
            // Anything else, a blank keep-alive line included, is ignored.
          }
          if (c.in.size() > 4096) c.closing = true;  // no line that long is ours to read
        }
      }
      if (!c.closing && !c.out.empty() && (ev & POLLOUT)) {
        const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) c.out.erase(0, static_cast<std::size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR) c.closing = true;
      }
      if (c.out.size() > options_.maxPendingBytes) {
        options_.log(LogLevel::Info, "caller-ID feed: a client that reads nothing was disconnected");
        c.closing = true;
      }
    }
    for (auto it = clients.begin(); it != clients.end();) {
      if ((*it)->closing) {
        close((*it)->fd);
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        if (clients.size() >= options_.maxClients) {
          const char full[] = "MSG: Too many clients connected\n";
          (void)!send(fd, full, sizeof full - 1, MSG_NOSIGNAL);
          close(fd);
          continue;
        }
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->out = greeting;
        c->helloEnd = Clock::now() + std::chrono::milliseconds(static_cast<long long>(options_.helloSeconds * 1000));
        clients.push_back(std::move(c));
      }
    }
  }
  for (auto& c : clients) close(c->fd);
}

}  // namespace pavrino::bridges
