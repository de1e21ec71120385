// Tone detector, driven through HzReset/HzFeed/HzFeedPage. Expected powers come from a
// short model of the detector's formula: 32-bit float states rounded after
// every step, the 64-bit coefficient 2 cos(0.17671458375), the power from the
// two states before the newest, times 1/1550, + 0.5 and truncated.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Hz.h"
#include "Pages.h"
#include "Signal.h"

namespace {

using pavrino::HzFeed;
using pavrino::HzFeedPage;
using pavrino::HzReset;
using pavrino::testsupport::Noise;
using pavrino::testsupport::Quantize;
using pavrino::testsupport::Samples;
using pavrino::testsupport::Silence;
using pavrino::testsupport::Sine;

constexpr int kBlock = 62;
constexpr int kWindowBlocks = 24;
constexpr int kWindow = kBlock * kWindowBlocks;  // 1488
constexpr std::int32_t kThreshold = 100000;

std::int32_t ModelPower(const Samples& w) {
  const double c = 2.0 * std::cos(0.17671458375);
  float s0 = 0, s1 = 0, s2 = 0;
  for (int n = 0; n < kWindow; ++n) {
    s2 = s1;
    s1 = s0;
    s0 = static_cast<float>(c * s1 - s2 + (w[static_cast<std::size_t>(n)] - 128));
  }
  const double power = (static_cast<double>(s1) * s1 + static_cast<double>(s2) * s2 - c * s1 * s2) * (1.0 / 1550);
  return static_cast<std::int32_t>(std::fabs(power) + 0.5);
}

std::int32_t Reported(std::int32_t power) { return power >= kThreshold ? power : 0; }

Samples Tone(double amplitude, std::size_t samples = kWindow) { return Quantize(Sine(450, amplitude, samples)); }

// Feeds whole blocks of `samples` to `slot`; one result per call.
std::vector<std::int32_t> Feed(int slot, const Samples& samples) {
  std::vector<std::int32_t> results;
  for (std::size_t at = 0; at + kBlock <= samples.size(); at += kBlock) results.push_back(HzFeed(slot, samples.data() + at));
  return results;
}

// The results of one window: 23 zeros, then the window's reported power.
std::vector<std::int32_t> WindowResults(const Samples& w) {
  std::vector<std::int32_t> out(kWindowBlocks, 0);
  out.back() = Reported(ModelPower(w));
  return out;
}

TEST(Tone, SilenceNeverReports) {
  HzReset();
  EXPECT_EQ(ModelPower(Samples(kWindow, 128)), 0);
  EXPECT_EQ(Feed(4, Samples(3 * kWindow, 128)), std::vector<std::int32_t>(3 * kWindowBlocks, 0));
}

// A steady sine of peak A gives about (1487 A / 2)^2 / 1550: amplitude 17 is
// reported (about 103,000), 16 is not (about 91,000).
struct AmplitudeCase {
  double amplitude;
  bool reported;
};

class ToneAmplitude : public ::testing::TestWithParam<AmplitudeCase> {};

TEST_P(ToneAmplitude, WindowPowerAgainstThreshold) {
  const AmplitudeCase& c = GetParam();
  const Samples w = Tone(c.amplitude);
  const double scale = std::pow(1487 * c.amplitude / 2, 2) / 1550;
  EXPECT_NEAR(ModelPower(w), scale, 0.03 * scale);
  EXPECT_EQ(ModelPower(w) >= kThreshold, c.reported);
  HzReset();
  EXPECT_EQ(Feed(9, w), WindowResults(w));
}

INSTANTIATE_TEST_SUITE_P(Cases, ToneAmplitude,
                         ::testing::Values(AmplitudeCase{16, false}, AmplitudeCase{17, true}, AmplitudeCase{20, true},
                                           AmplitudeCase{60, true}, AmplitudeCase{127, true}));

// Loud windows, where the states reach hundreds of thousands and their
// rounding to 32-bit floats after every sample shows in the integer power.
TEST(Tone, PowerIsExactOnLoudWindows) {
  HzReset();
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    pavrino::testsupport::Signal s = Sine(450, 40.0 + 7 * seed, kWindow, 0.3 * seed);
    pavrino::testsupport::MixInto(s, Noise(30, kWindow, seed), 0);
    const Samples w = Quantize(s);
    EXPECT_EQ(Feed(11, w), WindowResults(w)) << "seed " << seed;
  }
}

