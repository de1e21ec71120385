// The tone and DTMF page forms, as the poll runs them (the DTMF windows'
// passes partly inside the tone kernel), against their per-record feeds on
// every vector path: device 0's slots take the pages, device 1's the same
// blocks record by record, and every result and hold count must agree. The
// pages mix every record order, invalid channels, gate bytes below 4 and
// short pages, so that the passes run beside the tone lanes end at every
// point of a set (one left half done, one not begun).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Dtmf.h"
#include "Hz.h"
#include "Pages.h"
#include "Signal.h"
#include "VectorPath.h"

namespace {

namespace ts = pavrino::testsupport;
using pavrino::VectorLevel;

constexpr int kChannels = 8;

// One channel's line: digits loud and faint, a 450 Hz tone, noise and
// silence, in random turns.
ts::Samples LineAudio(std::mt19937& rnd) {
  ts::Signal line;
  const std::string digits = "0123456789*#ABCD";
  for (int part = 0; part < 24; ++part) {
    const std::size_t length = ts::SamplesFor(0.03 + 0.001 * static_cast<double>(rnd() % 120));
    switch (rnd() % 5) {
      case 0: ts::Append(line, ts::DtmfDigits(std::string(1, digits[rnd() % 16]), 0.06, 0.03, 20 + rnd() % 60)); break;
      case 1: ts::Append(line, ts::Sine(450, 10 + rnd() % 40, length)); break;
      case 2: ts::Append(line, ts::Noise(1 + rnd() % 20, length, static_cast<std::uint32_t>(rnd()))); break;
      case 3: ts::Append(line, ts::DualTone(770, 1336, 40, 35, length)); break;
      default: ts::Append(line, ts::Silence(length)); break;
    }
  }
  return ts::Quantize(line);
}

struct Results {
  std::vector<std::int32_t> powers;
  std::vector<int> digits;  // digit * 1000 + hold count, 0 for none
};

// Runs `pages` pages through both forms; returns the page form's results
// and, through `rule`, the per-record feeds'.
Results RunBothForms(std::uint32_t seed, int pages, Results* rule) {
  std::mt19937 rnd(seed);
  std::vector<ts::Samples> lines;
  std::vector<std::size_t> at(kChannels, 0);
  for (int c = 0; c < kChannels; ++c) lines.push_back(LineAudio(rnd));
  pavrino::HzReset();
  pavrino::DtmfReset();
  Results fast;
  for (int p = 0; p < pages; ++p) {
    ts::Page page = ts::EmptyPage();
    const std::uint32_t order = rnd() % 4;
    const bool gates = rnd() % 3 == 0;
    int owner = static_cast<int>(rnd() % kChannels);
    for (int r = 0; r < ts::kPageRecords; ++r) {
      int channel = r % kChannels;                                       // the device's own order
      if (order == 1) channel = static_cast<int>(rnd() % 10);           // random, some invalid
      if (order == 2) channel = (rnd() % 40 == 0 ? owner = static_cast<int>(rnd() % kChannels) : owner);  // runs
      if (order == 3) channel = r * kChannels / ts::kPageRecords;        // sorted
      const std::uint8_t gate = gates ? static_cast<std::uint8_t>(rnd() % 8) : ts::kLiveGate;
      if (channel >= kChannels) {
        const ts::Samples junk(ts::kBlockSamples, static_cast<std::uint8_t>(rnd()));
        ts::WriteRecord(page, r, static_cast<std::uint8_t>(channel == 8 ? 8 : 255), gate, junk.data());
        continue;
      }
      ts::Samples& line = lines[static_cast<std::size_t>(channel)];
      std::size_t& next = at[static_cast<std::size_t>(channel)];
      if (next + ts::kBlockSamples > line.size()) next = 0;
      ts::WriteRecord(page, r, static_cast<std::uint8_t>(channel), gate, line.data() + next);
      next += ts::kBlockSamples;
    }
    const int records = rnd() % 4 == 0 ? static_cast<int>(rnd() % (ts::kPageRecords + 1)) : ts::kPageRecords;

    std::int32_t powers[ts::kPageRecords];
    std::int8_t digits[ts::kPageRecords];
    std::int32_t holds[ts::kPageRecords];
    pavrino::GoertzelQueue& passes = pavrino::DtmfCutPage(0, page.data(), records);
    pavrino::HzFeedPage(0, page.data(), records, powers, &passes);
    pavrino::DtmfFinishPage(0, page.data(), records, digits, holds);
    for (int r = 0; r < records; ++r) {
      const std::uint8_t* record = page.data() + ts::kRecordBytes * r;
      fast.powers.push_back(powers[r]);
      fast.digits.push_back(digits[r] != 0 ? digits[r] * 1000 + holds[r] : 0);
      std::int32_t power = 0;
      int digit = 0;
      if (record[0] < kChannels) {
        const std::int32_t slot = kChannels + record[0];  // device 1
        power = pavrino::HzFeed(slot, record + 2);
        std::int32_t hold = 0;
        const std::int8_t d = pavrino::DtmfFeed(slot, record[1], record + 2, &hold);
        digit = d != 0 ? d * 1000 + hold : 0;
      }
      rule->powers.push_back(power);
      rule->digits.push_back(digit);
    }
  }
  return fast;
}

TEST(PageForms, MatchTheirPerRecordFeedsOnEveryPath) {
  for (VectorLevel level : {VectorLevel::kSse2, VectorLevel::kAvx2, VectorLevel::kAvx512}) {
    pavrino::LimitVectorLevel(level);
    for (std::uint32_t seed : {1u, 2u}) {
      Results rule;
      const Results fast = RunBothForms(seed, 120, &rule);
      EXPECT_EQ(fast.powers, rule.powers) << "tone, level " << static_cast<int>(level) << ", seed " << seed;
      EXPECT_EQ(fast.digits, rule.digits) << "DTMF, level " << static_cast<int>(level) << ", seed " << seed;
      int digits = 0, tones = 0;
      for (int d : rule.digits) digits += d != 0;
      for (std::int32_t t : rule.powers) tones += t != 0;
      EXPECT_GT(digits, 20) << "the stream holds digits";
      EXPECT_GT(tones, 5) << "the stream holds tones";
    }
  }
  pavrino::LimitVectorLevel(VectorLevel::kAvx512);
}

}  // namespace
