#include "Secret.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "BridgeLog.h"

namespace pavrino::bridges {

void StderrLog(LogLevel level, const std::string& line) {
  const char* tag = level == LogLevel::Error ? "error: " : level == LogLevel::Warning ? "warning: " : "";
  const std::string whole = "pavrino-monitor: " + std::string(tag) + line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

bool ReadSecret(const std::string& file, const char* envName, bool optional, std::string* secret,
                std::string* error) {
  secret->clear();
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      *error = file + ": cannot be read: " + std::strerror(errno);
      return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
    if (s.empty()) {
      *error = file + ": the file is empty";
      return false;
    }
    if (s.find('\n') != std::string::npos || s.find('\0') != std::string::npos) {
      *error = file + ": the secret must be one line";
      return false;
    }
    *secret = s;
    return true;
  }
  const char* value = envName ? std::getenv(envName) : nullptr;
  if (value && *value) {
    *secret = value;
    return true;
  }
  if (optional) return true;
  *error = std::string("no secret: give a file, or set ") + (envName ? envName : "the environment variable");
  return false;
}

}  // namespace pavrino::bridges
