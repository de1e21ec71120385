#include "DeviceFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pavrino/PavrinoDevice.h"

namespace pavrino::monitor {
namespace {

constexpr long long kDataPageOffset = 10240;                               // bytes
constexpr long long kDataPageEnd = kDataPageOffset + PAVRINO_DATA_PAGE_BYTES;  // 26624
constexpr long kFuseMagic = 0x65735546;                                   // statfs f_type of FUSE

}  // namespace

bool CheckDevicePath(const std::string& path, std::string* error, std::string* warning) {
  warning->clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (S_ISBLK(st.st_mode)) return true;
  if (S_ISDIR(st.st_mode)) {
    *error = "it is a folder";
    return false;
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    *error = "a FIFO or socket cannot be a device";
    return false;
  }
  if (S_ISCHR(st.st_mode)) {
    *error = "a character device is not a device of this kind (a block device or a device image is)";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "not a block device or a regular file";
    return false;
  }
  if (st.st_size < kDataPageEnd) {
    *error = "not a device: a file of " + std::to_string(static_cast<long long>(st.st_size)) +
             " bytes is too short to hold the DataPage (bytes 10240 to 26623)";
    return false;
  }
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kFuseMagic) return true;
  *warning = path + " is a regular file, not a block device: it is read as a device image";
  return true;
}

bool LockDevice(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // the descriptor stays open: the lock lasts
  const int why = errno;
  ::close(fd);
  if (why == EWOULDBLOCK) {
    *error = "another process is monitoring it (it holds the device's lock); two monitors of one device split its "
             "records between them, so both would lose events";
    return false;
  }
  // A file system without locks still lets the monitor work.
  return true;
}

std::int32_t OpenDevice(const std::string& path) {
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  if (saved >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  const std::int32_t device = PavrinoInit(path.c_str());
  std::fflush(stdout);
  if (saved >= 0) {
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
  return device;
}

std::string WhyNotOpened(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "the library could not open it";
}

}  // namespace pavrino::monitor