TEST(Tone, OnlyThe24thCallOfAWindowReports) {
  HzReset();
  // Loud 450 Hz and full-scale noise: calls 1-23 of every window return 0.
  Samples loud = Tone(120, 2 * kWindow);
  const Samples noise = Quantize(Noise(80, kWindow, 7));
  loud.insert(loud.end(), noise.begin(), noise.end());
  std::vector<std::int32_t> expected;
  for (int w = 0; w < 3; ++w) {
    const Samples window(loud.begin() + w * kWindow, loud.begin() + (w + 1) * kWindow);
    const std::vector<std::int32_t> part = WindowResults(window);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  ASSERT_GT(expected[23], 0);
  EXPECT_EQ(Feed(0, loud), expected);
}

TEST(Tone, LastSampleOfAWindowHasNoEffect) {
  Samples w = Tone(17);
  const std::int32_t power = ModelPower(w);
  ASSERT_GE(power, kThreshold);
  for (std::uint8_t last : {0, 128, 255}) {
    w.back() = last;
    HzReset();
    EXPECT_EQ(Feed(1, w).back(), power) << "last sample " << int{last};
  }
}

// Steps single samples by 1 from a quantized sine until the model's power is
// exactly `target`.
Samples WindowWithPower(std::int32_t target) {
  // Amplitude by bisection to within a few units, then greedy single-sample steps.
  double lo = 16, hi = 18;
  for (int i = 0; i < 40; ++i) ((ModelPower(Tone((lo + hi) / 2)) < target) ? lo : hi) = (lo + hi) / 2;
  Samples w = Tone(lo);
  for (int step = 0; step < 50; ++step) {
    std::int32_t current = ModelPower(w);
    if (current == target) return w;
    std::size_t bestAt = 0;
    int bestDelta = 0;
    std::int32_t bestDistance = std::abs(current - target);
    for (std::size_t n = 0; n + 1 < w.size(); n += 1)
      for (int delta : {-1, 1}) {
        if ((delta < 0 && w[n] == 0) || (delta > 0 && w[n] == 255)) continue;
        w[n] = static_cast<std::uint8_t>(w[n] + delta);
        const std::int32_t distance = std::abs(ModelPower(w) - target);
        w[n] = static_cast<std::uint8_t>(w[n] - delta);
        if (distance < bestDistance) {
          bestDistance = distance;
          bestAt = n;
          bestDelta = delta;
          if (distance == 0) break;
        }
      }
    if (bestDelta == 0) break;
    w[bestAt] = static_cast<std::uint8_t>(w[bestAt] + bestDelta);
  }
  return w;
}

TEST(Tone, ThresholdIsInclusiveAt100000) {
  for (const std::int32_t power : {99999, 100000}) {
    const Samples w = WindowWithPower(power);
    ASSERT_EQ(ModelPower(w), power);
    HzReset();
    EXPECT_EQ(Feed(2, w).back(), power >= kThreshold ? power : 0) << "power " << power;
  }
}

// Whatever the window before returned, the next call starts with cleared states.
TEST(Tone, EveryWindowStartsAfresh) {
  const Samples next = Tone(20);
  for (const Samples& before : {Samples(kWindow, 128), Tone(16), Tone(100), Quantize(Noise(40, kWindow, 3))}) {
    HzReset();
    EXPECT_EQ(Feed(3, before), WindowResults(before));
    EXPECT_EQ(Feed(3, next), WindowResults(next));
  }
}

TEST(Tone, ResetStartsEverySlotsFirstWindow) {
  HzReset();
  const Samples loud = Tone(100, 30 * kBlock);
  for (int blocks : {1, 5, 23, 30}) Feed(blocks, Samples(loud.begin(), loud.begin() + blocks * kBlock));
  HzReset();
  const Samples w = Tone(30);
  for (int slot : {1, 5, 23, 30}) EXPECT_EQ(Feed(slot, w), WindowResults(w)) << "slot " << slot;
}

TEST(Tone, SlotsAreIndependent) {
  HzReset();
  // Slot 63 runs 12 blocks ahead of slot 62; each window is its own slot's.
  const Samples a = Tone(25, 2 * kWindow);
  Samples b = Quantize(Silence(12 * kBlock));
  const Samples bTone = Tone(70, 2 * kWindow);
  b.insert(b.end(), bTone.begin(), bTone.end());
  b.resize(a.size());
  std::vector<std::int32_t> ra, rb;
  for (std::size_t at = 0; at < a.size(); at += kBlock) {
    ra.push_back(HzFeed(62, a.data() + at));
    rb.push_back(HzFeed(63, b.data() + at));
  }
  auto expectedOf = [](const Samples& s) {
    std::vector<std::int32_t> out;
    for (std::size_t at = 0; at < s.size(); at += kWindow) {
      const auto part = WindowResults(Samples(s.begin() + static_cast<std::ptrdiff_t>(at),
                                              s.begin() + static_cast<std::ptrdiff_t>(at + kWindow)));
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  };
  EXPECT_EQ(ra, expectedOf(a));
  EXPECT_EQ(rb, expectedOf(b));
  EXPECT_GT(rb[23], 0);  // the window that straddles the silence and the tone
}

// A page's records in any order, invalid ones among them, fed at once: each
// record gets its own channel's result, as if the channel's blocks had been
// fed one at a time. The order starts with eight distinct channels, a repeat
// at once and repeats a few records apart, then runs irregular; the last
// page is walked only in part.
TEST(Tone, PageFedAtOnceGivesEachChannelItsWindows) {
  namespace ts = pavrino::testsupport;
  constexpr std::int32_t kDevice = 3;
  constexpr int kPages = 3;
  constexpr std::int32_t kLastPageRecords = 200;
  std::vector<std::uint8_t> order = {0, 1, 2, 3, 4, 5, 6, 7, 7, 3, 8, 3, 255, 5, 5, 0};
  for (std::uint32_t x = 12345; order.size() < std::size_t{kPages} * ts::kPageRecords;) {
    x = x * 1103515245u + 12345u;
    order.push_back(static_cast<std::uint8_t>((x >> 16) % 10));  // 8 and 9 are invalid
  }
  std::vector<Samples> streams;
  std::vector<std::vector<std::int32_t>> expected(8);
  for (int c = 0; c < 8; ++c) {
    streams.push_back(Tone(10 + 9 * c, 5 * kWindow));
    for (int w = 0; w < 5; ++w) {
      const auto part =
          WindowResults(Samples(streams[c].begin() + w * kWindow, streams[c].begin() + (w + 1) * kWindow));
      expected[c].insert(expected[c].end(), part.begin(), part.end());
    }
  }

  HzReset();
  std::vector<std::size_t> next(8, 0);  // each channel's next block
  std::size_t reported = 0;
  for (int p = 0; p < kPages; ++p) {
    const std::int32_t records = p + 1 < kPages ? ts::kPageRecords : kLastPageRecords;
    ts::Page page = ts::EmptyPage();
    std::vector<std::int32_t> want(ts::kPageRecords, 0);
    for (std::int32_t i = 0; i < ts::kPageRecords; ++i) {
      const std::uint8_t c = order[static_cast<std::size_t>(p * ts::kPageRecords + i)];
      if (c >= 8) {
        ts::WriteRecord(page, i, c == 8 ? 8 : 255, 255, nullptr, 0);
        continue;
      }
      ts::WriteRecord(page, i, c, 255, streams[c].data() + kBlock * next[c]);
      if (i >= records) continue;  // beyond the walk: neither fed nor counted
      want[static_cast<std::size_t>(i)] = expected[c][next[c]++];
      reported += want[static_cast<std::size_t>(i)] > 0;
    }
    std::vector<std::int32_t> powers(ts::kPageRecords, -1);
    HzFeedPage(kDevice, page.data(), records, powers.data());
    for (std::int32_t i = 0; i < records; ++i)
      EXPECT_EQ(powers[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)])
          << "page " << p << ", record " << i;
    for (std::int32_t i = records; i < ts::kPageRecords; ++i) EXPECT_EQ(powers[static_cast<std::size_t>(i)], -1);
  }
  EXPECT_GE(reported, 8u);  // the loud channels' windows reached the threshold
}

}  // namespace

