#include "RecordingFiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace pavrino::tools {
namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool IsLaterPart(const std::string& name, std::string* first) {
  const std::string tail = ".wav";
  if (!EndsWith(name, tail)) return false;
  const std::size_t dash = name.rfind("-part");
  if (dash == std::string::npos || dash == 0) return false;
  const std::string number = name.substr(dash + 5, name.size() - tail.size() - dash - 5);
  if (number.empty() || number.size() > 9 || number[0] == '0') return false;
  for (char c : number)
    if (c < '0' || c > '9') return false;
  if (std::stoi(number) < 2) return false;
  *first = name.substr(0, dash) + tail;
  return true;
}

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::vector<RecordingFile> RecordingFiles(int dirFd, const std::string& first, std::string* blocked) {
  std::vector<RecordingFile> files;
  if (blocked) blocked->clear();
  if (dirFd < 0 || !IsPlainFileName(first)) return files;
  const auto add = [&](const std::string& name) {
    struct stat st {};
    const bool there = fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno == ENOENT) return false;
    if (!there || !S_ISREG(st.st_mode)) {
      if (blocked) *blocked = name;
      return false;
    }
    files.push_back({name, static_cast<std::int64_t>(st.st_size)});
    return true;
  };
  if (!add(first) || !EndsWith(first, ".wav")) return files;
  const std::string base = first.substr(0, first.size() - 4);
  for (int part = 2; add(PartName(base, part)); ++part) {
  }
  return files;
}

std::string RecordingJsonName(const std::string& first) {
  const std::size_t dot = first.rfind('.');
  return (dot == std::string::npos ? first : first.substr(0, dot)) + ".json";
}

}  // namespace pavrino::tools
