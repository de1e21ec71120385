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
#include "VectorPath.h"

#if PAVRINO_HAVE_AVX2_PATH
#include <immintrin.h>
#endif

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
constexpr std::int32_t kFloorThreshold = 6000;    // below it the threshold goes back to kResetThreshold
// The least minimum level of a slot whose threshold is not 0.
const std::int32_t kLeastMinLevel = static_cast<std::int32_t>(kFloorThreshold * kMinLevelFraction);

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

// Goertzel states of a window at all eight coefficients: s1[k] = s[246] and
// s2[k] = s[245] of recurrence k. The eight recurrences are independent and
// run side by side in one pass over the window (the CPU overlaps them); each
// keeps its own order of operations, so every state is the one a pass of its
// own gives.
void GoertzelStates(const std::uint8_t* window, double* s1Out, double* s2Out) {
  double s1[8] = {};  // s[n-1]
  double s2[8] = {};  // s[n-2]
  for (std::int32_t n = 0; n < kGoertzelSamples; ++n) {
    const double x = kSampleValues.value[window[n]];
#pragma GCC unroll 8  // keeps the states in registers
    for (std::int32_t k = 0; k < 8; ++k) {
      const double s = dtmfCoefficients[k] * s1[k] - s2[k] + x;
      s2[k] = s1[k];
      s1[k] = s;
    }
  }
  std::memcpy(s1Out, s1, sizeof s1);
  std::memcpy(s2Out, s2, sizeof s2);
}

// The powers of a group of four frequencies (0..3 low, 4..7 high) from
// their last two states, scaled by 1/248.
void GroupPowersOf(std::int32_t group, const double* s1, const double* s2, std::int32_t* powers) {
  for (std::int32_t k = 0; k < 4; ++k) {
    const double c = dtmfCoefficients[group + k];
    const double power = (s1[k] * s1[k] + s2[k] * s2[k] - c * s1[k] * s2[k]) * kPowerScale;
    powers[group + k] = static_cast<std::int32_t>(std::fabs(power));
  }
}

void PowersOf(const double* s1, const double* s2, std::int32_t* powers) {
  GroupPowersOf(0, s1, s2, powers);
  GroupPowersOf(4, s1 + 4, s2 + 4, powers);
}

#if PAVRINO_HAVE_AVX2_PATH
// One frequency group of one window: four recurrences, one AVX2 register.
struct GroupPass {
  const std::uint8_t* window;
  std::int32_t group;  // 0 low, 4 high
  std::int32_t* powers;  // the window's eight powers; the group's four are written
};

// The passes of `Passes` groups at once. One pass is bound by the latency of
// a recurrence step (multiply, subtract, add); the others fill that time.
// Every lane does the same operations in the same order as GoertzelStates,
// so each state, and each power, is bit for bit the one it gives.
template <int Passes>
__attribute__((target("avx2"))) void GoertzelGroups(const GroupPass* passes) {
  __m256d c[Passes], s1[Passes], s2[Passes];  // s[n-1], s[n-2]
  const std::uint8_t* in[Passes];
#pragma GCC unroll 8
  for (int g = 0; g < Passes; ++g) {
    c[g] = _mm256_loadu_pd(dtmfCoefficients + passes[g].group);
    s1[g] = s2[g] = _mm256_setzero_pd();
    in[g] = passes[g].window;
  }
  for (std::int32_t n = 0; n < kGoertzelSamples; ++n) {
#pragma GCC unroll 8
    for (int g = 0; g < Passes; ++g) {
      const __m256d x = _mm256_broadcast_sd(&kSampleValues.value[in[g][n]]);
      const __m256d s = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(c[g], s1[g]), s2[g]), x);
      s2[g] = s1[g];
      s1[g] = s;
    }
  }
  double last[Passes][4], before[Passes][4];
  for (int g = 0; g < Passes; ++g) {
    _mm256_storeu_pd(last[g], s1[g]);
    _mm256_storeu_pd(before[g], s2[g]);
  }
  // The code around is SSE2: clean upper halves keep it from waiting on them.
  _mm256_zeroupper();
  for (int g = 0; g < Passes; ++g) GroupPowersOf(passes[g].group, last[g], before[g], passes[g].powers);
}

constexpr int kPassesAtOnce = 6;  // four were some 8 % slower on noise, eight no faster

// Runs `count` (1..kPassesAtOnce) passes together.
void RunPasses(const GroupPass* passes, std::int32_t count) {
  switch (count) {
    case 1: GoertzelGroups<1>(passes); break;
    case 2: GoertzelGroups<2>(passes); break;
    case 3: GoertzelGroups<3>(passes); break;
    case 4: GoertzelGroups<4>(passes); break;
    case 5: GoertzelGroups<5>(passes); break;
    default: GoertzelGroups<6>(passes); break;
  }
}
#endif

