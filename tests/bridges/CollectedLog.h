// The lines a bridge logs, each after its level as StderrLog writes it,
// collected for a test to look through; the sink may be called from the
// bridge's threads.
#ifndef PAVRINO_TESTS_BRIDGES_COLLECTED_LOG_H
#define PAVRINO_TESTS_BRIDGES_COLLECTED_LOG_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BridgeLog.h"

namespace pavrino::bridges {

struct CollectedLog {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

  BridgeLog sink() const {
    auto m = mutex;
    auto l = lines;
    return [m, l](LogLevel level, const std::string& line) {
      std::lock_guard<std::mutex> lock(*m);
      l->push_back(std::string(level == LogLevel::Error ? "error: " : level == LogLevel::Warning ? "warning: " : "") +
                   line);
    };
  }
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(*mutex);
    int n = 0;
    for (const std::string& l : *lines) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Has(const std::string& text) const { return Count(text) > 0; }
  std::string All() const {
    std::lock_guard<std::mutex> lock(*mutex);
    std::string out;
    for (const std::string& l : *lines) out += l + "\n";
    return out;
  }
};

}  // namespace pavrino::bridges

#endif  // PAVRINO_TESTS_BRIDGES_COLLECTED_LOG_H
