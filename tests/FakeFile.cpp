#include "FakeFile.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace pavrino {
namespace fake {
namespace {

struct State {
  std::vector<Call> calls;
  std::vector<std::uint8_t> image = std::vector<std::uint8_t>(kImageBytes, 0);
  std::map<FileHandle, std::uint32_t> positions;
  FileHandle nextHandle = kFirstHandle;
  std::set<std::string> failingPaths;
  std::set<int> failingSeeks, failingReads, failingCloses;
  std::map<int, std::uint32_t> shortReads;
  int seeks = 0, reads = 0, closes = 0;
};

State& S() {
  static State state;
  return state;
}

}  // namespace

void Reset() { S() = State(); }
const std::vector<Call>& Calls() { return S().calls; }

std::vector<Call> CallsOf(Op op) {
  std::vector<Call> out;
  for (const Call& c : S().calls)
    if (c.op == op) out.push_back(c);
  return out;
}

void FailOpenOf(const std::string& path) { S().failingPaths.insert(path); }
void FailSeek(int index) { S().failingSeeks.insert(index); }
void FailRead(int index) { S().failingReads.insert(index); }
void ShortRead(int index, std::uint32_t bytes) { S().shortReads[index] = bytes; }
void FailClose(int index) { S().failingCloses.insert(index); }

void Write(std::uint32_t offset, const std::vector<std::uint8_t>& bytes) {
  std::copy(bytes.begin(), bytes.end(), S().image.begin() + offset);
}

}  // namespace fake

using namespace fake;

FileHandle FileOpen(const char* path) {
  State& s = S();
  const FileHandle h = s.failingPaths.count(path) ? kInvalidFileHandle : s.nextHandle++;
  if (h != kInvalidFileHandle) s.positions[h] = 0;
  s.calls.push_back({Op::Open, h, 0, 0, path});
  return h;
}

int32_t FileSeek(FileHandle handle, std::uint32_t offset) {
  State& s = S();
  const bool fails = s.failingSeeks.count(s.seeks++) != 0;
  s.calls.push_back({Op::Seek, handle, offset, 0, {}});
  if (fails) return 0;  // the position stays where it was
  s.positions[handle] = offset;
  return 1;
}

int32_t FileRead(FileHandle handle, void* buffer, std::uint32_t count, std::uint32_t* bytesRead) {
  State& s = S();
  const int index = s.reads++;
  std::uint32_t& position = s.positions[handle];
  s.calls.push_back({Op::Read, handle, count, position, {}});
  if (s.failingReads.count(index)) {
    *bytesRead = 0;
    return 0;
  }
  std::uint32_t n = count;
  if (auto it = s.shortReads.find(index); it != s.shortReads.end()) n = std::min(n, it->second);
  n = std::min<std::uint32_t>(n, kImageBytes - std::min(position, kImageBytes));
  std::memcpy(buffer, s.image.data() + position, n);
  position += n;
  *bytesRead = n;
  return 1;
}

int32_t FileClose(FileHandle handle) {
  State& s = S();
  const bool fails = s.failingCloses.count(s.closes++) != 0;
  s.calls.push_back({Op::Close, handle, 0, 0, {}});
  s.positions.erase(handle);
  return fails ? 0 : 1;
}

}  // namespace pavrino