namespace {

// One channel's long run: its first page leaves a window one block short, so
// the next page holds a one-record rest of that window, seven whole windows
// and fifteen blocks of the next, which the third page completes. However
// the page's windows are worked on, each record gets its own result and the
// unfinished window goes on from the right states.
TEST(Tone, LongRunOfOneChannelKeepsItsWindowsInOrder) {
  namespace ts = pavrino::testsupport;
  constexpr int kWindows = 9;
  Samples stream;
  std::vector<std::int32_t> expected;
  for (int w = 0; w < kWindows; ++w) {
    const Samples window = Tone(20 + 10 * w);
    stream.insert(stream.end(), window.begin(), window.end());
    const auto part = WindowResults(window);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  HzReset();
  std::size_t next = 0;
  for (const int blocks : {23, 184, 9}) {
    ts::Page page = ts::EmptyPage();
    for (int i = 0; i < blocks; ++i) ts::WriteRecord(page, i, 2, 255, stream.data() + kBlock * (next + i));
    std::vector<std::int32_t> powers(ts::kPageRecords, -1);
    HzFeedPage(1, page.data(), ts::kPageRecords, powers.data());
    for (int i = 0; i < ts::kPageRecords; ++i)
      EXPECT_EQ(powers[static_cast<std::size_t>(i)], i < blocks ? expected[next + i] : 0) << "block " << next + i;
    next += blocks;
  }
  EXPECT_GT(expected.back(), 0);
}

}  // namespace
