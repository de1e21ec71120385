// DTMF detector. Four SampleBlocks of a slot form one 248-sample window
// (15.5 ms). Its Goertzel powers at the four low and four high DTMF
// frequencies decide the digit by level, purity and twist tests against an
// adaptive per-slot threshold. Consecutive digit windows form a run; the run
// is released, and reported if it lasted three windows or more, by the first
// window without a digit:
//   windows  5 5 5 - -      -> "5" held 3, returned by the first "-"
//   windows  1 1 2 2 -      -> "2" held 4 (a digit may change inside a run)
//   windows  7 7 - -        -> nothing: a run of two is dropped
#include "Dtmf.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "Channels.h"

namespace pavrino {
namespace {

constexpr std::int32_t kWindowBlocks = 4;
constexpr std::int32_t kWindowSamples = kWindowBlocks * kBlockSamples;  // 248
constexpr std::int32_t kGoertzelSamples = kWindowSamples - 1;          // the last sample has no effect
constexpr double kPowerScale = 1.0 / 248.0;
constexpr std::int32_t kMinGate = 4;              // gate bytes 0..3: the window is not analysed
constexpr std::int32_t kResetThreshold = 30000;   // threshold after reset and after the floor rule
constexpr double kMinLevelFraction = 0.4;         // both peaks must exceed 40 % of the threshold
constexpr std::int32_t kMinGroupPurity = 85;      // percent a peak must exceed within its group
constexpr std::int32_t kMinPairPurity = 90;       // percent both peaks must exceed of all eight
constexpr std::int32_t kMaxTwist = 9;             // stronger / weaker peak must stay below
constexpr std::int32_t kMinReportedHold = 3;      // windows a run needs to be reported

constexpr double kFrequenciesHz[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};  // low group 0..3, high 4..7

// Digit by low-group peak (rows) and high-group peak (columns).
constexpr char kDigits[4][4] = {
    //      1209 1336 1477 1633 Hz
    /*697*/ {'1', '2', '3', 'A'},
    /*770*/ {'4', '5', '6', 'B'},
    /*852*/ {'7', '8', '9', 'C'},
    /*941*/ {'*', '0', '#', 'D'},
};
static_assert(sizeof kDigits == 16, "one digit per frequency pair");

struct DtmfChannel {
  char digit;                           // digit of the run in progress, 0 when idle
  std::int32_t holdCount;               // windows in the run in progress
  std::int8_t blockIndex;               // blocks already copied into `window`, 0..3
  std::uint8_t window[kWindowSamples];  // the window's blocks in arrival order
  std::int32_t threshold;               // adaptive level; 0 until the first reset
};

DtmfChannel dtmfChannels[kSlotCount];
double dtmfCoefficients[8];  // 2 cos(2 pi f / 16000) with pi as 3.1415926

// Goertzel powers of the slot's window at all eight coefficients, scaled by
// 1/248. The eight recurrences are independent and run side by side in one
// pass over the window, which costs no more than one group alone (the CPU
// overlaps them); each keeps its own order of operations, so every power is
// the one a pass of its own gives.
void GoertzelPowers(const DtmfChannel& d, std::int32_t* powers) {
  double s1[8] = {};  // s[n-1]
  double s2[8] = {};  // s[n-2]
  for (std::int32_t n = 0; n < kGoertzelSamples; ++n) {
    const double x = static_cast<double>(d.window[n] - kZeroLevel);
#pragma GCC unroll 8  // keeps the states in registers
    for (std::int32_t k = 0; k < 8; ++k) {
      const double s = dtmfCoefficients[k] * s1[k] - s2[k] + x;
      s2[k] = s1[k];
      s1[k] = s;
    }
  }
  for (std::int32_t k = 0; k < 8; ++k) {
    const double c = dtmfCoefficients[k];
    const double power = (s1[k] * s1[k] + s2[k] * s2[k] - c * s1[k] * s2[k]) * kPowerScale;
    powers[k] = static_cast<std::int32_t>(std::fabs(power));
  }
}

// Strongest of four powers; of equal powers the lower frequency stays the peak.
std::int32_t PeakOf(const std::int32_t* p) {
  std::int32_t peak = 0;
  for (std::int32_t k = 1; k < 4; ++k)
    if (p[k] > p[peak]) peak = k;
  return peak;
}

char DtmfClassify(DtmfChannel& d) {
  const std::int32_t minLevel = static_cast<std::int32_t>(d.threshold * kMinLevelFraction);
  std::int32_t p[8];
  GoertzelPowers(d, p);  // the high group's powers are only looked at past the low group's test
  const std::int32_t low = PeakOf(p);
  if (p[low] <= minLevel) return 0;  // the high group is not looked at
  const std::int32_t high = 4 + PeakOf(p + 4);
  if (p[high] <= minLevel) return 0;

  // Every divisor holds a peak above minLevel >= 0, so none is 0.
  const std::int32_t lowSum = p[0] + p[1] + p[2] + p[3];
  const std::int32_t highSum = p[4] + p[5] + p[6] + p[7];
  if (p[low] * 100 / lowSum <= kMinGroupPurity) return 0;
  if (p[high] * 100 / highSum <= kMinGroupPurity) return 0;
  if ((p[low] + p[high]) * 100 / (lowSum + highSum) <= kMinPairPurity) return 0;
  const std::int32_t larger = p[low] > p[high] ? p[low] : p[high];
  const std::int32_t smaller = p[low] > p[high] ? p[high] : p[low];
  if (larger / smaller >= kMaxTwist) return 0;

  const char digit = kDigits[low][high - 4];
  // Once per run, on its third window: a quarter of the way toward the weaker peak.
  if (d.holdCount == 2) d.threshold = (smaller + 3 * d.threshold) / 4;
  if (5 * d.threshold < kResetThreshold) d.threshold = kResetThreshold;  // floor: back to the reset value
  return digit;
}

}  // namespace

void DtmfReset() {
  for (std::int32_t k = 0; k < 8; ++k) dtmfCoefficients[k] = 2.0 * std::cos(kFrequenciesHz[k] * 3.1415926 / 8000.0);
  for (DtmfChannel& d : dtmfChannels) {
    d.blockIndex = 0;
    d.threshold = kResetThreshold;
    d.digit = 0;
    d.holdCount = 0;
  }
}

std::int8_t DtmfFeed(std::int32_t slot, std::int32_t gate, const std::uint8_t* block, std::int32_t* holdOut) {
  DtmfChannel& d = dtmfChannels[slot];
  std::memcpy(d.window + kBlockSamples * d.blockIndex, block, kBlockSamples);
  if (++d.blockIndex < kWindowBlocks) return 0;  // the gate of this record is not looked at
  d.blockIndex = 0;

  const char found = gate >= kMinGate ? DtmfClassify(d) : 0;
  if (found != 0) {
    d.digit = found;  // may replace a different digit of the same run
    if (d.holdCount < INT32_MAX) ++d.holdCount;
    return 0;
  }
  if (d.digit == 0) return 0;
  std::int8_t released = 0;
  if (d.holdCount >= kMinReportedHold) {
    *holdOut = d.holdCount;
    released = static_cast<std::int8_t>(d.digit);
  }
  d.digit = 0;
  d.holdCount = 0;
  return released;
}

}  // namespace pavrino
