// The EventReport's size bound, PAVRINO_REPORT_BYTES: a page's report is its records'
// entries one after the other, a record adds at most one entry per event code,
// so 256 records of ring (at most 6 characters), tone (13), DTMF (14) and
// caller ID (3 + 195) entries and the NUL make 256 * 231 + 1 bytes.
//
// Each event is driven here to the longest entry a line can produce and
// checked against its share. One record cannot carry all four at their
// longest: a 195-character caller ID needs some 31600 samples of clean FSK up
// to that record, a hold count of five digits 10000 windows of one DTMF digit
// up to the record before it, and a three-digit ring count some 100
// transitions of ringing, so the four are measured apart and the bound is
// checked from the longest of each. Neither a ten-digit hold count (2^31
// windows, a year of one digit) nor a ten-digit tone power (a window's power
// stays below 23.4 million) can occur at all.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "FskSignal.h"
#include "LineSignal.h"
#include "Pages.h"
#include "Signal.h"
#include "pavrino/PavrinoPoll.h"

namespace {

namespace ts = pavrino::testsupport;

constexpr int kChannel = 0;

// The longest entry of one event code found while feeding `samples` to channel
// 0 of device 0 from the resets of a device open on, one record per poll.
std::string LongestEntryOf(const ts::Samples& samples, char code) {
  PavrinoResetDetectors();
  static char report[PAVRINO_REPORT_BYTES];
  std::uint8_t record[ts::kRecordBytes];
  std::string longest;
  for (std::size_t at = 0; at + ts::kBlockSamples <= samples.size(); at += ts::kBlockSamples) {
    record[0] = kChannel;
    record[1] = ts::kLiveGate;
    std::copy(samples.begin() + static_cast<long>(at), samples.begin() + static_cast<long>(at + ts::kBlockSamples),
              record + 2);
    PavrinoWalkPage(0, record, 1, report);
    // Entries of one record come in the order ring, tone, DTMF, caller ID;
    // a caller-ID entry runs to the end of the report.
    const std::string r = report;
    for (std::size_t i = 0; i < r.size();) {
      std::size_t end = r[i + 2] == '1' ? r.size() : r.find('.', i + 1);
      if (end == std::string::npos) end = r.size();
      if (r[i + 2] == code && end - i > longest.size()) longest = r.substr(i, end - i);
      i = end;
    }
  }
  return longest;
}

struct Case {
  const char* name;
  char code;
  std::size_t share;  // characters the bound allows this entry
  ts::Samples (*signal)();
  const char* expected;  // the exact entry, or a pattern for the tone
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

ts::Samples Ringing() {  // 20 Hz ringing for 3.2 s: one run of some 128 transitions; the first three-digit count is 100
  return ts::Quantize(ts::RingWave(20.0, 127.0, ts::SamplesFor(3.2)));
}

ts::Samples LoudestTone() {  // a full-swing 450 Hz square wave: the strongest 450 Hz a line can carry
  ts::Signal s(ts::SamplesFor(0.4));
  for (std::size_t n = 0; n < s.size(); ++n) s[n] = std::sin(2 * 3.14159265358979 * 450.0 * static_cast<double>(n) / 16000.0) >= 0 ? 127.0 : -128.0;
  return ts::Quantize(s);
}

ts::Samples LongestHeldDigit() {  // "5" filling exactly 10000 windows, then one silent window
  ts::Signal s = ts::DualTone(770, 1336, 50, 50, 10000 * 248);
  ts::Append(s, ts::Silence(248));
  return ts::Quantize(s);
}

std::string LongNumber() {  // 183 digits: the single-data message's length byte becomes 191
  std::string n;
  for (int i = 0; i < 183; ++i) n += static_cast<char>('0' + i % 10);
  return n;
}

ts::Samples LongestCallerId() {
  ts::Signal s = ts::Silence(400);
  ts::Append(s, ts::FskBurst(ts::SingleDataMessage("12251030", LongNumber())));
  ts::Append(s, ts::Noise(3.0, 30, 5u));  // space-like: the final run of 1s is stored
  ts::Append(s, ts::Silence(400));
  ts::Append(s, ts::Noise(3.0, 400, 6u));  // the first change after silence ends the message
  return ts::Quantize(s);
}

class LongestEntry : public testing::TestWithParam<Case> {};

TEST_P(LongestEntry, FitsItsShareOfTheReport) {
  const Case& c = GetParam();
  const std::string entry = LongestEntryOf(c.signal(), c.code);
  ASSERT_FALSE(entry.empty()) << "no entry of code " << c.code;
  EXPECT_LE(entry.size(), c.share) << entry;
  if (c.code == '4') {
    // Seven digits: at least 1000000, below the largest power a window can have.
    const long power = std::stol(entry.substr(3));
    EXPECT_EQ(entry.size(), 10u) << entry;
    EXPECT_GE(power, 1000000);
    EXPECT_LE(power, 23372959);
  } else {
    EXPECT_EQ(entry, c.expected);
  }
}

const std::string kLongestCallerIdEntry = ".01|T12251030|R" + LongNumber();

INSTANTIATE_TEST_SUITE_P(
    Events, LongestEntry,
    testing::Values(Case{"ring", '3', 6, Ringing, ".03100"}, Case{"tone", '4', 13, LoudestTone, nullptr},
                    Case{"dtmf", '2', 14, LongestHeldDigit, ".02510000"},
                    Case{"callerid", '1', 198, LongestCallerId, kLongestCallerIdEntry.c_str()}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(ReportSize, A195CharacterTextIsTheLongestCallerIdEntry) {
  EXPECT_EQ(kLongestCallerIdEntry.size(), 3u + 195u);
}

TEST(ReportSize, APageOfTheLongestEntriesFits) {
  std::size_t perRecord = 0;
  for (const Case& c : {Case{"", '3', 0, Ringing, nullptr}, Case{"", '4', 0, LoudestTone, nullptr},
                        Case{"", '2', 0, LongestHeldDigit, nullptr}, Case{"", '1', 0, LongestCallerId, nullptr}})
    perRecord += LongestEntryOf(c.signal(), c.code).size();
  EXPECT_LE(PAVRINO_PAGE_RECORDS * perRecord + 1, std::size_t{PAVRINO_REPORT_BYTES});
}

}  // namespace
