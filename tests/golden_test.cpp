// One fixed, seeded stream of DataPages on eight lines, polled through the
// library's operations; its EventReports must match the golden file
// tests/data/golden_reports.txt byte for byte on every build (Linux, 32- and
// 64-bit Windows). The file layer below stands in for the device and serves
// the stream's pages one per DataPage read; everything above it is the
// library's own code, the same objects the shared library is made of.
//
// Set PAVRINO_GOLDEN_OUTPUT to a path to have the reports written there.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FskSignal.h"
#include "LineSignal.h"
#include "Pages.h"
#include "Signal.h"
#include "VectorPath.h"
#include "pavrino/PavrinoDevice.h"
#include "platform/File.h"

namespace ts = pavrino::testsupport;

namespace {

constexpr std::uint32_t kDataPageOffset = 10240;

const ts::Page* servedPage = nullptr;  // what the next DataPage read returns
std::uint32_t position = 0;

}  // namespace

// The device: every DataPage read returns the page being served.
namespace pavrino {

FileHandle FileOpen(const char*) { return 3; }
int32_t FileSeek(FileHandle, std::uint32_t offset) {
  position = offset;
  return 1;
}
int32_t FileRead(FileHandle, void* buffer, std::uint32_t count, std::uint32_t* bytesRead) {
  if (position == kDataPageOffset && count == servedPage->size()) {
    std::memcpy(buffer, servedPage->data(), count);
  } else {
    std::memset(buffer, 0, count);
  }
  *bytesRead = count;
  return 1;
}
int32_t FileClose(FileHandle) { return 1; }

}  // namespace pavrino

