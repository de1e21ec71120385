// Peers started by tests and benchmarks: free loopback ports, a temporary
// folder, and programs (a broker, a subscriber, an HTTP receiver) run as
// child processes with their output collected line by line.
#ifndef PAVRINO_TESTSUPPORT_CHILD_PROCESS_H
#define PAVRINO_TESTSUPPORT_CHILD_PROCESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pavrino::testsupport {

inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A loopback socket that listens on a port of the kernel's choice (in *port)
// and never accepts: a peer that does not answer, or a port in use. -1 on failure.
inline int ListeningLoopbackSocket(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

inline bool PortAccepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A datagram socket bound at PATH, as a service manager's notify socket; -1 on failure.
inline int BoundDatagramSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Polls CONDITION every 20 ms for up to SECONDS.
inline bool WaitFor(const std::function<bool()>& condition, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline bool HaveProgram(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char name[] = "/tmp/pavrino-bridges-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& leaf) const { return (path / leaf).string(); }
};

inline void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A child process; its standard output and error go to LINES, one entry per line.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  bool Start(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;  // no other child inherits them
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    readFd_ = fds[0];
    reader_ = std::thread([this] {
      std::string pending;
      char buf[4096];
      ssize_t n;
      while ((n = read(readFd_, buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(pending.substr(0, eol));
          pending.erase(0, eol + 1);
        }
      }
    });
    return pid_ > 0;
  }

  // SIGNAL (0: none, only the wait), then waits for the process and its
  // output; a process still there after 5 s is killed.
  void Stop(int signal = SIGTERM) {
    if (pid_ > 0) {
      if (signal) kill(pid_, signal);
      if (!WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (readFd_ >= 0) close(readFd_);
    readFd_ = -1;
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  pid_t pid_ = -1;
  int readFd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// What the sqlite3 program prints for SQL on the database DB (fields split
// by '|', a line feed after each row), with its errors.
inline std::string Sqlite(const std::string& db, const std::string& sql) {
  Child sqlite;
  if (!sqlite.Start({"sqlite3", "-batch", db, sql})) return "cannot run sqlite3\n";
  sqlite.Stop(0);
  std::string out;
  for (const std::string& line : sqlite.lines()) out += line + "\n";
  return out;
}

}  // namespace pavrino::testsupport

#endif  // PAVRINO_TESTSUPPORT_CHILD_PROCESS_H
