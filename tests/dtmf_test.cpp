// The DTMF detector driven through DtmfReset/DtmfFeed with synthesized dual
// tones. Windows that must sit exactly on a decision boundary are built with
// the help of a reference model written here: Goertzel powers from the closed
// form |sum x[n] e^(-j w n)|^2 / 248 over the window's first 247 samples, in
// long double, with w = f * 3.1415926 / 8000.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "DtmfAudio.h"
#include "Pages.h"

namespace {

using namespace pavrino;
using namespace pavrino::testaudio;
using testsupport::Signal;

constexpr double kHz[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
constexpr int kAnalysed = 247;  // the window's last sample has no effect

// ---- Reference model -------------------------------------------------------

struct Spectrum {
  std::complex<long double> x[8];  // DFT sums at the eight frequencies
  long double Power(int k) const { return std::norm(x[k]) / 248.0L; }
  std::int32_t P(int k) const { return static_cast<std::int32_t>(Power(k)); }
};

// Twiddles e^(-j w n) for the eight frequencies, with pi as 3.1415926 or, for
// showing that the difference matters, at full precision.
const std::complex<long double>& Twiddle(int k, int n, bool fullPi = false) {
  static const auto make = [](long double pi) {
    std::vector<std::complex<long double>> t(8 * kAnalysed);
    for (int f = 0; f < 8; ++f) {
      const long double w = static_cast<long double>(kHz[f]) * pi / 8000.0L;
      for (int i = 0; i < kAnalysed; ++i) t[f * kAnalysed + i] = std::polar(1.0L, -w * i);
    }
    return t;
  };
  static const auto shortPi = make(3.1415926L);
  static const auto longPi = make(3.141592653589793238462643383279502884L);
  return (fullPi ? longPi : shortPi)[static_cast<std::size_t>(k * kAnalysed + n)];
}

Spectrum Measure(const Window& w, bool fullPi = false) {
  Spectrum s;
  for (int k = 0; k < 8; ++k) {
    s.x[k] = 0;
    for (int n = 0; n < kAnalysed; ++n) s.x[k] += static_cast<long double>(w[n] - 128) * Twiddle(k, n, fullPi);
  }
  return s;
}

// The quantities the detector decides by, from the truncated powers.
struct Tests {
  int low, high;                          // peaks, 0..3 and 4..7
  std::int32_t pl, ph, lowSum, highSum;
  std::int32_t lowPurity, highPurity, pairPurity, twist, smaller;
  // The step that rejects the window at this threshold: 4 low level, 6 high
  // level, 7 low purity, 8 high purity, 9 pair purity, 10 twist; 0 = digit.
  int Rejects(std::int32_t threshold) const {
    const std::int32_t minLevel = threshold * 2 / 5;
    if (pl <= minLevel) return 4;
    if (ph <= minLevel) return 6;
    if (lowPurity <= 85) return 7;
    if (highPurity <= 85) return 8;
    if (pairPurity <= 90) return 9;
    if (twist >= 9) return 10;
    return 0;
  }
};

Tests Evaluate(const Spectrum& s) {
  Tests t{};
  std::int32_t p[8];
  for (int k = 0; k < 8; ++k) p[k] = s.P(k);
  t.low = 0;
  for (int k = 1; k < 4; ++k)
    if (p[k] > p[t.low]) t.low = k;
  t.high = 4;
  for (int k = 5; k < 8; ++k)
    if (p[k] > p[t.high]) t.high = k;
  t.pl = p[t.low];
  t.ph = p[t.high];
  t.lowSum = p[0] + p[1] + p[2] + p[3];
  t.highSum = p[4] + p[5] + p[6] + p[7];
  t.lowPurity = t.lowSum ? t.pl * 100 / t.lowSum : 0;
  t.highPurity = t.highSum ? t.ph * 100 / t.highSum : 0;
  t.pairPurity = (t.lowSum + t.highSum) ? (t.pl + t.ph) * 100 / (t.lowSum + t.highSum) : 0;
  t.smaller = std::min(t.pl, t.ph);
  t.twist = t.smaller ? std::max(t.pl, t.ph) / t.smaller : 0;
  return t;
}

// Every power keeps away from an integer, so that evaluating the recurrence in
// double instead cannot move a truncated power.
bool SafelyTruncated(const Spectrum& s) {
  for (int k = 0; k < 8; ++k) {
    const long double f = s.Power(k) - std::floor(s.Power(k));
    if (f < 0.01L || f > 0.99L) return false;
  }
  return true;
}

Window Synthesize(const std::vector<std::pair<double, double>>& tones) {  // (Hz, amplitude)
  Signal sum(kWindow, 0.0);
  for (const auto& [hz, amplitude] : tones)
    testsupport::MixInto(sum, testsupport::Sine(hz, amplitude, kWindow, 0.3 + hz * 1e-3), 0);
  const testsupport::Samples q = testsupport::Quantize(sum);
  Window w;
  std::copy(q.begin(), q.end(), w.begin());
  return w;
}

// Finds a window of the family `make(t)` whose real-valued measure comes
// within `tolerance` of `goal`: bisection over t, then steps of +-1 on one
// sample, or on two when no single step gets closer.
Window Tune(const std::function<Window(double)>& make, double lo, double hi,
            const std::function<long double(const Spectrum&)>& measure, long double goal,
            long double tolerance = 0.3L) {
  const bool rising = measure(Measure(make(hi))) > measure(Measure(make(lo)));
  for (int i = 0; i < 50; ++i) {
    const double mid = (lo + hi) / 2;
    ((measure(Measure(make(mid))) < goal) == rising ? lo : hi) = mid;
  }
  Window w = make(lo);
  Spectrum s = Measure(w);
  auto score = [&](const Spectrum& sp) {
    return std::fabs(measure(sp) - goal) + (SafelyTruncated(sp) ? 0.0L : 1.0L);
  };
  auto step = [&](Spectrum& t, int n, int d) {
    for (int k = 0; k < 8; ++k) t.x[k] += static_cast<long double>(d) * Twiddle(k, n);
  };
  auto allowed = [&](int n, int d) { return w[n] + d >= 1 && w[n] + d <= 254; };
  for (int round = 0; round < 400 && score(s) >= tolerance; ++round) {
    long double best = score(s);
    int bestN = -1, bestD = 0, bestM = -1, bestE = 0;
    for (int n = 0; n < kAnalysed; ++n)
      for (int d : {-1, 1}) {
        if (!allowed(n, d)) continue;
        Spectrum t = s;
        step(t, n, d);
        if (score(t) < best) best = score(t), bestN = n, bestD = d;
      }
    if (bestN < 0) {
      for (int n = 0; n < kAnalysed; ++n)
        for (int d : {-1, 1})
          for (int m = n + 1; m < kAnalysed; ++m)
            for (int e : {-1, 1}) {
              if (!allowed(n, d) || !allowed(m, e)) continue;
              Spectrum t = s;
              step(t, n, d);
              step(t, m, e);
              if (score(t) < best) best = score(t), bestN = n, bestD = d, bestM = m, bestE = e;
            }
    }
    if (bestN < 0) break;
    w[bestN] = static_cast<std::uint8_t>(w[bestN] + bestD);
    if (bestM >= 0) w[bestM] = static_cast<std::uint8_t>(w[bestM] + bestE);
    s = Measure(w);
  }
  return w;
}

// ---- Driving the detector --------------------------------------------------

class Dtmf : public ::testing::Test {
 protected:
  void SetUp() override { DtmfReset(); }
};

// The blocks as the records of one page of device 0, channel 0, live gate,
// through the page's DTMF path (the poll's); `call` is the record index.
std::vector<Release> FeedPage(const Blocks& blocks) {
  namespace ts = pavrino::testsupport;
  ts::Page page = ts::EmptyPage();
  for (std::size_t i = 0; i < blocks.size(); ++i) ts::WriteRecord(page, static_cast<int>(i), 0, 255, blocks[i].data());
  std::int8_t digits[ts::kPageRecords];
  std::int32_t holds[ts::kPageRecords];
  DtmfFeedPage(0, page.data(), static_cast<std::int32_t>(blocks.size()), digits, holds);
  std::vector<Release> out;
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (digits[i] != 0) out.push_back({static_cast<int>(i), static_cast<char>(digits[i]), holds[i]});
  return out;
}

// Three windows of `w`, then silence: what the releasing window returns,
// block by block or through a page.
std::vector<Release> ThreeWindowsThenSilence(const Window& w, bool throughPage = false) {
  const Blocks blocks = Join({Repeat(w, 3), SilentBlocks(1)});
  return throughPage ? FeedPage(blocks) : Feed(0, blocks);
}
const std::vector<Release> kNone;

TEST_F(Dtmf, AllSixteenDigits) {
  for (char digit : std::string("123A456B789C*0#D")) {
    SCOPED_TRACE(std::string(1, digit));
    SetUp();
    bool holdOutChanged = false;
    const auto released = Feed(5, Join({DigitBlocks(digit, 3), SilentBlocks(2)}), {255}, &holdOutChanged);
    EXPECT_EQ(released, (std::vector<Release>{{15, digit, 3}}));
    EXPECT_FALSE(holdOutChanged);
  }
}

TEST_F(Dtmf, NoDigitWithoutBothGroups) {
  struct Case {
    const char* what;
    Window window;
  };
  const Case cases[] = {
      {"silence", Synthesize({})},
      {"697 Hz alone", Synthesize({{697, 60}})},
      {"1633 Hz alone", Synthesize({{1633, 60}})},
      {"two low tones", Synthesize({{770, 40}, {941, 40}})},
      {"equal low tones and a high one", Synthesize({{697, 40}, {770, 40}, {1336, 40}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    EXPECT_EQ(ThreeWindowsThenSilence(c.window), kNone);
  }
}

TEST_F(Dtmf, DecisionBoundaries) {
  using Measure_ = std::function<long double(const Spectrum&)>;
  const Measure_ lowPeak = [](const Spectrum& s) { return s.Power(0); };                 // 697 Hz
  const Measure_ highPeak = [](const Spectrum& s) { return s.Power(4); };                // 1209 Hz
  const Measure_ lowPurity = [](const Spectrum& s) {
    return 100 * s.Power(0) / (s.Power(0) + s.Power(1) + s.Power(2) + s.Power(3));
  };
  const Measure_ highPurity = [](const Spectrum& s) {
    return 100 * s.Power(5) / (s.Power(4) + s.Power(5) + s.Power(6) + s.Power(7));
  };
  const Measure_ pairPurity = [](const Spectrum& s) {
    long double all = 0;
    for (int k = 0; k < 8; ++k) all += s.Power(k);
    return 100 * (s.Power(1) + s.Power(6)) / all;
  };
  const Measure_ twistHigh = [](const Spectrum& s) { return s.Power(6) / s.Power(2); };  // 852 weaker than 1477
  const Measure_ twistLow = [](const Spectrum& s) { return s.Power(3) / s.Power(4); };   // 941 stronger than 1209
  using Family = std::function<Window(double)>;
  struct Case {
    const char* what;
    Family make;
    double lo, hi;
    const Measure_* measure;
    std::int32_t Tests::*quantity;
    std::int32_t value;
    int rejects;  // expected deciding step, 0 = digit
    char digit;
  };
  const Case cases[] = {
      // With the reset threshold 30000 both peaks must exceed 12000.
      {"low peak 12000", [](double a) { return Synthesize({{697, a}, {1336, 30}}); }, 10, 20, &lowPeak, &Tests::pl,
       12000, 4, '2'},
      {"low peak 12001", [](double a) { return Synthesize({{697, a}, {1336, 30}}); }, 10, 20, &lowPeak, &Tests::pl,
       12001, 0, '2'},
      {"high peak 12000", [](double a) { return Synthesize({{770, 30}, {1209, a}}); }, 10, 20, &highPeak, &Tests::ph,
       12000, 6, '4'},
      {"high peak 12001", [](double a) { return Synthesize({{770, 30}, {1209, a}}); }, 10, 20, &highPeak, &Tests::ph,
       12001, 0, '4'},
      // The peak must hold more than 85 percent of its group.
      {"low purity 85", [](double a) { return Synthesize({{697, 35}, {852, a}, {1477, 50}}); }, 5, 25, &lowPurity,
       &Tests::lowPurity, 85, 7, '3'},
      {"low purity 86", [](double a) { return Synthesize({{697, 35}, {852, a}, {1477, 50}}); }, 5, 25, &lowPurity,
       &Tests::lowPurity, 86, 0, '3'},
      {"high purity 85", [](double a) { return Synthesize({{697, 55}, {1336, 35}, {1633, a}}); }, 5, 25,
       &highPurity, &Tests::highPurity, 85, 8, '2'},
      {"high purity 86", [](double a) { return Synthesize({{697, 55}, {1336, 35}, {1633, a}}); }, 5, 25,
       &highPurity, &Tests::highPurity, 86, 0, '2'},
      // The two peaks must hold more than 90 percent of all eight powers.
      {"pair purity 90", [](double a) { return Synthesize({{770, 35}, {941, a}, {1477, 35}, {1209, a}}); }, 5, 20,
       &pairPurity, &Tests::pairPurity, 90, 9, '6'},
      {"pair purity 91", [](double a) { return Synthesize({{770, 35}, {941, a}, {1477, 35}, {1209, a}}); }, 5, 20,
       &pairPurity, &Tests::pairPurity, 91, 0, '6'},
      // The stronger peak must stay below nine times the weaker.
      {"twist 8, high stronger", [](double a) { return Synthesize({{852, 22}, {1477, a}}); }, 50, 80, &twistHigh,
       &Tests::twist, 8, 0, '9'},
      {"twist 9, high stronger", [](double a) { return Synthesize({{852, 22}, {1477, a}}); }, 50, 80, &twistHigh,
       &Tests::twist, 9, 10, '9'},
      {"twist 8, low stronger", [](double a) { return Synthesize({{941, a}, {1209, 22}}); }, 50, 80, &twistLow,
       &Tests::twist, 8, 0, '*'},
      {"twist 9, low stronger", [](double a) { return Synthesize({{941, a}, {1209, 22}}); }, 50, 80, &twistLow,
       &Tests::twist, 9, 10, '*'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Window w = Tune(c.make, c.lo, c.hi, *c.measure, c.value + 0.5L);
    const Spectrum s = Measure(w);
    const Tests t = Evaluate(s);
    ASSERT_TRUE(SafelyTruncated(s));
    ASSERT_EQ(t.*c.quantity, c.value) << "window not built";
    ASSERT_EQ(t.Rejects(30000), c.rejects) << "a different test decides";
    // The window's last sample lies outside the analysis: at either extreme
    // it would move these powers across the boundary if it counted.
    for (int last : {-1, 0, 255}) {
      SCOPED_TRACE(last);
      SetUp();
      Window v = w;
      if (last >= 0) v[247] = static_cast<std::uint8_t>(last);
      const std::vector<Release> expected = c.rejects ? kNone : std::vector<Release>{{15, c.digit, 3}};
      EXPECT_EQ(ThreeWindowsThenSilence(v), expected);
    }
  }
}

// The coefficients take pi as 3.1415926. A 1675 Hz tone lies on the flank of
// the 1633 Hz filter, where its power moves fastest with the frequency: this
// window measures 12000 at 1633 Hz with that pi (no digit), but 12001 with pi
// at full precision (a digit).
TEST_F(Dtmf, TheCoefficientsTakePiAs3_1415926) {
  const auto make = [](double a) { return Synthesize({{697, 30}, {1675, a}}); };
  const std::function<long double(const Spectrum&)> at1633 = [](const Spectrum& s) { return s.Power(7); };
  Window w = Tune(make, 10, 90, at1633, 12000.5L);
  const long double shift = Measure(w, true).Power(7) - Measure(w).Power(7);
  ASSERT_GT(shift, 0.02L);
  w = Tune([&](double) { return w; }, 0, 0, at1633, 12001.0L - shift / 2, shift / 2 - 0.005L);
  const Spectrum shortPi = Measure(w), longPi = Measure(w, true);
  ASSERT_EQ(shortPi.P(7), 12000);
  ASSERT_EQ(longPi.P(7), 12001);
  ASSERT_GT(longPi.Power(7) - 12001, 0.004L);
  ASSERT_GT(12001 - shortPi.Power(7), 0.004L);
  ASSERT_EQ(Evaluate(shortPi).Rejects(30000), 6);
  ASSERT_EQ(Evaluate(longPi).Rejects(30000), 0);
  EXPECT_EQ(ThreeWindowsThenSilence(w), kNone);
}

TEST_F(Dtmf, HoldCounts) {
  struct Case {
    int windows;
    std::vector<Release> released;
  };
  const Case cases[] = {
      {1, {}}, {2, {}}, {3, {{15, '6', 3}}}, {4, {{19, '6', 4}}}, {9, {{39, '6', 9}}}, {40, {{163, '6', 40}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows);
    SetUp();
    bool holdOutChanged = false;
    EXPECT_EQ(Feed(9, Join({DigitBlocks('6', c.windows), SilentBlocks(2)}), {255}, &holdOutChanged), c.released);
    EXPECT_FALSE(holdOutChanged);
  }
  // A tone that never stops is never reported.
  SetUp();
  EXPECT_EQ(Feed(9, DigitBlocks('6', 50)), kNone);
}

TEST_F(Dtmf, ADigitMayChangeInsideARun) {
  EXPECT_EQ(Feed(0, Join({DigitBlocks('1', 2), DigitBlocks('2', 2), SilentBlocks(1)})),
            (std::vector<Release>{{19, '2', 4}}));
  SetUp();
  EXPECT_EQ(Feed(0, Join({DigitBlocks('4', 3), DigitBlocks('C', 1), SilentBlocks(1)})),
            (std::vector<Release>{{19, 'C', 4}}));
}

TEST_F(Dtmf, OnlyTheGateOfTheCompletingRecordCounts) {
  struct Case {
    std::vector<int> gates;  // per block, repeating with the window
    std::vector<Release> released;
  };
  // Five windows of "8": the gate below 4 on a completing record ends the run
  // at that window, as a window without a digit does.
  const Case cases[] = {
      {{255, 255, 255, 255}, {{23, '8', 5}}},
      {{4, 4, 4, 4}, {{23, '8', 5}}},
      {{0, 1, 2, 4}, {{23, '8', 5}}},    // gates of the first three blocks are not looked at
      {{3, 3, 3, 255}, {{23, '8', 5}}},
      {{255, 255, 255, 3}, {}},          // no window is analysed
      {{255, 255, 255, 0}, {}},
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(Feed(2, Join({DigitBlocks('8', 5), SilentBlocks(1)}), c.gates), c.released);
  }
  // A closed gate on the fourth window of a run releases it there, whatever the samples.
  for (int gate : {0, 1, 2, 3}) {
    SCOPED_TRACE(gate);
    SetUp();
    const Blocks blocks = DigitBlocks('8', 6);
    std::vector<Release> released;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      std::int32_t hold = kUntouched;
      const int g = i == 15 ? gate : 255;
      if (const std::int8_t d = DtmfFeed(2, g, blocks[i].data(), &hold)) released.push_back({int(i), char(d), hold});
    }
    EXPECT_EQ(released, (std::vector<Release>{{15, '8', 3}}));
  }
}

TEST_F(Dtmf, ResetDropsAHeldDigitAndAPartWindow) {
  ASSERT_EQ(Feed(0, DigitBlocks('5', 3)), kNone);
  DtmfReset();
  EXPECT_EQ(Feed(0, SilentBlocks(1)), kNone);
  // Two blocks before the reset are discarded: the window completes on the
  // fourth block after it.
  const Blocks digit = DigitBlocks('5', 4);
  ASSERT_EQ(Feed(0, Blocks(digit.begin(), digit.begin() + 2)), kNone);
  DtmfReset();
  EXPECT_EQ(Feed(0, Join({Blocks(digit.begin(), digit.begin() + 12), SilentBlocks(1)})),
            (std::vector<Release>{{15, '5', 3}}));
}

// ---- Threshold adaptation --------------------------------------------------

// A window of `digit` whose weaker peak lies near `power`, both tones of equal
// amplitude; the reference tells what it really is.
Window DigitNear(char digit, long double power) {
  double low = 0, high = 0;
  testsupport::DtmfFrequencies(digit, &low, &high);
  auto make = [&](double a) { return Synthesize({{low, a}, {high, a}}); };
  // A tone of peak amplitude a gives a power near (a * 247 / 2)^2 / 248.
  const double a = std::sqrt(static_cast<double>(power) * 248.0) * 2.0 / 247.0;
  return make(a);
}

std::int32_t Updated(std::int32_t threshold, std::int32_t smaller) {
  threshold = (smaller + 3 * threshold) / 4;
  return 5 * threshold < 30000 ? 30000 : threshold;
}

TEST_F(Dtmf, TheThresholdRisesAfterALoudDigitOncePerRun) {
  // Unequal tones: the threshold moves toward the weaker peak.
  const Window loud = Synthesize({{770, 40}, {1336, 60}});
  const Tests l = Evaluate(Measure(loud));
  ASSERT_EQ(l.Rejects(30000), 0);
  ASSERT_GT(std::max(l.pl, l.ph), 2 * l.smaller);
  const std::int32_t once = Updated(30000, l.smaller);
  const std::int32_t twice = Updated(once, l.smaller);
  ASSERT_GT(once, 30000);

  // Accepted at 30000, rejected by the level test once the threshold rose.
  const Window quiet = DigitNear('8', (12000.0L + once * 2 / 5) / 2);
  ASSERT_EQ(Evaluate(Measure(quiet)).Rejects(30000), 0);
  ASSERT_EQ(Evaluate(Measure(quiet)).Rejects(once), 4);
  // Accepted after one update, rejected after two.
  const Window between = DigitNear('8', (once * 2 / 5 + twice * 2 / 5) / 2.0L);
  ASSERT_EQ(Evaluate(Measure(between)).Rejects(once), 0);
  ASSERT_NE(Evaluate(Measure(between)).Rejects(twice), 0);

  struct Case {
    const char* what;
    int loudWindows;
    const Window* next;
    bool nextReported;
  };
  const Case cases[] = {
      {"three loud windows raise it", 3, &quiet, false},
      {"two loud windows leave it", 2, &quiet, true},
      {"a long loud run raises it once", 12, &between, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const auto first = Feed(0, Join({Repeat(loud, c.loudWindows), SilentBlocks(1)}));
    EXPECT_EQ(first.size(), c.loudWindows >= 3 ? 1u : 0u);
    EXPECT_EQ(ThreeWindowsThenSilence(*c.next).size(), c.nextReported ? 1u : 0u);
  }
}

TEST_F(Dtmf, AThresholdBelow6000GoesBackTo30000) {
  // Each run of a digit just above the minimum level pulls the threshold down
  // a little, until an update brings it below 6000 and the floor rule applies.
  // The page's path, which leaves out the high group of windows whose low
  // peak is below 2400, decides every one of these windows alike.
  for (const bool throughPage : {false, true}) {
    SCOPED_TRACE(throughPage ? "through a page" : "block by block");
    SetUp();
    std::int32_t threshold = 30000;
    int runs = 0;
    while (threshold != 30000 || runs == 0) {
      ASSERT_LT(runs, 40);
      const Window w = DigitNear('0', threshold * 0.45L);
      const Tests t = Evaluate(Measure(w));
      ASSERT_EQ(t.Rejects(threshold), 0) << "run " << runs << " threshold " << threshold;
      EXPECT_EQ(ThreeWindowsThenSilence(w, throughPage), (std::vector<Release>{{15, '0', 3}})) << "run " << runs;
      const std::int32_t raw = (t.smaller + 3 * threshold) / 4;
      threshold = Updated(threshold, t.smaller);
      ++runs;
      if (threshold == 30000) {
        ASSERT_LT(raw, 6000);
      }
    }
    ASSERT_GT(runs, 5);
    // Back at 30000, not at 6000: a digit near 9000 is too weak now.
    const Window probe = DigitNear('0', 9000);
    ASSERT_EQ(Evaluate(Measure(probe)).Rejects(6000), 0);
    ASSERT_EQ(Evaluate(Measure(probe)).Rejects(30000), 4);
    EXPECT_EQ(ThreeWindowsThenSilence(probe, throughPage), kNone);
  }
}

}  // namespace
