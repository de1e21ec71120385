// The poll through the shared library, on a device image file whose DataPage
// region is rewritten before every PavrinoReadData: the order of the entries
// within one record, records of one channel in one page, the report's life,
// and ring and tone entries of cadenced line signals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "FskSignal.h"
#include "LineSignal.h"
#include "Pages.h"
#include "Signal.h"
#include "pavrino/PavrinoDevice.h"

namespace {

using namespace pavrino::testsupport;

constexpr std::streamoff kDataPageOffset = 10240;
constexpr std::size_t kImageBytes = 65536;

class DeviceImage {
 public:
  DeviceImage() {
    // Named per test and at random: test processes of several builds run at once.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    path_ = (std::filesystem::temp_directory_path() /
             ("pavrino-" + test + "-" + std::to_string(std::random_device{}())))
                .string();
    { std::ofstream(path_, std::ios::binary).write(std::string(kImageBytes, '\0').data(), kImageBytes); }
    file_.open(path_, std::ios::in | std::ios::out | std::ios::binary);
    EXPECT_TRUE(file_.is_open()) << path_;
    // A block of zeros on every channel brings each ring level low (it
    // survives resets); opening again resets every detector.
    device_ = PavrinoInit(path_.c_str());
    Page zeros = EmptyPage();
    const std::vector<std::uint8_t> block(kBlockSamples, 0);
    for (int c = 0; c < 8; ++c) WriteRecord(zeros, c, static_cast<std::uint8_t>(c), kLiveGate, block.data());
    Poll(zeros);
    PavrinoClose(device_);
    device_ = PavrinoInit(path_.c_str());
    EXPECT_EQ(device_, 0);
  }
  ~DeviceImage() {
    PavrinoClose(device_);
    file_.close();
    std::remove(path_.c_str());
  }
  DeviceImage(const DeviceImage&) = delete;
  DeviceImage& operator=(const DeviceImage&) = delete;

  std::string Poll(const Page& page, std::int32_t* valid = nullptr) {
    file_.seekp(kDataPageOffset);
    file_.write(reinterpret_cast<const char*>(page.data()), static_cast<std::streamsize>(page.size()));
    file_.flush();
    std::vector<std::uint8_t> buffer(PAVRINO_DATA_PAGE_BYTES);
    std::vector<char> report(PAVRINO_REPORT_BYTES, 'x');
    const std::int32_t n = PavrinoReadData(device_, buffer.data(), report.data());
    if (valid != nullptr) *valid = n;
    return report.data();
  }

 private:
  std::string path_;
  std::fstream file_;
  std::int32_t device_ = -1;
};

// A tone entry's power, roughly (1487 A / 2)^2 / 1550 for a steady sine of peak A.
double TonePowerScale(double amplitude) { return (1487 * amplitude / 2) * (1487 * amplitude / 2) / 1550; }

// One stream whose last block completes all four events, 144 blocks
// (6 tone windows) after the reset:
// - caller ID: a mark preamble and the single-data message
//   04 0F 30 33 31 35 31 32 33 30 35 35 35 30 31 30 30 FE (text
//   "|T03151230|R5550100") in samples 0..3719, followed only by signals whose
//   turning points stay at most 8 samples apart (DTMF "D", then 2200 Hz),
//   until a 30-sample plateau at 255 whose end, in the last block, is the
//   message's first long spacing;
// - DTMF: "D" (941 + 1633 Hz) fills windows 15..34 exactly; window 35 holds
//   none and releases the run: hold count 20;
// - ring: the level steps between 108 and 145 sixteen times, 200 samples
//   apart, the last 700 samples before the end (16 transitions, no group
//   faster than 128 samples); the plateau at 255 makes the 17th;
// - tone: 450 Hz of amplitude 25 over the last window.
Samples AllFourInTheLastBlock() {
  constexpr std::size_t kEnd = 144 * kBlockSamples;  // 8928
  constexpr std::size_t kFskEnd = 15 * 248;         // a DTMF window boundary
  constexpr std::size_t kDtmfEnd = kEnd - 248;
  constexpr std::size_t kPlateau = kEnd - 45;
  Signal s = Silence(kEnd);
  FskOptions fsk;
  fsk.seizureBits = 0;
  fsk.markBits = 80;
  fsk.trailingMarkBits = 30;
  Signal burst = FskBurst({0x04, 0x0F, 0x30, 0x33, 0x31, 0x35, 0x31, 0x32, 0x33, 0x30, 0x35, 0x35, 0x35, 0x30, 0x31,
                           0x30, 0x30, 0xFE},
                          fsk);
  burst.resize(kFskEnd);  // cuts only trailing mark
  MixInto(s, burst, 0);
  MixInto(s, DualTone(941, 1633, 40, 40, kDtmfEnd - kFskEnd), kFskEnd);
  MixInto(s, Sine(2200, 40, kPlateau - kDtmfEnd), kDtmfEnd);
  MixInto(s, Sine(450, 25, 24 * kBlockSamples), kEnd - 24 * kBlockSamples);
  int steps = 0;
  for (std::size_t n = 0; n < kEnd; ++n) {
    if (steps < 16 && n == kEnd - 700 - 200 * (15 - static_cast<std::size_t>(steps))) ++steps;
    s[n] += steps % 2 == 1 ? 145 - 128 : 108 - 128;
  }
  Samples out = Quantize(s);
  for (std::size_t n = kPlateau; n < kEnd; ++n) out[n] = n < kEnd - 15 ? 255 : 108;
  return out;
}