namespace {

constexpr double kLineSeconds = 10.0;

// `what` placed at `seconds` into a line of kLineSeconds.
void Put(ts::Signal& line, const ts::Signal& what, double seconds) { ts::MixInto(line, what, ts::SamplesFor(seconds)); }

// A caller-ID burst as the line carries it: the burst, a short stretch of
// noise, silence (in which the message ends, 9 samples after the last
// turning point), and noise again.
ts::Signal CallerId(const std::vector<std::uint8_t>& message, const ts::FskOptions& options, std::uint32_t seed) {
  ts::Signal burst = ts::FskBurst(message, options);
  ts::Append(burst, ts::Noise(4.0, 40, seed));
  ts::Append(burst, ts::Silence(600));
  ts::Append(burst, ts::Noise(4.0, 400, seed + 1));
  return burst;
}

// The eight lines of the stream. The lines without caller ID carry low noise
// throughout.
std::vector<ts::Samples> Lines() {
  std::vector<ts::Signal> lines(8);
  for (std::uint32_t c = 0; c < 8; ++c)
    lines[c] = c >= 4 && c <= 6 ? ts::Silence(ts::SamplesFor(kLineSeconds))
                                : ts::Noise(1.5, ts::SamplesFor(kLineSeconds), 100 + c);

  // 0: ten digits, 80 ms on, 60 ms off.
  Put(lines[0], ts::DtmfDigits("0123456789", 0.080, 0.060, 40.0), 0.3);
  // 1: the other six keys, loud, then again softer (still above the level
  // that the loud digits raised the threshold to).
  Put(lines[1], ts::DtmfDigits("*#ABCD", 0.090, 0.070, 55.0), 0.5);
  Put(lines[1], ts::DtmfDigits("*#ABCD", 0.070, 0.060, 45.0), 4.0);
  // 2: two rings of a 25 Hz ringing voltage, 1 s on, 2 s off.
  Put(lines[2], ts::RingCadence(25.0, 200.0, {1.0, 2.0}, 2), 0.5);
  // 3: a 450 Hz tone cadence, 0.5 s on, 0.5 s off.
  Put(lines[3], ts::ToneCadence(450.0, 30.0, {0.5, 0.5}, 3), 1.0);
  // 4: a single-data caller-ID message.
  Put(lines[4], CallerId(ts::SingleDataMessage("12251030", "5550100"), {}, 40), 1.0);
  // 5: a multiple-data message with a name, softer and with a shorter preamble.
  ts::FskOptions soft;
  soft.amplitude = 35.0;
  soft.seizureBits = 100;
  soft.markBits = 150;
  Put(lines[5], CallerId(ts::MultipleDataMessage("03151230", "5550123", "PAVRINO TEST"), soft, 50), 2.0);
  // 6: a call: ring, the caller ID between the rings, ring, then a dialled number.
  Put(lines[6], ts::RingCadence(20.0, 200.0, {1.0, 2.5}, 2), 0.2);
  Put(lines[6], CallerId(ts::SingleDataMessage("01020304", "5551234"), {}, 60), 1.7);
  Put(lines[6], ts::DtmfDigits("42", 0.070, 0.070, 45.0), 8.0);
  // 7: a digit too quiet to count, and one too short to count.
  Put(lines[7], ts::DtmfDigits("9", 0.200, 0.100, 4.0), 1.0);
  Put(lines[7], ts::DtmfDigits("7", 0.030, 0.100, 40.0), 3.0);

  std::vector<ts::Samples> samples;
  for (const ts::Signal& line : lines) samples.push_back(ts::Quantize(line));
  return samples;
}

// The poll results of the whole stream, one line per poll: "<poll> <records> <report>".
std::string PollTheStream() {
  const std::vector<ts::Page> pages = ts::InterleavePages(Lines());
  ::testing::internal::CaptureStdout();  // the open message
  const std::int32_t device = PavrinoInit("golden");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(device, 0);

  std::ostringstream out;
  std::vector<std::uint8_t> page(PAVRINO_DATA_PAGE_BYTES);
  std::vector<char> report(PAVRINO_REPORT_BYTES);
  for (std::size_t p = 0; p < pages.size(); ++p) {
    servedPage = &pages[p];
    const std::int32_t records = PavrinoReadData(device, page.data(), report.data());
    out << p << ' ' << records << ' ' << report.data() << '\n';
  }
  EXPECT_NE(PavrinoClose(device), 0);
  return out.str();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The events of every channel in order: code and value of each entry.
struct Events {
  std::string digits;                    // DTMF digits in order
  std::vector<std::string> callerIds;    // caller-ID texts
  int rings = 0;                         // ring entries
  int tones = 0;                         // tone entries
};

std::map<int, Events> EventsByChannel(const std::string& polls) {
  std::map<int, Events> events;
  std::istringstream lines(polls);
  for (std::string line; std::getline(lines, line);) {
    const std::string report = line.substr(line.find(' ', line.find(' ') + 1) + 1);
    for (std::size_t at = report.find('.'); at != std::string::npos;) {
      const std::size_t next = report.find('.', at + 1);
      const std::string entry = report.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
      Events& e = events[entry[0] - '0'];
      switch (entry[1]) {
        case '1': e.callerIds.push_back(entry.substr(2)); break;
        case '2': e.digits += entry[2]; break;
        case '3': ++e.rings; break;
        case '4': ++e.tones; break;
        default: ADD_FAILURE() << "unknown event code in " << entry;
      }
      at = next;
    }
  }
  return events;
}

TEST(Golden, ReportsMatchTheGoldenFile) {
  const std::string polls = PollTheStream();
  if (const char* output = std::getenv("PAVRINO_GOLDEN_OUTPUT")) std::ofstream(output, std::ios::binary) << polls;
  const char* data = std::getenv("PAVRINO_TEST_DATA");
  ASSERT_NE(data, nullptr) << "PAVRINO_TEST_DATA names the test data folder";
  const std::string golden = ReadFile(std::string(data) + "/golden_reports.txt");
  ASSERT_FALSE(golden.empty()) << "missing " << data << "/golden_reports.txt";
  EXPECT_EQ(polls, golden);
}

// The same reports on each narrower vector path than the processor's own (on
// a processor without AVX2 or AVX-512 these runs take the path it has).
TEST(Golden, BaselinePathMatchesTheGoldenFile) {
  const char* data = std::getenv("PAVRINO_TEST_DATA");
  ASSERT_NE(data, nullptr) << "PAVRINO_TEST_DATA names the test data folder";
  const std::string golden = ReadFile(std::string(data) + "/golden_reports.txt");
  for (pavrino::VectorLevel level : {pavrino::VectorLevel::kSse2, pavrino::VectorLevel::kAvx2}) {
    pavrino::LimitVectorLevel(level);
    const std::string polls = PollTheStream();
    pavrino::LimitVectorLevel(pavrino::VectorLevel::kAvx512);
    EXPECT_EQ(polls, golden) << "vector level " << static_cast<int>(level);
  }
}

// What the stream was made of, found again in its reports.
TEST(Golden, ReportsHoldTheEventsOfTheStream) {
  std::map<int, Events> events = EventsByChannel(PollTheStream());
  EXPECT_EQ(events[0].digits, "0123456789");
  EXPECT_EQ(events[1].digits, "*#ABCD*#ABCD");
  EXPECT_GT(events[2].rings, 0);
  EXPECT_GT(events[3].tones, 0);
  EXPECT_EQ(events[4].callerIds, std::vector<std::string>{"|T12251030|R5550100"});
  EXPECT_EQ(events[5].callerIds, std::vector<std::string>{"|T03151230|R5550123|NPAVRINO TEST"});
  EXPECT_GT(events[6].rings, 0);
  EXPECT_EQ(events[6].callerIds, std::vector<std::string>{"|T01020304|R5551234"});
  EXPECT_EQ(events[6].digits, "42");
  EXPECT_TRUE(events[7].digits.empty()) << events[7].digits;
  for (int c : {0, 1, 4, 5, 7}) EXPECT_EQ(events[c].rings, 0) << c;
  for (int c : {0, 1, 2, 4, 5, 6, 7}) EXPECT_EQ(events[c].tones, 0) << c;
  for (int c : {0, 1, 2, 3, 7}) EXPECT_TRUE(events[c].callerIds.empty()) << c;
  for (int c : {2, 3, 4, 5}) EXPECT_TRUE(events[c].digits.empty()) << c;
}

}  // namespace
