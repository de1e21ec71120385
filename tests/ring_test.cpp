// Ring detector, driven through RingReset/RingFeed. Expected transition
// positions follow from the detector's rules: with 0/255 samples the mean of
// the last 108 samples is floor(255 k / 108) for k samples at 255 in the
// window, so a low level rises when k reaches 57 (mean 134) and a high level
// falls when k drops to 49 (mean 115).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Ring.h"

namespace {

using pavrino::RingFeed;
using pavrino::RingReset;

constexpr int kBlock = 62;
constexpr int kSlots = 64;
using Stream = std::vector<std::uint8_t>;

// Resets every slot with its level known to be low: a block of zeros (mean 0)
// brings a high level down at its first sample, and the level outlives a reset.
void ResetAllLow() {
  RingReset();
  const std::uint8_t zeros[kBlock] = {};
  for (int s = 0; s < kSlots; ++s) RingFeed(s, zeros);
  RingReset();
}

// `calls` blocks of a repeating pattern of (sample value, run length) pairs.
Stream Pattern(const std::vector<std::pair<std::uint8_t, int>>& runs, int calls) {
  Stream out;
  while (out.size() < static_cast<std::size_t>(calls) * kBlock)
    for (const auto& [value, length] : runs) out.insert(out.end(), static_cast<std::size_t>(length), value);
  out.resize(static_cast<std::size_t>(calls) * kBlock);
  return out;
}

Stream SquareWave(int high, int low, int calls) { return Pattern({{255, high}, {0, low}}, calls); }

std::vector<int> Feed(int slot, const Stream& stream) {
  std::vector<int> results;
  for (std::size_t at = 0; at < stream.size(); at += kBlock) results.push_back(RingFeed(slot, stream.data() + at));
  return results;
}

struct Transition {
  std::int64_t position;
  int count;
};

// One run that never ends: counts 1, 2, ... at the given positions.
std::vector<Transition> OneRun(const std::vector<std::int64_t>& positions) {
  std::vector<Transition> out;
  for (std::size_t i = 0; i < positions.size(); ++i) out.push_back({positions[i], static_cast<int>(i) + 1});
  return out;
}

// Rises at firstUp + k period, falls at firstDown + k period; the first `n` of them.
std::vector<std::int64_t> Alternating(std::int64_t firstUp, std::int64_t firstDown, std::int64_t period, int n) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < n; ++i) out.push_back((i % 2 == 0 ? firstUp : firstDown) + period * (i / 2));
  return out;
}

// The calls' results by the reporting rule: each call returns the count of its
// latest transition above 16, capped at 127, or 0.
std::vector<int> Reported(const std::vector<Transition>& transitions, int calls) {
  std::vector<int> out(static_cast<std::size_t>(calls), 0);
  for (const Transition& t : transitions) {
    const std::size_t call = static_cast<std::size_t>(t.position / kBlock);
    if (t.count > 16 && call < out.size()) out[call] = t.count > 127 ? 127 : t.count;
  }
  return out;
}

TEST(Ring, SilenceNeverReports) {
  ResetAllLow();
  EXPECT_EQ(Feed(0, Stream(300 * kBlock, 128)), std::vector<int>(300, 0));
}

// Square waves with both levels at least 108 samples long, starting at 255
// right after a reset (history all 0, level low): rises 56 samples into every
// 255 part (k = 57), falls 58 samples into every 0 part (k = 49).
struct SquareCase {
  const char* name;
  int high, low;          // samples at 255, then at 0
  bool eachRestartsRun;   // transitions more than 801 apart: the count is cleared before each
  int calls;
};

class RingSquareWave : public ::testing::TestWithParam<SquareCase> {};

TEST_P(RingSquareWave, ReportsFromThe17thTransitionOfARun) {
  const SquareCase& c = GetParam();
  const std::int64_t period = c.high + c.low;
  const std::vector<std::int64_t> positions = Alternating(56, c.high + 58, period, 2 * c.calls * kBlock / period + 2);
  std::vector<Transition> transitions = OneRun(positions);
  if (c.eachRestartsRun)
    for (Transition& t : transitions) t.count = 1;
  ResetAllLow();
  EXPECT_EQ(Feed(7, SquareWave(c.high, c.low, c.calls)), Reported(transitions, c.calls));
}

// 400/400 (20 Hz): the 17th transition at 6456, in call 104 (the 105th).
// 799/803: every transition 801 after the previous one, the run keeps growing.
// 800/804: 802 apart, the count never exceeds 1. The pair also pins the first
// block's single transition to index 56: at 55 the first gap of 799/803 would
// be 802, at 57 the first gap of 800/804 would be 801.
INSTANTIATE_TEST_SUITE_P(Cases, RingSquareWave,
                         ::testing::Values(SquareCase{"Hz20", 400, 400, false, 140},
                                           SquareCase{"Gap801", 799, 803, false, 240},
                                           SquareCase{"Gap802", 800, 804, true, 240}),
                         [](const auto& p) { return std::string(p.param.name); });

// Both threshold tests are strict: a mean of exactly 133 keeps a low level,
// exactly 118 keeps a high one. Waves of 400 samples at `high`, 400 at `low`
// after a reset (history all 0). 134/0: the mean reaches 134 only with 108
// samples of 134 (rise 107 into each high part) and falls below 118 with 13
// zeros (12 into each low part). 255/117: the first rise at 56, the fall at
// 107 into each 117 part (mean 117 only when full), later rises 13 into
// each 255 part (14 samples of 255 over 117).
struct StrictCase {
  const char* name;
  std::uint8_t high, low;
  std::int64_t firstUp, laterUp, down;  // positions within the first 800; 0: no run
};

