// POSIX file layer. Every read must reach the device: the page cache would
// answer a repeated DataPage read from memory, so the path is opened with
// O_DIRECT and read through a static, aligned bounce buffer (O_DIRECT needs
// aligned memory and the caller's buffers are not). File systems that refuse
// O_DIRECT (tmpfs, some FUSE mounts) get a plain read-only open instead.
#if !defined(_WIN32)

#include "platform/File.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace pavrino {
namespace {

constexpr std::uint32_t kBounceBytes = 16384;  // the largest read: one DataPage
alignas(4096) unsigned char bounce[kBounceBytes];

}  // namespace

FileHandle FileOpen(const char* path) {
  int fd = -1;
#if defined(O_DIRECT)
  do {
    fd = ::open(path, O_RDONLY | O_DIRECT | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  if (errno != EINVAL) return kInvalidFileHandle;
#endif
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kInvalidFileHandle : fd;
}

int32_t FileSeek(FileHandle handle, std::uint32_t offset) {
  return ::lseek(static_cast<int>(handle), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset) ? 1 : 0;
}

int32_t FileRead(FileHandle handle, void* buffer, std::uint32_t count, std::uint32_t* bytesRead) {
  *bytesRead = 0;
  if (count > kBounceBytes) return 0;
  const int fd = static_cast<int>(handle);
  std::uint32_t done = 0;
  int32_t ok = 1;
  // A device may deliver a read in pieces; keep reading until all arrived or it ends.
  while (done < count) {
    const ssize_t got = ::read(fd, bounce + done, count - done);
    if (got < 0) {
      const int error = errno;
      if (error == EINTR) continue;
#if defined(O_DIRECT)
      // A disk whose logical sectors are larger than 512 bytes refuses our
      // 512-aligned direct reads: read through the page cache from then on.
      const int flags = error == EINVAL ? ::fcntl(fd, F_GETFL) : -1;
      if (flags >= 0 && (flags & O_DIRECT) && ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0) continue;
#endif
      ok = 0;
      break;
    }
    if (got == 0) break;  // end of the device
    done += static_cast<std::uint32_t>(got);
  }
  std::memcpy(buffer, bounce, done);
  *bytesRead = done;
  return ok;
}

int32_t FileClose(FileHandle handle) {
  return ::close(static_cast<int>(handle)) == 0 ? 1 : 0;
}

}  // namespace pavrino

#endif  // !_WIN32
