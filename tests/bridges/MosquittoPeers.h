// mosquitto and mosquitto_sub for the bridges' tests, each started on a
// free loopback port and stopped by the test.
#ifndef PAVRINO_TESTS_BRIDGES_MOSQUITTO_PEERS_H
#define PAVRINO_TESTS_BRIDGES_MOSQUITTO_PEERS_H

#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace pavrino::testsupport {

// mosquitto on 127.0.0.1:port with its persistence in a folder of its own,
// so that a restart keeps the subscriber's session and retained messages.
class Broker {
 public:
  explicit Broker(std::string extra = "allow_anonymous true\n") : port_(FreeLoopbackPort()), extra_(std::move(extra)) {}
  bool Start() {
    const std::string conf = dir_ / "mosquitto.conf";
    std::string text = "listener " + std::to_string(port_) + " 127.0.0.1\npersistence true\npersistence_location " +
                       dir_.path.string() + "/\n" + extra_;
    if (geteuid() == 0) text += "user root\n";  // else it would drop to a user who cannot read our folder
    WriteFile(conf, text);
    process_ = std::make_unique<Child>();
    if (!process_->Start({"mosquitto", "-c", conf})) return false;
    return WaitFor([&] { return PortAccepts(port_); }, 10);
  }
  void Stop() {
    if (process_) process_->Stop(SIGTERM);
  }
  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  int port_;
  std::string extra_;
  std::unique_ptr<Child> process_;
};

// mosquitto_sub with a lasting session (-c), QoS 1, topic and payload per line.
class Subscriber {
 public:
  Subscriber(int port, const std::string& topic, const std::string& id, std::vector<std::string> extra = {}) {
    // Line-buffered: into a pipe its output would wait in a block buffer.
    std::vector<std::string> argv = {"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port),
                                     "-t", topic, "-q", "1", "-v", "-d"};
    if (!id.empty()) argv.insert(argv.end(), {"-i", id, "-c"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_.Start(argv);
  }
  bool WaitSubscribed() {
    return WaitFor([&] {
      for (const std::string& l : process_.lines())
        if (l.find("received SUBACK") != std::string::npos) return true;
      return false;
    }, 10);
  }
  // Message lines only (not -d's "Client ..." lines): "topic payload".
  std::vector<std::string> messages(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : process_.lines())
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
  }
  // SIGKILL: mosquitto_sub can deadlock in its own SIGTERM handler when a
  // message arrives at that moment, and it has nothing to save.
  void Stop() { process_.Stop(SIGKILL); }
  ~Subscriber() { Stop(); }

 private:
  Child process_;
};


}  // namespace pavrino::testsupport

#endif  // PAVRINO_TESTS_BRIDGES_MOSQUITTO_PEERS_H
