// Caller ID end to end through the shared library: synthesized bursts in
// DataPages of a device image file, polled with PavrinoReadData.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FskSignal.h"
#include "Pages.h"
#include "Signal.h"
#include "pavrino/PavrinoDevice.h"

namespace {

using namespace pavrino::testsupport;

constexpr off_t kDataPageOffset = 10240;
constexpr off_t kImageBytes = 65536;

// A device image: a plain file whose DataPage region is rewritten before each
// poll.
class DeviceImage {
 public:
  DeviceImage() {
    char name[] = "/tmp/pavrino-callerid-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(ftruncate(fd_, kImageBytes), 0);
    device_ = PavrinoInit(path_.c_str());
    EXPECT_GE(device_, 0);
  }
  ~DeviceImage() {
    PavrinoClose(device_);
    close(fd_);
    unlink(path_.c_str());
  }
  // One report per page, in order.
  std::vector<std::string> Poll(const std::vector<Page>& pages) {
    std::vector<std::string> reports;
    std::vector<std::uint8_t> page(PAVRINO_DATA_PAGE_BYTES);
    std::vector<char> report(PAVRINO_REPORT_BYTES);
    for (const Page& p : pages) {
      EXPECT_EQ(pwrite(fd_, p.data(), p.size(), kDataPageOffset), static_cast<ssize_t>(p.size()));
      PavrinoReadData(device_, page.data(), report.data());
      reports.emplace_back(report.data());
    }
    return reports;
  }

 private:
  int fd_ = -1;
  int32_t device_ = -1;
  std::string path_;
};

// Entries ".<channel><code><value>" of a report whose values hold no ".".
std::vector<std::string> Entries(const std::string& report, char code) {
  std::vector<std::string> out;
  std::size_t at = report.find('.');
  while (at != std::string::npos) {
    const std::size_t next = report.find('.', at + 1);
    const std::string entry = report.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (entry.size() >= 3 && entry[2] == code) out.push_back(entry);
    at = next;
  }
  return out;
}

// The position of the last turning point of a slot's samples, fed from its
// first block: a sample that reverses the waveform against the last two
// distinct values (a plateau keeps them).
std::size_t LastTurningPoint(const Samples& s) {
  std::uint8_t last = s[0], prev = s[0];
  std::size_t turn = 0;
  for (std::size_t p = 1; p < s.size(); ++p) {
    if ((s[p] < last && last >= prev) || (s[p] > last && last <= prev)) turn = p;
    if (s[p] != last) prev = last, last = s[p];
  }
  return turn;
}

// A line carrying one caller-ID burst on a silent line. The message ends in
// the block whose last sample lies 9 samples after the burst's last turning
// point (no turning point can follow within 8): the poll of that block's
// record reports it. The burst is placed so that this is sample `endAt`,
// the first of its block: one sample earlier would be the block before.
struct Line {
  Samples samples;
  std::size_t messageEnd;  // sample at which the demodulator ends the message
};

Line CallerIdLine(const std::vector<std::uint8_t>& message, std::size_t endAt) {
  const auto build = [&message](std::size_t lead) {
    Signal signal = Silence(lead);
    Append(signal, FskBurst(message));
    Append(signal, Silence(2000));
    Line line;
    line.samples = Quantize(signal);
    line.messageEnd = LastTurningPoint(line.samples) + 9;
    return line;
  };
  const std::size_t endAfterOne = build(1).messageEnd;
  EXPECT_LT(endAfterOne, endAt);
  const Line line = build(endAt - endAfterOne + 1);
  EXPECT_EQ(line.messageEnd, endAt);
  return line;
}

TEST(CallerIdPoll, TwoChannelsAtOnceBesideDtmf) {
  DeviceImage device;
  const auto single = SingleDataMessage("03151230", "5550100");
  const auto multiple = MultipleDataMessage("12312359", "8005551234", "DOE JOHN");
  // Records of channel c's block b are number 3 b + c: block 256 of
  // channel 0 opens page 3, block 341 of channel 1 page 4.
  const Line line0 = CallerIdLine(single, 256 * kBlockSamples);
  const Line line1 = CallerIdLine(multiple, 341 * kBlockSamples);
  Signal line2 = Silence(200);
  Append(line2, DtmfDigits("159#", 0.08, 0.08, 40.0));

  const std::vector<Page> input = InterleavePages({line0.samples, line1.samples, Quantize(line2)});
  const std::vector<std::string> reports = device.Poll(input);

  std::vector<std::string> callerIds;
  std::string digits;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    for (const std::string& e : Entries(reports[i], '1')) callerIds.push_back(std::to_string(i) + e);
    for (const std::string& e : Entries(reports[i], '2'))
      if (e[1] == '2') digits += e[3];
  }
  const std::vector<std::string> expected = {
      "3.01|T03151230|R5550100",
      "4.11|T12312359|R8005551234|NDOE JOHN",
  };
  EXPECT_EQ(callerIds, expected);
  EXPECT_EQ(digits, "159#");
}

TEST(CallerIdPoll, MultipleDataMessageWithATwentyCharacterName) {
  DeviceImage device;
  const std::string name = "MARIA-JOSE ABERNATHY";
  ASSERT_EQ(name.size(), 20u);
  // Block 512 opens page 2.
  const Line line = CallerIdLine(MultipleDataMessage("07041505", "2125550199", name), 512 * kBlockSamples);
  const std::vector<Page> input = SingleChannelPages(line.samples, 6);
  const std::vector<std::string> reports = device.Poll(input);
  std::vector<std::string> callerIds;
  for (std::size_t i = 0; i < reports.size(); ++i)
    for (const std::string& e : Entries(reports[i], '1')) callerIds.push_back(std::to_string(i) + e);
  EXPECT_EQ(callerIds, std::vector<std::string>{"2.61|T07041505|R2125550199|N" + name});
}

}  // namespace