class RingThreshold : public ::testing::TestWithParam<StrictCase> {};

TEST_P(RingThreshold, MeanOnTheThresholdKeepsTheLevel) {
  const StrictCase& c = GetParam();
  constexpr int kCalls = 140;
  std::vector<std::int64_t> positions;
  if (c.firstUp > 0) {
    positions = Alternating(c.laterUp, c.down, 800, 40);
    positions[0] = c.firstUp;
  }
  ResetAllLow();
  EXPECT_EQ(Feed(40, Pattern({{c.high, 400}, {c.low, 400}}, kCalls)), Reported(OneRun(positions), kCalls));
}

INSTANTIATE_TEST_SUITE_P(Cases, RingThreshold,
                         ::testing::Values(StrictCase{"Rise134", 134, 0, 107, 107, 412},
                                           StrictCase{"Stay133", 133, 0, 0, 0, 0},
                                           StrictCase{"Fall117", 255, 117, 56, 13, 507},
                                           StrictCase{"Stay118", 255, 118, 0, 0, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Ring, FirstAll255BlockAfterResetReturnsZero) {
  ResetAllLow();
  const Stream block(kBlock, 255);
  EXPECT_EQ(RingFeed(3, block.data()), 0);
}

// Waves faster than the window. 32 at 255 / 32 at 0 after a reset: the first
// rise at 88 (32 + 25 samples at 255 in the window), the first fall at 122
// (15 of the first 255s have left), then every 64 samples; each group of five
// spans exactly 128 samples and the run goes on: the 17th transition at 600,
// call 9. With one 0 fewer in every second period the fifth transition comes
// at 215, 127 after the first, and every group ends the run. 16/16 spans 64.
struct FastCase {
  const char* name;
  std::vector<std::pair<std::uint8_t, int>> pattern;
  bool reports;
};

class RingFastWave : public ::testing::TestWithParam<FastCase> {};

TEST_P(RingFastWave, GroupSpanDecidesTheRun) {
  const FastCase& c = GetParam();
  constexpr int kCalls = 200;
  const std::vector<int> expected =
      c.reports ? Reported(OneRun(Alternating(88, 122, 64, kCalls * kBlock / 32 + 2)), kCalls) : std::vector<int>(kCalls, 0);
  ResetAllLow();
  EXPECT_EQ(Feed(12, Pattern(c.pattern, kCalls)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RingFastWave,
    ::testing::Values(FastCase{"GroupSpan128", {{255, 32}, {0, 32}}, true},
                      FastCase{"GroupSpan127", {{255, 32}, {0, 32}, {255, 32}, {0, 31}}, false},
                      FastCase{"Period32", {{255, 16}, {0, 16}}, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Ring, LongRunIsCappedAt127) {
  // 151 periods of the 32/32 wave hold 300 transitions (the 300th at 9658),
  // then zeros: the mean only falls, no further transition.
  constexpr int kCalls = 170;
  Stream stream = Pattern({{255, 32}, {0, 32}}, kCalls);
  std::fill(stream.begin() + 151 * 64, stream.end(), 0);
  ResetAllLow();
  const std::vector<int> results = Feed(20, stream);
  EXPECT_EQ(results, Reported(OneRun(Alternating(88, 122, 64, 300)), kCalls));
  EXPECT_EQ(results[9658 / kBlock], 127);  // the 300th transition
}

TEST(Ring, LevelLeftHighFallsAtFirstSampleAfterReset) {
  ResetAllLow();
  const Stream high(kBlock, 255);
  ASSERT_EQ(RingFeed(5, high.data()), 0);  // level now high
  RingReset();
  // The first sample is a transition to low (count 1 at position 0); the
  // 400/400 wave's own transitions follow, so its 16th is the run's 17th.
  std::vector<std::int64_t> positions{0};
  for (std::int64_t p : Alternating(56, 458, 800, 40)) positions.push_back(p);
  constexpr int kCalls = 140;
  const std::vector<int> results = Feed(5, SquareWave(400, 400, kCalls));
  EXPECT_EQ(results, Reported(OneRun(positions), kCalls));
  EXPECT_EQ(results[6058 / kBlock], 17);
}

TEST(Ring, SlotsAreIndependent) {
  ResetAllLow();
  constexpr int kCalls = 140;
  const Stream slow = SquareWave(400, 400, kCalls);
  const Stream fast = Pattern({{255, 32}, {0, 32}}, kCalls);
  const Stream silence(kCalls * kBlock, 128);
  std::vector<int> slowResults, fastResults, silentResults;
  for (int call = 0; call < kCalls; ++call) {
    const std::size_t at = static_cast<std::size_t>(call) * kBlock;
    slowResults.push_back(RingFeed(62, slow.data() + at));
    silentResults.push_back(RingFeed(63, silence.data() + at));
    fastResults.push_back(RingFeed(0, fast.data() + at));
  }
  EXPECT_EQ(slowResults, Reported(OneRun(Alternating(56, 458, 800, 24)), kCalls));
  EXPECT_EQ(fastResults, Reported(OneRun(Alternating(88, 122, 64, 300)), kCalls));
  EXPECT_EQ(silentResults, std::vector<int>(kCalls, 0));
}

}  // namespace
