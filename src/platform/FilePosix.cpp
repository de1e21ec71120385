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
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "Channels.h"

namespace pavrino {
namespace {

constexpr std::uint32_t kBounceBytes = kPageBytes;  // the largest read: one DataPage
alignas(4096) unsigned char bounce[kBounceBytes];

}  // namespace

namespace {

// Opens without blocking, so that a FIFO nobody writes cannot hang the open.
int OpenNonBlocking(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags | O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Only what can be a device: regular files (images), block and character
// devices. Directories, FIFOs and sockets are refused, as the Windows open
// refuses them. The descriptor reads blocking from then on.
bool KeepIfDevice(int fd) {
  struct stat st;
  const bool device = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
  const int flags = device ? ::fcntl(fd, F_GETFL) : -1;
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return false;
  }
  return true;
}

}  // namespace

FileHandle FileOpen(const char* path) {
  int fd = -1;
#if defined(O_DIRECT)
  fd = OpenNonBlocking(path, O_DIRECT);
  if (fd < 0 && errno != EINVAL) return kInvalidFileHandle;
#endif
  if (fd < 0) fd = OpenNonBlocking(path, 0);
  if (fd < 0 || !KeepIfDevice(fd)) return kInvalidFileHandle;
  return fd;
}

int32_t FileSeek(FileHandle handle, std::uint32_t offset) {
  return ::lseek(static_cast<int>(handle), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset) ? 1 : 0;
}

int32_t FileRead(FileHandle handle, void* buffer, std::uint32_t count, std::uint32_t* bytesRead) {
  *bytesRead = 0;
  if (count > kBounceBytes) return 0;
  const int fd = static_cast<int>(handle);
  // One read per request, as ReadFile does: a short delivery is what the
  // device had. Reading on would start past the DataPage's offset, where the
  // device answers with zeros that walk as channel-0 records.
  ssize_t got;
  for (;;) {
    got = ::read(fd, bounce, count);
    if (got >= 0) break;
    const int error = errno;
    if (error == EINTR) continue;  // nothing delivered yet
#if defined(O_DIRECT)
    // A disk whose logical sectors are larger than 512 bytes refuses our
    // 512-aligned direct reads: read through the page cache from then on.
    const int flags = error == EINVAL ? ::fcntl(fd, F_GETFL) : -1;
    if (flags >= 0 && (flags & O_DIRECT) && ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0) continue;
#endif
    return 0;
  }
  std::memcpy(buffer, bounce, static_cast<std::size_t>(got));
  *bytesRead = static_cast<std::uint32_t>(got);
  return 1;
}

int32_t FileClose(FileHandle handle) {
  return ::close(static_cast<int>(handle)) == 0 ? 1 : 0;
}

}  // namespace pavrino

#endif  // !_WIN32