TEST(PollOrder, OneRecordGivesRingToneDtmfCallerIdInThatOrder) {
  DeviceImage image;
  const Samples samples = AllFourInTheLastBlock();
  const std::size_t blocks = samples.size() / kBlockSamples;
  std::string report;
  std::int32_t valid = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    Page page = EmptyPage();
    WriteRecord(page, 0, 2, kLiveGate, samples.data() + b * kBlockSamples);
    report = image.Poll(page, &valid);
    if (b + 1 < blocks) {
      EXPECT_EQ(report, "") << "block " << b;
    }
  }
  EXPECT_EQ(valid, 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(report, m, std::regex(R"(\.2317\.24(\d+)\.22D20\.21\|T03151230\|R5550100)")))
      << report;
  EXPECT_GE(std::stol(m[1]), 100000);
}

TEST(PollOrder, TwoRecordsOfOneChannelInAPageAdvanceItTwice) {
  DeviceImage image;
  // 48 blocks of tone on channel 5, two per page with a silent channel 1
  // record between: the 24th and 48th blocks are the second channel-5
  // records of pages 11 and 23.
  const Samples tone = Quantize(Sine(450, 30, 48 * kBlockSamples));
  const Samples silence(kBlockSamples, 128);
  for (int p = 0; p < 24; ++p) {
    Page page = EmptyPage();
    WriteRecord(page, 0, 5, kLiveGate, tone.data() + (2 * p) * kBlockSamples);
    WriteRecord(page, 1, 1, kLiveGate, silence.data());
    WriteRecord(page, 2, 5, kLiveGate, tone.data() + (2 * p + 1) * kBlockSamples);
    std::int32_t valid = 0;
    const std::string report = image.Poll(page, &valid);
    EXPECT_EQ(valid, 3);
    if (p == 11 || p == 23) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(report, m, std::regex(R"(\.54(\d+))"))) << "page " << p << ": " << report;
      EXPECT_NEAR(std::stod(m[1]), TonePowerScale(30), 0.05 * TonePowerScale(30));
    } else {
      EXPECT_EQ(report, "") << "page " << p;
    }
  }
}

TEST(PollOrder, ReportOfThePreviousPollIsGone) {
  DeviceImage image;
  const Samples tone = Quantize(Sine(450, 30, 24 * kBlockSamples));
  Page page = EmptyPage();
  for (int b = 0; b < 24; ++b) WriteRecord(page, b, 0, kLiveGate, tone.data() + b * kBlockSamples);
  std::int32_t valid = 0;
  ASSERT_NE(image.Poll(page, &valid), "");
  EXPECT_EQ(valid, 24);
  EXPECT_EQ(image.Poll(EmptyPage(), &valid), "");
  EXPECT_EQ(valid, 0);
}

struct Entry {
  std::size_t block;  // index of the channel's block that produced it
  std::string value;
};

// Polls `samples` of `channel` one block per page beside silent records of
// two other channels, and returns the entries of `code` on that channel.
std::vector<Entry> EntriesOf(DeviceImage& image, const Samples& samples, char channel, char code) {
  std::vector<Entry> out;
  const Samples silence(kBlockSamples, 128);
  const std::uint8_t ch = static_cast<std::uint8_t>(channel - '0');
  for (std::size_t b = 0; (b + 1) * kBlockSamples <= samples.size(); ++b) {
    Page page = EmptyPage();
    WriteRecord(page, 0, static_cast<std::uint8_t>((ch + 1) % 8), kLiveGate, silence.data());
    WriteRecord(page, 1, ch, kLiveGate, samples.data() + b * kBlockSamples);
    WriteRecord(page, 2, static_cast<std::uint8_t>((ch + 7) % 8), kLiveGate, silence.data());
    const std::string report = image.Poll(page);
    const std::string prefix = std::string(".") + channel + code;
    if (report.empty()) continue;
    EXPECT_EQ(report.rfind(prefix, 0), 0u) << "block " << b << ": " << report;
    EXPECT_EQ(report.find('.', 1), std::string::npos) << "block " << b << ": " << report;
    out.push_back({b, report.substr(prefix.size())});
  }
  return out;
}

TEST(PollOrder, RingBurstsReportFrom17UpInEachBurstOnly) {
  DeviceImage image;
  // 25 Hz, 1 s on, 4 s off: every half-cycle (320 samples) moves the mean
  // across the band once, 50 transitions a burst; the 4 s between bursts end
  // the run (more than 800 samples without a transition).
  const Samples ring = Quantize(RingCadence(25, 300, {1.0, 4.0}, 2));
  const std::vector<Entry> entries = EntriesOf(image, ring, '3', '3');
  std::vector<std::string> expected;
  for (int burst = 0; burst < 2; ++burst)
    for (int count = 17; count <= 50; ++count) expected.push_back(std::to_string(count));
  std::vector<std::string> values;
  for (const Entry& e : entries) {
    values.push_back(e.value);
    const std::size_t sample = e.block * kBlockSamples;
    EXPECT_TRUE(sample < 16000 || (sample >= 80000 && sample < 96000)) << "entry in block " << e.block;
  }
  EXPECT_EQ(values, expected);
}

TEST(PollOrder, ToneReportsOncePer24RecordsOfItsChannel) {
  DeviceImage image;
  const Samples tone = Quantize(ToneCadence(450, 20, {5 * 1488 / kSampleRate}, 1));
  ASSERT_EQ(tone.size(), 5u * 1488);
  const std::vector<Entry> entries = EntriesOf(image, tone, '6', '4');
  ASSERT_EQ(entries.size(), 5u);
  for (std::size_t w = 0; w < entries.size(); ++w) {
    EXPECT_EQ(entries[w].block, 24 * w + 23);
    EXPECT_NEAR(std::stod(entries[w].value), TonePowerScale(20), 0.05 * TonePowerScale(20));
  }
}

}  // namespace
