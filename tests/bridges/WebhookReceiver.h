// webhook_receiver.py (Python's http.server) for the bridges' tests, on a
// free loopback port: it logs each request and checks its signature.
#ifndef PAVRINO_TESTS_BRIDGES_WEBHOOK_RECEIVER_H
#define PAVRINO_TESTS_BRIDGES_WEBHOOK_RECEIVER_H

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace pavrino::testsupport {

class Receiver {
 public:
  Receiver(const TempDir& dir, const std::string& mode, int count = 0, bool secret = true)
      : port_(FreeLoopbackPort()), log_(dir / ("requests-" + mode + ".jsonl")), mode_(mode), count_(count) {
    secretFile_ = secret ? dir / "secret" : "-";
  }
  bool Start() {
    process_ = std::make_unique<Child>();
    process_->Start({"python3", PAVRINO_WEBHOOK_RECEIVER, std::to_string(port_), log_, secretFile_, mode_,
                     std::to_string(count_)});
    return WaitFor([&] {
      for (const std::string& l : process_->lines())
        if (l == "listening") return true;
      return false;
    }, 10);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  int port_;
  std::string log_, secretFile_, mode_;
  int count_;
  std::unique_ptr<Child> process_;
};


}  // namespace pavrino::testsupport

#endif  // PAVRINO_TESTS_BRIDGES_WEBHOOK_RECEIVER_H
