#include "DeviceReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pavrino/PavrinoDevice.h"

namespace pavrino::monitor {
namespace {

constexpr off_t kDataPageOffset = 10240;  // bytes
constexpr std::size_t kAlignment = 4096;  // for O_DIRECT

}  // namespace

DeviceReader::~DeviceReader() {
  if (!thread_.joinable()) return;
  bool reading;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reading = state_ == State::Reading;
    state_ = State::Quit;
  }
  signal_.notify_all();
  if (reading) {
    thread_.detach();  // the buffer and the descriptor stay with it
    return;
  }
  thread_.join();
  // The descriptor is left to the process's end: closing a file whose
  // server has stopped would wait for it.
  std::free(buffer_);
}

bool DeviceReader::Open(const std::string& path, std::string* error) {
  // Every read must reach the device: the page cache would answer a repeated
  // read from memory. File systems that refuse O_DIRECT get a plain open.
  int fd = -1;
#if defined(O_DIRECT)
  fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC | O_NOCTTY);
#endif
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  void* buffer = nullptr;
  if (::posix_memalign(&buffer, kAlignment, PAVRINO_DATA_PAGE_BYTES) != 0) {
    ::close(fd);
    *error = "no memory for its page";
    return false;
  }
  fd_ = fd;
  buffer_ = static_cast<std::uint8_t*>(buffer);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void DeviceReader::Run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      signal_.wait(lock, [this] { return state_ == State::Asked || state_ == State::Quit; });
      if (state_ == State::Quit) return;
      state_ = State::Reading;
      since_ = std::chrono::steady_clock::now();
    }
    // One read per page, as the poll makes it: a short delivery is what the
    // device had.
    ssize_t got;
    for (;;) {
      got = ::pread(fd_, buffer_, PAVRINO_DATA_PAGE_BYTES, kDataPageOffset);
      if (got >= 0 || errno != EINTR) {
#if defined(O_DIRECT)
        // A disk whose logical sectors are larger than 512 bytes refuses
        // these direct reads: read through the page cache from then on.
        const int flags = got < 0 && errno == EINVAL ? ::fcntl(fd_, F_GETFL) : -1;
        if (flags >= 0 && (flags & O_DIRECT) && ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) == 0) continue;
#endif
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_ == State::Quit) return;
      bytes_ = got < 0 ? -1 : static_cast<std::int32_t>(got);
      state_ = State::Ended;
    }
    signal_.notify_all();
  }
}

void DeviceReader::Request() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Idle) return;
    state_ = State::Asked;
  }
  signal_.notify_all();
}

bool DeviceReader::busy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ != State::Idle;
}

bool DeviceReader::WaitUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(mutex_);
  return signal_.wait_until(lock, until, [this] { return state_ == State::Ended || state_ == State::Idle; });
}

bool DeviceReader::readingSince(std::chrono::steady_clock::time_point* since) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != State::Reading) return false;
  *since = since_;
  return true;
}

bool DeviceReader::Take(std::int32_t* bytes, const std::uint8_t** page) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != State::Ended) return false;
  *bytes = bytes_;
  *page = buffer_;
  state_ = State::Idle;
  return true;
}

}  // namespace pavrino::monitor
