// POSIX file layer. Every read must reach the device: the page cache would
// answer a repeated DataPage read from memory, so the path is opened with
// O_DIRECT and read through a static, aligned bounce buffer (O_DIRECT needs
// aligned memory and the caller's buffers are not). A disk whose logical
// sectors are larger than 512 bytes refuses the device's 512-aligned reads
// with EINVAL: those are read as the 4096-aligned range around them, still
// direct. File systems that refuse O_DIRECT (tmpfs, some FUSE mounts) get a
// plain read-only open instead, and every read first drops what the page
// cache holds of its range, so that it too reaches the file.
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

constexpr std::uint32_t kLargestRead = kPageBytes;  // one DataPage
// Every logical sector size up to 4096 bytes divides 4096: a read aligned to
// it in offset, length and memory suits all of them. Linux keeps logical
// sectors within the memory page (4096 bytes on x86); a disk with larger
// ones would fail its reads, never fall back to the page cache.
constexpr std::uint32_t kWideAlignment = 4096;
// The largest read and, around it, the wide alignment's rounding at each end.
constexpr std::uint32_t kBounceBytes = kLargestRead + 2 * kWideAlignment;
alignas(kWideAlignment) unsigned char bounce[kBounceBytes];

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

namespace {

// Reads `count` bytes at the descriptor's position into the bounce buffer
// as the wide-aligned range around them, then moves the position past what
// was delivered, as a read of its own would. Returns the bytes of the
// request delivered (from `*start` in the bounce buffer), or -1 with errno.
ssize_t ReadWideAligned(int fd, std::uint32_t count, std::uint32_t* start) {
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0) return -1;
  const off_t first = position / kWideAlignment * kWideAlignment;
  const off_t end = (position + count + kWideAlignment - 1) / kWideAlignment * kWideAlignment;
  ssize_t got;
  do {
    got = ::pread(fd, bounce, static_cast<std::size_t>(end - first), first);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  const off_t past = got - (position - first);  // delivered from the request's start on
  const ssize_t delivered = past <= 0 ? 0 : past > static_cast<off_t>(count) ? count : static_cast<ssize_t>(past);
  if (::lseek(fd, position + delivered, SEEK_SET) < 0) return -1;
  *start = static_cast<std::uint32_t>(position - first);
  return delivered;
}

}  // namespace

int32_t FileRead(FileHandle handle, void* buffer, std::uint32_t count, std::uint32_t* bytesRead) {
  *bytesRead = 0;
  if (count > kLargestRead) return 0;
  const int fd = static_cast<int>(handle);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return 0;
#if defined(O_DIRECT)
  const bool direct = (flags & O_DIRECT) != 0;
#else
  const bool direct = false;
#endif
  // Read through the page cache, the file's cached pages of the range are
  // dropped first, so that the read has to fetch them again.
#if defined(POSIX_FADV_DONTNEED)
  if (!direct) {
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position >= 0) (void)::posix_fadvise(fd, position, count, POSIX_FADV_DONTNEED);
  }
#endif
  // One read per request, as ReadFile does: a short delivery is what the
  // device had. Reading on would start past the DataPage's offset, where the
  // device answers with zeros that walk as channel-0 records.
  std::uint32_t start = 0;
  ssize_t got;
  do {
    got = ::read(fd, bounce, count);
  } while (got < 0 && errno == EINTR);  // nothing delivered yet
  // Larger logical sectors than the request's alignment: the aligned range
  // around it, still past the page cache.
  if (got < 0 && errno == EINVAL && direct) got = ReadWideAligned(fd, count, &start);
  if (got < 0) return 0;
  std::memcpy(buffer, bounce + start, static_cast<std::size_t>(got));
  *bytesRead = static_cast<std::uint32_t>(got);
  return 1;
}

int32_t FileClose(FileHandle handle) {
  return ::close(static_cast<int>(handle)) == 0 ? 1 : 0;
}

}  // namespace pavrino

#endif  // !_WIN32
