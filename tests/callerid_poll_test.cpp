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

// A line carrying one caller-ID burst: quiet line, the burst, a little line
// noise (its short spacings close the final run of 1s), silence, and then
// noise again whose first sample change ends the message.
struct Line {
  Signal signal;
  std::size_t messageEnd;  // sample at which the demodulator ends the message
};

Line CallerIdLine(const std::vector<std::uint8_t>& message, std::size_t lead, std::uint32_t seed) {
  Line line;
  line.signal = Silence(lead);
  Append(line.signal, FskBurst(message));
  Append(line.signal, Noise(4.0, 40, seed));
  Append(line.signal, Silence(600));
  line.messageEnd = line.signal.size();
  Append(line.signal, Noise(4.0, 400, seed + 1));
  return line;
}

// The page whose records carry sample `sample` of channel `channel` when
// `channels` channels are interleaved one record each in turn.
std::size_t PageOf(std::size_t sample, std::size_t channel, std::size_t channels) {
  return (sample / kBlockSamples * channels + channel) / kPageRecords;
}

TEST(CallerIdPoll, TwoChannelsAtOnceBesideDtmf) {
  DeviceImage device;
  const auto single = SingleDataMessage("03151230", "5550100");
  const auto multiple = MultipleDataMessage("12312359", "8005551234", "DOE JOHN");
  const Line line0 = CallerIdLine(single, 300, 11);
  const Line line1 = CallerIdLine(multiple, 500, 21);
  Signal line2 = Silence(200);
  Append(line2, DtmfDigits("159#", 0.08, 0.08, 40.0));

  const std::vector<Page> input = InterleavePages({Quantize(line0.signal), Quantize(line1.signal), Quantize(line2)});
  const std::vector<std::string> reports = device.Poll(input);

  std::vector<std::string> callerIds;
  std::string digits;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    for (const std::string& e : Entries(reports[i], '1')) callerIds.push_back(std::to_string(i) + e);
    for (const std::string& e : Entries(reports[i], '2'))
      if (e[1] == '2') digits += e[3];
  }
  const std::vector<std::string> expected = {
      std::to_string(PageOf(line0.messageEnd, 0, 3)) + ".01|T03151230|R5550100",
      std::to_string(PageOf(line1.messageEnd, 1, 3)) + ".11|T12312359|R8005551234|NDOE JOHN",
  };
  EXPECT_EQ(callerIds, expected);
  EXPECT_EQ(digits, "159#");
}

TEST(CallerIdPoll, MultipleDataMessageWithATwentyCharacterName) {
  DeviceImage device;
  const std::string name = "MARIA-JOSE ABERNATHY";
  ASSERT_EQ(name.size(), 20u);
  const Line line = CallerIdLine(MultipleDataMessage("07041505", "2125550199", name), 100, 5);
  const std::vector<Page> input = SingleChannelPages(Quantize(line.signal), 6);
  const std::vector<std::string> reports = device.Poll(input);
  std::vector<std::string> callerIds;
  for (std::size_t i = 0; i < reports.size(); ++i)
    for (const std::string& e : Entries(reports[i], '1')) callerIds.push_back(std::to_string(i) + e);
  const std::size_t endPage = line.messageEnd / kBlockSamples / kPageRecords;
  EXPECT_EQ(callerIds, std::vector<std::string>{std::to_string(endPage) + ".61|T07041505|R2125550199|N" + name});
}

}  // namespace
