// The Win32 file layer against real files, through Windows paths (under Wine
// the build tree lies on drive Z:), and the device operations over it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "pavrino/PavrinoDevice.h"
#include "platform/File.h"

namespace {

using pavrino::FileHandle;
using pavrino::kInvalidFileHandle;

constexpr std::uint32_t kDataPageOffset = 10240;
constexpr std::uint32_t kStatusPageOffset = 64512;
constexpr std::uint32_t kImageBytes = 40960 + 2048 * 512;  // up to the last VolumeCommand sector

// The folder of this test program, as a Windows path with a trailing backslash.
std::string ProgramFolder() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, n);
  return folder.substr(0, folder.find_last_of("\\/") + 1);
}

// Byte b of the image: a pattern that differs from sector to sector.
std::uint8_t ImageByte(std::uint32_t b) { return static_cast<std::uint8_t>((b / 512) * 7 + b % 251); }

class Win32FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    path_ = ProgramFolder() + "win32_file_" + name + ".img";
    missing_ = ProgramFolder() + "win32_file_" + name + ".missing";
    DeleteFileA(missing_.c_str());
    std::vector<std::uint8_t> image(kImageBytes);
    for (std::uint32_t b = 0; b < kImageBytes; ++b) image[b] = ImageByte(b);
    HANDLE h = CreateFileA(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "cannot create " << path_;
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, image.data(), kImageBytes, &written, nullptr));
    ASSERT_EQ(written, kImageBytes);
    CloseHandle(h);
  }
  void TearDown() override { DeleteFileA(path_.c_str()); }

  std::string path_;
  std::string missing_;
};

TEST_F(Win32FileTest, OpenSeekReadClose) {
  const FileHandle h = pavrino::FileOpen(path_.c_str());
  ASSERT_NE(h, kInvalidFileHandle);

  struct Case {
    std::uint32_t offset;
    std::uint32_t count;
  };
  // The StatusPage, the DataPage, a VolumeCommand sector, and back to the start.
  for (const Case& c : {Case{kStatusPageOffset, PAVRINO_STATUS_PAGE_BYTES}, Case{kDataPageOffset, PAVRINO_DATA_PAGE_BYTES},
                        Case{40960 + 1029 * 512, 512}, Case{0, 512}}) {
    SCOPED_TRACE(c.offset);
    std::vector<std::uint8_t> buffer(c.count, 0xEE);
    std::uint32_t got = 0;
    EXPECT_NE(pavrino::FileSeek(h, c.offset), 0);
    EXPECT_NE(pavrino::FileRead(h, buffer.data(), c.count, &got), 0);
    EXPECT_EQ(got, c.count);
    std::vector<std::uint8_t> expected(c.count);
    for (std::uint32_t i = 0; i < c.count; ++i) expected[i] = ImageByte(c.offset + i);
    EXPECT_EQ(buffer, expected);
  }
  EXPECT_NE(pavrino::FileClose(h), 0);
}

TEST_F(Win32FileTest, ReadAtTheEndDeliversNothing) {
  const FileHandle h = pavrino::FileOpen(path_.c_str());
  ASSERT_NE(h, kInvalidFileHandle);
  std::uint8_t buffer[512];
  std::uint32_t got = 99;
  EXPECT_NE(pavrino::FileSeek(h, kImageBytes), 0);
  EXPECT_NE(pavrino::FileRead(h, buffer, sizeof buffer, &got), 0);  // end of file is no failure
  EXPECT_EQ(got, 0u);
  EXPECT_NE(pavrino::FileClose(h), 0);
}

TEST_F(Win32FileTest, MissingPathFailsAndIsNeverCreated) {
  EXPECT_EQ(pavrino::FileOpen(missing_.c_str()), kInvalidFileHandle);
  EXPECT_EQ(GetFileAttributesA(missing_.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Win32FileTest, OpensForReadingOnly) {
  const FileHandle h = pavrino::FileOpen(path_.c_str());
  ASSERT_NE(h, kInvalidFileHandle);
  const std::uint8_t byte = 0;
  DWORD written = 0;
  EXPECT_FALSE(WriteFile(reinterpret_cast<HANDLE>(h), &byte, 1, &written, nullptr));
  EXPECT_EQ(written, 0u);
  EXPECT_NE(pavrino::FileClose(h), 0);
}

TEST_F(Win32FileTest, OthersMayReadButNotWriteWhileOpen) {
  const FileHandle h = pavrino::FileOpen(path_.c_str());
  ASSERT_NE(h, kInvalidFileHandle);

  HANDLE reader = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);

  HANDLE writer = CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);

  // A second open of the layer itself succeeds: the device is shared for reading.
  const FileHandle second = pavrino::FileOpen(path_.c_str());
  EXPECT_NE(second, kInvalidFileHandle);
  if (second != kInvalidFileHandle) {
    EXPECT_NE(pavrino::FileClose(second), 0);
  }
  EXPECT_NE(pavrino::FileClose(h), 0);
}

TEST_F(Win32FileTest, DoesNotOpenAFileOthersHaveOpenForWriting) {
  HANDLE writer = CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(pavrino::FileOpen(path_.c_str()), kInvalidFileHandle);  // share mode leaves writers out
  CloseHandle(writer);
}

// The five operations over the Win32 layer and a device image file.
TEST_F(Win32FileTest, DeviceOperationsOverAnImageFile) {
  ::testing::internal::CaptureStdout();
  const std::int32_t device = PavrinoInit(path_.c_str());
  const std::string opened = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(device, 0);
  EXPECT_TRUE(std::regex_match(opened, std::regex(std::regex_replace(path_, std::regex(R"([\\.])"), R"(\$&)") +
                                                  R"( opened\. fd = [1-9][0-9]*\.\r?\n)")))
      << opened;

  std::vector<std::uint8_t> status(PAVRINO_STATUS_PAGE_BYTES);
  EXPECT_NE(PavrinoReadStatus(device, status.data()), 0);
  for (std::uint32_t i = 0; i < PAVRINO_STATUS_PAGE_BYTES; ++i) ASSERT_EQ(status[i], ImageByte(kStatusPageOffset + i)) << i;

  const std::uint8_t volumes[8] = {0, 1, 2, 3, 252, 253, 254, 255};
  EXPECT_NE(PavrinoSetVolumes(device, volumes), 0);  // every command sector lies inside the image

  // The image's DataPage: the channel byte of record i is ImageByte(10240 + 64 i).
  std::vector<std::uint8_t> page(PAVRINO_DATA_PAGE_BYTES);
  std::vector<char> report(PAVRINO_REPORT_BYTES, 'x');
  std::int32_t valid = 0;
  for (std::uint32_t i = 0; i < 256; ++i) valid += ImageByte(kDataPageOffset + 64 * i) < 8 ? 1 : 0;
  EXPECT_EQ(PavrinoReadData(device, page.data(), report.data()), valid);
  for (std::uint32_t i = 0; i < PAVRINO_DATA_PAGE_BYTES; ++i) ASSERT_EQ(page[i], ImageByte(kDataPageOffset + i)) << i;

  EXPECT_NE(PavrinoClose(device), 0);
}

TEST_F(Win32FileTest, DeviceOpenOfAMissingPathFails) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(PavrinoInit(missing_.c_str()), -1);
  const std::string message = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(message == "failed to open " + missing_ + "!!!\n" || message == "failed to open " + missing_ + "!!!\r\n")
      << message;
  EXPECT_EQ(GetFileAttributesA(missing_.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
