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

DeviceReader::Shared::~Shared() {
  // The descriptor is left to the process's end: closing a file whose
  // server has stopped would wait for it.
  std::free(buffer);
}

DeviceReader::~DeviceReader() {
  if (!thread_.joinable()) return;
  bool reading;
  {
    std::lock_guard<std::mutex> lock(s_->mutex);
    reading = s_->state == Shared::State::Reading;
    s_->state = Shared::State::Quit;
  }
  s_->signal.notify_all();
  if (reading) thread_.detach();  // it ends when its read does, and frees what it shares
  else thread_.join();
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
  s_ = std::make_shared<Shared>();
  s_->fd = fd;
  s_->buffer = static_cast<std::uint8_t*>(buffer);
  thread_ = std::thread([s = s_] { Run(s); });
  return true;
}

void DeviceReader::Run(const std::shared_ptr<Shared>& s) {
  using State = Shared::State;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(s->mutex);
      s->signal.wait(lock, [&] { return s->state == State::Asked || s->state == State::Quit; });
      if (s->state == State::Quit) return;
      s->state = State::Reading;
      s->since = std::chrono::steady_clock::now();
    }
    // One read per page, as the poll makes it: a short delivery is what the
    // device had.
    ssize_t got;
    for (;;) {
      got = ::pread(s->fd, s->buffer, PAVRINO_DATA_PAGE_BYTES, kDataPageOffset);
      if (got >= 0 || errno != EINTR) {
#if defined(O_DIRECT)
        // A disk whose logical sectors are larger than 512 bytes refuses
        // these direct reads: read through the page cache from then on.
        const int flags = got < 0 && errno == EINVAL ? ::fcntl(s->fd, F_GETFL) : -1;
        if (flags >= 0 && (flags & O_DIRECT) && ::fcntl(s->fd, F_SETFL, flags & ~O_DIRECT) == 0) continue;
#endif
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (s->state == State::Quit) return;
      s->bytes = got < 0 ? -1 : static_cast<std::int32_t>(got);
      s->state = State::Ended;
    }
    s->signal.notify_all();
  }
}

void DeviceReader::Request() {
  {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->state != Shared::State::Idle) return;
    s_->state = Shared::State::Asked;
  }
  s_->signal.notify_all();
}

bool DeviceReader::busy() {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->state != Shared::State::Idle;
}

bool DeviceReader::WaitUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(s_->mutex);
  return s_->signal.wait_until(lock, until, [this] {
    return s_->state == Shared::State::Ended || s_->state == Shared::State::Idle;
  });
}

bool DeviceReader::readingSince(std::chrono::steady_clock::time_point* since) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  if (s_->state != Shared::State::Reading) return false;
  *since = s_->since;
  return true;
}

bool DeviceReader::Take(std::int32_t* bytes, const std::uint8_t** page) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  if (s_->state != Shared::State::Ended) return false;
  *bytes = s_->bytes;
  *page = s_->buffer;
  s_->state = Shared::State::Idle;
  return true;
}

}  // namespace pavrino::monitor
