// The POSIX file layer against real files laid out like the device: a sparse
// image with known bytes at the DataPage, the StatusPage and a volume command.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Pages.h"
#include "platform/File.h"
#include "pavrino/PavrinoDevice.h"

namespace {

using namespace pavrino;

constexpr std::uint32_t kDataPage = 10240;
constexpr std::uint32_t kStatusPage = 64512;
constexpr std::uint32_t kLastVolumeCommand = 1089024;  // volume 255, channel 7
constexpr off_t kImageBytes = kLastVolumeCommand + 512;

std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + seed * 7 + i / 251) & 0xFF);
  return v;
}

// A sparse device image in a directory of its own.
class ImageFile {
 public:
  explicit ImageFile(const std::string& dirBase, off_t size = kImageBytes) {
    std::string templ = dirBase + "/pavrino-posix-XXXXXX";
    dir_ = mkdtemp(templ.data()) ? templ : "";
    path_ = dir_ + "/dev0";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ok_ = !dir_.empty() && fd >= 0 && ::ftruncate(fd, size) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~ImageFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  bool Ok() const { return ok_; }
  const std::string& Path() const { return path_; }
  const std::string& Dir() const { return dir_; }
  // Writes through a descriptor of its own, as the device's firmware would.
  void Put(off_t offset, const std::vector<std::uint8_t>& bytes) const {
    const int fd = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

 private:
  std::string dir_, path_;
  bool ok_ = false;
};

std::string TempBase() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Directories on different file systems: the disk (O_DIRECT) and, where it
// exists, a tmpfs that refuses O_DIRECT (the plain open).
std::vector<std::string> Bases() {
  std::vector<std::string> out{TempBase()};
  struct stat st;
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0)
    out.push_back("/dev/shm");
  return out;
}

std::int32_t OpenQuietly(const std::string& path) {
  ::testing::internal::CaptureStdout();
  const std::int32_t device = PavrinoInit(path.c_str());
  ::testing::internal::GetCapturedStdout();
  return device;
}

TEST(PosixFile, ReadsTheDevicesRegionsThroughTheLibrary) {
  for (const std::string& base : Bases()) {
    SCOPED_TRACE(base);
    ImageFile image(base);
    ASSERT_TRUE(image.Ok());
    const auto status = Pattern(PAVRINO_STATUS_PAGE_BYTES, 1);
    testsupport::Page page = testsupport::EmptyPage();
    const auto samples = Pattern(62, 2);
    testsupport::WriteRecord(page, 0, 3, 255, samples.data());
    testsupport::WriteRecord(page, 255, 7, 0, samples.data());
    image.Put(kStatusPage, status);
    image.Put(kDataPage, page);

    const std::int32_t device = OpenQuietly(image.Path());
    ASSERT_GE(device, 0);
    std::vector<std::uint8_t> gotStatus(PAVRINO_STATUS_PAGE_BYTES), gotPage(PAVRINO_DATA_PAGE_BYTES);
    std::vector<char> report(PAVRINO_REPORT_BYTES);
    EXPECT_NE(PavrinoReadStatus(device, gotStatus.data()), 0);
    EXPECT_EQ(gotStatus, status);
    EXPECT_EQ(PavrinoReadData(device, gotPage.data(), report.data()), 2);
    EXPECT_EQ(gotPage, page);
    const std::uint8_t loudest[8] = {255, 255, 255, 255, 255, 255, 255, 255};
    EXPECT_NE(PavrinoSetVolumes(device, loudest), 0) << "the last command lies at the image's end";
    EXPECT_NE(PavrinoClose(device), 0);
  }
}

TEST(PosixFile, ARepeatedDataPageReadSeesNewContent) {
  for (const std::string& base : Bases()) {
    SCOPED_TRACE(base);
    ImageFile image(base);
    ASSERT_TRUE(image.Ok());
    const std::int32_t device = OpenQuietly(image.Path());
    ASSERT_GE(device, 0);
    std::vector<std::uint8_t> got(PAVRINO_DATA_PAGE_BYTES);
    std::vector<char> report(PAVRINO_REPORT_BYTES);
    for (unsigned round = 0; round < 3; ++round) {
      testsupport::Page page = testsupport::EmptyPage();
      for (unsigned i = 0; i <= round; ++i) testsupport::WriteRecord(page, static_cast<int>(i * 50), 1, 9, nullptr, 0);
      page[PAVRINO_DATA_PAGE_BYTES - 1] = static_cast<std::uint8_t>(round);
      image.Put(kDataPage, page);
      EXPECT_EQ(PavrinoReadData(device, got.data(), report.data()), static_cast<std::int32_t>(round + 1));
      EXPECT_EQ(got, page);
    }
    PavrinoClose(device);
  }
}

TEST(PosixFile, ShortImagesGiveFailuresNotStaleData) {
  // An image that ends inside the DataPage: 3 whole records and part of a fourth.
  ImageFile image(TempBase(), kDataPage + 3 * 64 + 10);
  ASSERT_TRUE(image.Ok());
  testsupport::Page page = testsupport::EmptyPage();
  for (int i = 0; i < 4; ++i) testsupport::WriteRecord(page, i, 0, 255, nullptr, 0);
  image.Put(kDataPage, std::vector<std::uint8_t>(page.begin(), page.begin() + 3 * 64 + 10));
  const std::int32_t device = OpenQuietly(image.Path());
  ASSERT_GE(device, 0);
  std::vector<std::uint8_t> buffer(PAVRINO_DATA_PAGE_BYTES, 0);  // channel byte 0: valid if walked
  std::vector<char> report(PAVRINO_REPORT_BYTES);
  EXPECT_EQ(PavrinoReadData(device, buffer.data(), report.data()), 3);
  std::vector<std::uint8_t> status(PAVRINO_STATUS_PAGE_BYTES);
  EXPECT_EQ(PavrinoReadStatus(device, status.data()), 0) << "the StatusPage lies beyond the end";
  const std::uint8_t quiet[8] = {};
  EXPECT_EQ(PavrinoSetVolumes(device, quiet), 0);
  PavrinoClose(device);
}

TEST(PosixFile, OpensReadOnlyAndNeverCreates) {
  ImageFile image(TempBase());
  ASSERT_TRUE(image.Ok());
  const FileHandle h = FileOpen(image.Path().c_str());
  ASSERT_NE(h, kInvalidFileHandle);
  const int flags = ::fcntl(static_cast<int>(h), F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  char byte = 0;
  EXPECT_EQ(::write(static_cast<int>(h), &byte, 1), -1);
  EXPECT_NE(FileClose(h), 0);

  const std::string missing = image.Dir() + "/missing";
  EXPECT_EQ(FileOpen(missing.c_str()), kInvalidFileHandle);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(PavrinoInit(missing.c_str()), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "failed to open " + missing + "!!!\n");
  struct stat st;
  EXPECT_NE(::stat(missing.c_str(), &st), 0) << "the open must not create the path";
}

// Every read must reach the device, past the page cache, wherever the file
// system allows it.
TEST(PosixFile, OpensForDirectReadsWhereTheFileSystemAllowsThem) {
  for (const std::string& base : Bases()) {
    SCOPED_TRACE(base);
    ImageFile image(base);
    ASSERT_TRUE(image.Ok());
    const int probe = ::open(image.Path().c_str(), O_RDONLY | O_DIRECT);
    const bool directAllowed = probe >= 0;
    if (probe >= 0) ::close(probe);
    const FileHandle h = FileOpen(image.Path().c_str());
    ASSERT_NE(h, kInvalidFileHandle);
    EXPECT_EQ((::fcntl(static_cast<int>(h), F_GETFL) & O_DIRECT) != 0, directAllowed);
    FileClose(h);
  }
}

// A loop device over an image, with logical sectors of `sectorBytes`; empty
// where it cannot be set up (not root, no loop support).
class LoopDevice {
 public:
  LoopDevice(const std::string& image, int sectorBytes) {
    const std::string command =
        "losetup --sector-size " + std::to_string(sectorBytes) + " --show -f '" + image + "' 2>/dev/null";
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char line[256] = {};
      if (std::fgets(line, sizeof line, p)) path_ = std::string(line, std::strcspn(line, "\n"));
      if (::pclose(p) != 0) path_.clear();
    }
  }
  ~LoopDevice() {
    if (!path_.empty()) std::system(("losetup -d '" + path_ + "'").c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A disk whose logical sectors are 4096 bytes refuses the device's 512-aligned
// direct reads (EINVAL). They must still reach the disk: read through the
// page cache, a repeated DataPage read would come from memory and miss what
// the device wrote since. The image is written behind the loop device's back,
// so only a read that reaches it sees the new page.
TEST(PosixFile, DisksWithLargerSectorsAreStillReadPastThePageCache) {
  ImageFile image(TempBase());
  ASSERT_TRUE(image.Ok());
  LoopDevice loop(image.Path(), 4096);
  if (loop.Path().empty()) GTEST_SKIP() << "no loop device with 4096-byte sectors here (needs root and losetup)";
  const auto status = Pattern(PAVRINO_STATUS_PAGE_BYTES, 5);
  image.Put(kStatusPage, status);  // 64512 lies 3584 bytes into a 4096-byte sector

  const std::int32_t device = OpenQuietly(loop.Path());
  ASSERT_GE(device, 0);
  std::vector<std::uint8_t> got(PAVRINO_DATA_PAGE_BYTES + 1);  // read to an odd address
  std::vector<char> report(PAVRINO_REPORT_BYTES);
  for (unsigned round = 0; round < 3; ++round) {
    testsupport::Page page = testsupport::EmptyPage();
    for (unsigned i = 0; i <= round; ++i) testsupport::WriteRecord(page, static_cast<int>(i * 40), 2, 9, nullptr, 0);
    page[PAVRINO_DATA_PAGE_BYTES - 1] = static_cast<std::uint8_t>(round);
    image.Put(kDataPage, page);
    SCOPED_TRACE(round);
    EXPECT_EQ(PavrinoReadData(device, got.data() + 1, report.data()), static_cast<std::int32_t>(round + 1));
    EXPECT_TRUE(std::equal(page.begin(), page.end(), got.begin() + 1));
  }
  std::vector<std::uint8_t> gotStatus(PAVRINO_STATUS_PAGE_BYTES);
  EXPECT_NE(PavrinoReadStatus(device, gotStatus.data()), 0);
  EXPECT_EQ(gotStatus, status);
  PavrinoClose(device);

  // The layer itself: still direct after such reads, and the position moves
  // past what was delivered, as after any read.
  const FileHandle h = FileOpen(loop.Path().c_str());
  ASSERT_NE(h, kInvalidFileHandle);
  std::uint32_t count = 0;
  ASSERT_NE(FileSeek(h, kStatusPage), 0);
  EXPECT_NE(FileRead(h, gotStatus.data(), PAVRINO_STATUS_PAGE_BYTES, &count), 0);
  EXPECT_EQ(count, static_cast<std::uint32_t>(PAVRINO_STATUS_PAGE_BYTES));
  EXPECT_EQ(gotStatus, status);
  EXPECT_EQ(::lseek(static_cast<int>(h), 0, SEEK_CUR), static_cast<off_t>(kStatusPage + PAVRINO_STATUS_PAGE_BYTES));
  EXPECT_NE(::fcntl(static_cast<int>(h), F_GETFL) & O_DIRECT, 0) << "direct reads kept";
  FileClose(h);
}

TEST(PosixFile, TheOpeningMessageNamesTheDescriptor) {
  ImageFile image(TempBase());
  ASSERT_TRUE(image.Ok());
  ::testing::internal::CaptureStdout();
  const std::int32_t device = PavrinoInit(image.Path().c_str());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_GE(device, 0);
  const std::string prefix = image.Path() + " opened. fd = ";
  ASSERT_EQ(out.compare(0, prefix.size(), prefix), 0) << out;
  const int fd = std::atoi(out.c_str() + prefix.size());
  EXPECT_EQ(out, prefix + std::to_string(fd) + ".\n");
  struct stat byFd, byPath;
  ASSERT_EQ(::fstat(fd, &byFd), 0);
  ASSERT_EQ(::stat(image.Path().c_str(), &byPath), 0);
  EXPECT_EQ(byFd.st_ino, byPath.st_ino);
  EXPECT_NE(PavrinoClose(device), 0);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closing the device closes its descriptor";
}

// What cannot be a device fails at once: a FIFO that nobody writes would
// otherwise block the open for ever, a directory would open and read nothing.
TEST(PosixFile, RefusesDirectoriesFifosAndSockets) {
  ImageFile image(TempBase());
  ASSERT_TRUE(image.Ok());
  const std::string dir = image.Dir() + "/dir", fifo = image.Dir() + "/fifo", sock = image.Dir() + "/sock";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  struct Case {
    std::string path;
    bool opens;
  };
  for (const Case& c : {Case{dir, false}, Case{fifo, false}, Case{sock, false}, Case{image.Path(), true},
                        Case{"/dev/zero", true}}) {
    SCOPED_TRACE(c.path);
    ::testing::internal::CaptureStdout();
    const std::int32_t device = PavrinoInit(c.path.c_str());
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (!c.opens) {
      EXPECT_EQ(device, -1);
      EXPECT_EQ(out, "failed to open " + c.path + "!!!\n");
      continue;
    }
    ASSERT_GE(device, 0);
    const FileHandle h = FileOpen(c.path.c_str());
    ASSERT_NE(h, kInvalidFileHandle);
    EXPECT_EQ(::fcntl(static_cast<int>(h), F_GETFL) & O_NONBLOCK, 0) << "reads block as before";
    FileClose(h);
    PavrinoClose(device);
  }
  ::close(listener);
  ::unlink(sock.c_str());
  ::unlink(fifo.c_str());
  ::rmdir(dir.c_str());
}

// One read per request: a descriptor that has only half a page ready gives
// that half, and what arrives later is left for the next request. (A pipe
// stands in for a device that delivers a DataPage in pieces; reading on would
// fail here, and on the device would read zeros past the DataPage's offset.)
TEST(PosixFile, AShortDeliveryIsOneReadOfWhatArrived) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);  // a second read would fail with EAGAIN
  const auto first = Pattern(PAVRINO_DATA_PAGE_BYTES / 2, 3), second = Pattern(640, 4);
  ASSERT_EQ(::write(ends[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::vector<std::uint8_t> got(PAVRINO_DATA_PAGE_BYTES, 0xEE);
  std::uint32_t count = 0;
  EXPECT_NE(FileRead(ends[0], got.data(), PAVRINO_DATA_PAGE_BYTES, &count), 0);
  EXPECT_EQ(count, first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin()));
  EXPECT_EQ(got[first.size()], 0xEE) << "nothing written past what arrived";
  ASSERT_EQ(::write(ends[1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
  EXPECT_NE(FileRead(ends[0], got.data(), PAVRINO_DATA_PAGE_BYTES, &count), 0);
  EXPECT_EQ(count, second.size());
  EXPECT_TRUE(std::equal(second.begin(), second.end(), got.begin()));
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