// The powers of the page's windows. The high group's powers are only looked
// at when the low group's peak exceeds the slot's minimum level, at least
// `lowAbove[w]` for window w: where the AVX2 path runs, the high groups of
// the other windows are left out (their powers are set to 0).
void WindowPowers(const std::uint8_t (*windows)[kWindowSamples], const std::int32_t* lowAbove, std::int32_t count,
                  std::int32_t (*powers)[8]) {
#if PAVRINO_HAVE_AVX2_PATH
  if (UseAvx2()) {
    GroupPass passes[kPassesAtOnce];
    std::int32_t n = 0;
    for (std::int32_t w = 0; w < count; ++w) {
      passes[n++] = GroupPass{windows[w], 0, powers[w]};
      if (n == kPassesAtOnce) {
        RunPasses(passes, n);
        n = 0;
      }
    }
    if (n > 0) RunPasses(passes, n);
    for (std::int32_t w = 0; w < count; ++w) {
      const std::int32_t* p = powers[w];
      std::int32_t peak = p[0];
      for (std::int32_t k = 1; k < 4; ++k) peak = p[k] > peak ? p[k] : peak;
      if (peak <= lowAbove[w]) {
        for (std::int32_t k = 4; k < 8; ++k) powers[w][k] = 0;  // never looked at; no stale powers
        continue;
      }
      passes[n++] = GroupPass{windows[w], 4, powers[w]};
      if (n == kPassesAtOnce) {
        RunPasses(passes, n);
        n = 0;
      }
    }
    if (n > 0) RunPasses(passes, n);
    return;
  }
#endif
  (void)lowAbove;
  double s1[8], s2[8];
  for (std::int32_t w = 0; w < count; ++w) {
    GoertzelStates(windows[w], s1, s2);
    PowersOf(s1, s2, powers[w]);
  }
}

// Strongest of four powers; of equal powers the lower frequency stays the peak.
std::int32_t PeakOf(const std::int32_t* p) {
  std::int32_t peak = 0;
  for (std::int32_t k = 1; k < 4; ++k)
    if (p[k] > p[peak]) peak = k;
  return peak;
}

// The digit of a window with the powers `p`, or 0; may change the threshold.
// The high group's powers are only looked at past the low group's test.
char DtmfClassify(DtmfChannel& d, const std::int32_t* p) {
  const std::int32_t minLevel = static_cast<std::int32_t>(d.threshold * kMinLevelFraction);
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

// Copies the block into the slot's window; true when it completes the window.
bool AddBlock(DtmfChannel& d, const std::uint8_t* block) {
  std::memcpy(d.window + kBlockSamples * d.blockIndex, block, kBlockSamples);
  if (++d.blockIndex < kWindowBlocks) return false;
  d.blockIndex = 0;
  return true;
}

// Counts a completed window with the digit `found` (0: none, or not analysed)
// into the slot's run; returns the digit of a run that it releases.
std::int8_t EndWindow(DtmfChannel& d, char found, std::int32_t* holdOut) {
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

// A page's windows: at most three blocks of each of a device's eight slots
// from earlier pages, and the page's 256 blocks.
constexpr std::int32_t kPageWindows = (kPageRecords + kChannelsPerDevice * (kWindowBlocks - 1)) / kWindowBlocks;
constexpr std::int32_t kNoWindow = -1;     // the record completes no window
constexpr std::int32_t kGatedWindow = -2;  // it completes a window that its gate keeps from analysis
std::uint8_t pageWindows[kPageWindows][kWindowSamples];
std::int32_t pagePowers[kPageWindows][8];
std::int32_t pageLowAbove[kPageWindows];  // a least minimum level of each window's slot
std::int32_t completion[kPageRecords];  // per record: its window in pageWindows, or one of the above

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
  if (!AddBlock(d, block)) return 0;  // the gate of this record is not looked at
  char found = 0;
  if (gate >= kMinGate) {
    double s1[8], s2[8];
    std::int32_t powers[8];
    GoertzelStates(d.window, s1, s2);
    PowersOf(s1, s2, powers);
    found = DtmfClassify(d, powers);
  }
  return EndWindow(d, found, holdOut);
}

void DtmfFeedPage(std::int32_t device, const std::uint8_t* page, std::int32_t records, std::int8_t* digits,
                  std::int32_t* holds) {
  // First the windows that the page completes and whose gate lets them be
  // analysed, each copied out as it is complete: their powers depend on their
  // samples alone, so they are all worked out before the decisions.
  std::int32_t windowCount = 0;
  for (std::int32_t i = 0; i < records; ++i) {
    const std::uint8_t* record = page + kRecordBytes * i;
    digits[i] = 0;
    completion[i] = kNoWindow;
    if (record[0] >= kChannelsPerDevice) continue;
    DtmfChannel& d = dtmfChannels[device * kChannelsPerDevice + record[0]];
    if (!AddBlock(d, record + 2)) continue;
    if (record[1] < kMinGate) {
      completion[i] = kGatedWindow;
      continue;
    }
    std::memcpy(pageWindows[windowCount], d.window, kWindowSamples);
    // However its threshold moves during the page, the slot's minimum level
    // stays at 2400 (0.4 * 6000) or more: a threshold is 0 only before the
    // first reset, and 6000 or more after it (the floor rule sends a lower
    // one back to 30000).
    pageLowAbove[windowCount] = d.threshold == 0 ? 0 : kLeastMinLevel;
    completion[i] = windowCount++;
  }
  WindowPowers(pageWindows, pageLowAbove, windowCount, pagePowers);
  // Then the decisions, in page order: a slot's threshold and run carry from
  // one of its windows to the next.
  for (std::int32_t i = 0; i < records; ++i) {
    if (completion[i] == kNoWindow) continue;
    DtmfChannel& d = dtmfChannels[device * kChannelsPerDevice + page[kRecordBytes * i]];
    const char found = completion[i] == kGatedWindow ? 0 : DtmfClassify(d, pagePowers[completion[i]]);
    digits[i] = EndWindow(d, found, holds + i);
  }
}

}  // namespace pavrino
