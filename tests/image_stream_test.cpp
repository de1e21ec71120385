// The shared library on a device image file: a stream of DataPages with DTMF
// digits, each page written into the image before the poll that reads it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Pages.h"
#include "Signal.h"
#include "pavrino/PavrinoDevice.h"

namespace {

namespace ts = pavrino::testsupport;

constexpr double kWindowSeconds = 248 / 16000.0;  // 15.5 ms

TEST(ImageStream, DigitsWrittenBetweenPollsAreReported) {
  char path[] = "/tmp/pavrino-stream-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 64512 + 512), 0);

  // Tones and pauses last whole windows from the stream's start, so every
  // window is all tone or all silence and each hold count is the tone's length
  // in windows. Channel 4 dials 1 5 9 # (5 windows on, 2 off), channel 1
  // dials 2 A (3 on, 4 off); every digit is released by the first window
  // after it: channel 1 at windows 3 and 10, channel 4 at 5, 12, 19 and 26.
  std::vector<ts::Samples> channels(5);
  channels[4] = ts::Quantize(ts::DtmfDigits("159#", 5 * kWindowSeconds, 2 * kWindowSeconds, 40));
  channels[1] = ts::Quantize(ts::DtmfDigits("2A", 3 * kWindowSeconds, 4 * kWindowSeconds, 40));
  ASSERT_EQ(channels[4].size(), 28u * 248);
  const std::vector<ts::Page> pages = ts::InterleavePages(channels);
  ASSERT_EQ(pages.size(), 3u);

  ::testing::internal::CaptureStdout();
  const std::int32_t device = PavrinoInit(path);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(device, 0);
  std::string reports;
  std::vector<std::uint8_t> page(PAVRINO_DATA_PAGE_BYTES);
  std::vector<char> report(PAVRINO_REPORT_BYTES);
  std::int32_t records = 0;
  for (const ts::Page& p : pages) {
    ASSERT_EQ(pwrite(fd, p.data(), p.size(), 10240), static_cast<ssize_t>(p.size()));
    records += PavrinoReadData(device, page.data(), report.data());
    reports += report.data();
  }
  EXPECT_EQ(records, 5 * 28 * 4);
  EXPECT_EQ(reports, ".1223.4215.12A3.4255.4295.42#5");
  EXPECT_NE(PavrinoClose(device), 0);
  close(fd);
  unlink(path);
}

}  // namespace
