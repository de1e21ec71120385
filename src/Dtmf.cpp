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
#include "FastPathCheck.h"
#include "GoertzelPasses.h"
#include "VectorPath.h"

#if PAVRINO_HAVE_AVX2_PATH
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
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
// The floor rule reads "5 x threshold below 30000"; for integers that is
// "threshold below 6000", the form both the rule and the page form's
// shortcut (PassesFinished) use.
static_assert(5 * kFloorThreshold == kResetThreshold, "5 * threshold < kResetThreshold is threshold < kFloorThreshold");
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

// A page's windows: at most three blocks of each of a device's eight slots
// from earlier pages, and the page's 256 blocks.
constexpr std::int32_t kPageWindows = (kPageRecords + kChannelsPerDevice * (kWindowBlocks - 1)) / kWindowBlocks;
constexpr std::int32_t kNoWindow = -1;     // the record completes no window
constexpr std::int32_t kGatedWindow = -2;  // it completes a window that its gate keeps from analysis
std::uint8_t pageWindows[kPageWindows][kWindowSamples];
std::int32_t pagePowers[kPageWindows][8];
std::int32_t pageLowAbove[kPageWindows];  // a least minimum level of each window's slot
std::int32_t completion[kPageRecords];  // per record: its window in pageWindows, or one of the above

// Goertzel states of a window at all eight coefficients: s1[k] = s[246] and
// s2[k] = s[245] of recurrence k. This is the rule that DtmfFeed follows and
// that every kernel of the page form matches (see VectorPath.h). The eight
// recurrences are independent and run side by side in one pass over the
// window; each keeps its own order of operations, so every state is the one
// a pass of its own gives.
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

// The page form's kernels. A pass is one frequency group (four
// recurrences) of one window; the passes of one call are of one group and
// independent, and run side by side: one recurrence step is a multiply, a
// subtract and an add, 9 cycles of latency, which the other passes fill.
// Each kernel takes two steps per round and lets the new state overwrite the
// older one, so the states never move between registers and never go
// through memory (the step s = c * s1 - s2 + x written as "s2 = c * s1 - s2
// + x" leaves s1 and s2 in each other's roles). Every lane does the
// operations of GoertzelStates in its order (VectorPath.h says why that
// makes them bit for bit alike). A kernel writes each pass's s[246] and
// s[245] to last[p] and before[p].
static_assert(kGoertzelSamples % 2 == 1, "the kernels take the steps in pairs and the last one alone");

#if defined(__SSE2__)
// Every sample value twice, so that a step adds it from memory without a
// shuffle (SSE2 has no broadcast load).
struct PairedSampleTable {
  alignas(16) double value[256][2];
};
constexpr PairedSampleTable MakePairedSamples() {
  PairedSampleTable t{};
  for (int x = 0; x < 256; ++x) t.value[x][0] = t.value[x][1] = kSampleValues.value[x];
  return t;
}
constexpr PairedSampleTable kPairedSamples = MakePairedSamples();

// Baseline: a group's four states in two SSE2 registers.
template <int Passes>
void GroupStatesSse2(std::int32_t group, const std::uint8_t* const* windows, double (*last)[4], double (*before)[4]) {
  const __m128d c01 = _mm_loadu_pd(dtmfCoefficients + group);
  const __m128d c23 = _mm_loadu_pd(dtmfCoefficients + group + 2);
  __m128d a01[Passes], a23[Passes], b01[Passes], b23[Passes];  // s[n-1] and s[n-2] as a round starts
  for (int p = 0; p < Passes; ++p) a01[p] = a23[p] = b01[p] = b23[p] = _mm_setzero_pd();
  auto step = [&](int p, std::int32_t n, __m128d& s01, __m128d& s23, __m128d older01, __m128d older23) {
    const __m128d x = _mm_load_pd(kPairedSamples.value[windows[p][n]]);
    s01 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(c01, older01), s01), x);
    s23 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(c23, older23), s23), x);
  };
  std::int32_t n = 0;
  for (; n + 1 < kGoertzelSamples; n += 2) {
#pragma GCC unroll 8
    for (int p = 0; p < Passes; ++p) step(p, n, b01[p], b23[p], a01[p], a23[p]);
#pragma GCC unroll 8
    for (int p = 0; p < Passes; ++p) step(p, n + 1, a01[p], a23[p], b01[p], b23[p]);
  }
#pragma GCC unroll 8
  for (int p = 0; p < Passes; ++p) {
    step(p, n, b01[p], b23[p], a01[p], a23[p]);
    _mm_storeu_pd(last[p], b01[p]);
    _mm_storeu_pd(last[p] + 2, b23[p]);
    _mm_storeu_pd(before[p], a01[p]);
    _mm_storeu_pd(before[p] + 2, a23[p]);
  }
}
#endif

#if PAVRINO_HAVE_AVX2_PATH
// A group's four states in one AVX2 register.
template <int Passes>
__attribute__((target("avx2"))) void GroupStatesAvx2(std::int32_t group, const std::uint8_t* const* windows,
                                                     double (*last)[4], double (*before)[4]) {
  const double* value = kSampleValues.value;
  const __m256d c = _mm256_loadu_pd(dtmfCoefficients + group);
  __m256d a[Passes], b[Passes];  // s[n-1] and s[n-2] as a round starts
  for (int p = 0; p < Passes; ++p) a[p] = b[p] = _mm256_setzero_pd();
  std::int32_t n = 0;
  for (; n + 1 < kGoertzelSamples; n += 2) {
#pragma GCC unroll 8
    for (int p = 0; p < Passes; ++p)
      b[p] = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(c, a[p]), b[p]), _mm256_broadcast_sd(value + windows[p][n]));
#pragma GCC unroll 8
    for (int p = 0; p < Passes; ++p)
      a[p] = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(c, b[p]), a[p]),
                           _mm256_broadcast_sd(value + windows[p][n + 1]));
  }
#pragma GCC unroll 8
  for (int p = 0; p < Passes; ++p) {
    b[p] = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(c, a[p]), b[p]), _mm256_broadcast_sd(value + windows[p][n]));
    _mm256_storeu_pd(last[p], b[p]);
    _mm256_storeu_pd(before[p], a[p]);
  }
  // The code around is SSE2: clean upper halves keep it from waiting on them.
  _mm256_zeroupper();
}

#if PAVRINO_HAVE_AVX512_PATH
// Sample n of two windows, each in four lanes.
__attribute__((target("avx512f,avx512vl"), always_inline)) inline __m512d PairSample(
    const double* value, const std::uint8_t* const* windows, std::int32_t n) {
  return _mm512_mask_broadcastsd_pd(_mm512_set1_pd(value[windows[0][n]]), 0xF0, _mm_load_sd(value + windows[1][n]));
}

// Two passes' groups in one AVX-512 register (lanes 0..3 and 4..7), and
// sixteen more registers to hold them: twice the passes of the AVX2 kernel
// in flight for the same number of instructions per pass.
template <int Pairs>
__attribute__((target("avx512f,avx512vl"))) void GroupStatesAvx512(std::int32_t group,
                                                                   const std::uint8_t* const* windows,
                                                                   double (*last)[4], double (*before)[4]) {
  const double* value = kSampleValues.value;
  double pairCoefficients[8];
  std::memcpy(pairCoefficients, dtmfCoefficients + group, 4 * sizeof(double));
  std::memcpy(pairCoefficients + 4, dtmfCoefficients + group, 4 * sizeof(double));
  const __m512d c = _mm512_loadu_pd(pairCoefficients);
  __m512d a[Pairs], b[Pairs];  // s[n-1] and s[n-2] as a round starts
  for (int q = 0; q < Pairs; ++q) a[q] = b[q] = _mm512_setzero_pd();
  std::int32_t n = 0;
  for (; n + 1 < kGoertzelSamples; n += 2) {
#pragma GCC unroll 8
    for (int q = 0; q < Pairs; ++q) b[q] = _mm512_add_pd(_mm512_sub_pd(_mm512_mul_pd(c, a[q]), b[q]), PairSample(value, windows + 2 * q, n));
#pragma GCC unroll 8
    for (int q = 0; q < Pairs; ++q) a[q] = _mm512_add_pd(_mm512_sub_pd(_mm512_mul_pd(c, b[q]), a[q]), PairSample(value, windows + 2 * q, n + 1));
  }
#pragma GCC unroll 8
  for (int q = 0; q < Pairs; ++q) {
    b[q] = _mm512_add_pd(_mm512_sub_pd(_mm512_mul_pd(c, a[q]), b[q]), PairSample(value, windows + 2 * q, n));
    _mm512_storeu_pd(last[2 * q], b[q]);  // passes 2q and 2q + 1: their rows follow each other
    _mm512_storeu_pd(before[2 * q], a[q]);
  }
  _mm256_zeroupper();
}
#endif  // PAVRINO_HAVE_AVX512_PATH
#endif  // PAVRINO_HAVE_AVX2_PATH

// The most passes a kernel call takes.
constexpr std::int32_t kMostPassesAtOnce = 16;

// Runs some of the queue's passes from `next` on, all of one group, in one
// kernel call of as many passes as the path keeps in flight.
void RunSomePasses(GoertzelQueue& queue) {
  const std::int32_t first = queue.next;
  const std::int32_t group = queue.passes[first].group;
  std::int32_t count = 1;
  while (first + count < queue.count && count < kMostPassesAtOnce && queue.passes[first + count].group == group)
    ++count;
  const std::uint8_t* windows[kMostPassesAtOnce];
  for (std::int32_t p = 0; p < count; ++p) windows[p] = queue.passes[first + p].window;
  double last[kMostPassesAtOnce][4], before[kMostPassesAtOnce][4];
  std::int32_t taken = 0;
#if PAVRINO_HAVE_AVX2_PATH
  const VectorLevel level = ActiveVectorLevel();
#if PAVRINO_HAVE_AVX512_PATH
  if (level == VectorLevel::kAvx512 && count >= 10) {
    taken = 10;
    GroupStatesAvx512<5>(group, windows, last, before);
  } else if (level == VectorLevel::kAvx512 && count >= 6) {
    taken = 6;
    GroupStatesAvx512<3>(group, windows, last, before);
  }
#endif
  if (taken == 0 && level >= VectorLevel::kAvx2) {
    taken = count < 6 ? count : 6;
    switch (taken) {
      case 1: GroupStatesAvx2<1>(group, windows, last, before); break;
      case 2: GroupStatesAvx2<2>(group, windows, last, before); break;
      case 3: GroupStatesAvx2<3>(group, windows, last, before); break;
      case 4: GroupStatesAvx2<4>(group, windows, last, before); break;
      case 5: GroupStatesAvx2<5>(group, windows, last, before); break;
      default: GroupStatesAvx2<6>(group, windows, last, before); break;
    }
  }
#endif
#if defined(__SSE2__)
  if (taken == 0) {
    taken = count < 3 ? count : 3;
    switch (taken) {
      case 1: GroupStatesSse2<1>(group, windows, last, before); break;
      case 2: GroupStatesSse2<2>(group, windows, last, before); break;
      default: GroupStatesSse2<3>(group, windows, last, before); break;
    }
  }
#else
  if (taken == 0) {
    double s1[8], s2[8];
    GoertzelStates(windows[0], s1, s2);
    std::memcpy(last[0], s1 + group, sizeof last[0]);
    std::memcpy(before[0], s2 + group, sizeof before[0]);
    taken = 1;
  }
#endif
  for (std::int32_t p = 0; p < taken; ++p) {
    std::memcpy(queue.passes[first + p].last, last[p], sizeof last[p]);
    std::memcpy(queue.passes[first + p].before, before[p], sizeof before[p]);
  }
  queue.next += taken;
  queue.finished(queue, first, taken);
}

// The page's passes: first the low group of every window the page analyses,
// then the high group of those whose low peak exceeds the least minimum
// level their slot can have, `pageLowAbove[w]` for window w. The high
// group's powers are only looked at past the low group's test, so the other
// windows' are left out (set to 0).
GoertzelPass pagePasses[2 * kPageWindows];
GoertzelQueue pageQueue;

void PassesFinished(GoertzelQueue& queue, std::int32_t first, std::int32_t taken) {
  for (std::int32_t p = first; p < first + taken; ++p) {
    const GoertzelPass& pass = queue.passes[p];
    std::int32_t* powers = pagePowers[pass.windowIndex];
    GroupPowersOf(pass.group, pass.last, pass.before, powers);
    if (pass.group != 0) continue;
    std::int32_t peak = powers[0];
    for (std::int32_t k = 1; k < 4; ++k) peak = powers[k] > peak ? powers[k] : peak;
    if (peak <= pageLowAbove[pass.windowIndex]) {
      for (std::int32_t k = 4; k < 8; ++k) powers[k] = 0;  // never looked at; no stale powers
    } else {
      queue.passes[queue.count++] = GoertzelPass{pass.window, 4, pass.windowIndex, {}, {}};
    }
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
  if (d.threshold < kFloorThreshold) d.threshold = kResetThreshold;  // floor: back to the reset value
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

// DtmfFeed on the record `d`: the rule that the page form matches.
std::int8_t FeedRecord(DtmfChannel& d, std::int32_t gate, const std::uint8_t* block, std::int32_t* holdOut) {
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

#if defined(PAVRINO_CHECK_FAST_PATHS)
// Check mode: the device's slots as a page starts, then fed record by record
// by the rule and compared with what the page form returned and left.
DtmfChannel shadowChannels[kChannelsPerDevice];
std::int64_t shadowBlocks[kSlotCount];  // blocks fed to each slot since the reset

void KeepShadow(std::int32_t device) {
  for (std::int32_t c = 0; c < kChannelsPerDevice; ++c) shadowChannels[c] = dtmfChannels[device * kChannelsPerDevice + c];
}

void CheckAgainstRule(std::int32_t device, const std::uint8_t* page, std::int32_t records, const std::int8_t* digits,
                      const std::int32_t* holds) {
  for (std::int32_t i = 0; i < records; ++i) {
    const std::uint8_t* record = page + kRecordBytes * i;
    if (record[0] >= kChannelsPerDevice) {
      if (digits[i] != 0) FastPathDiffers("DTMF", -1, i, "digit for a record of no channel");
      continue;
    }
    const std::int32_t slot = device * kChannelsPerDevice + record[0];
    std::int32_t hold = 0;
    const std::int8_t digit = FeedRecord(shadowChannels[record[0]], record[1], record + 2, &hold);
    if (digit != digits[i]) FastPathDiffers("DTMF", slot, shadowBlocks[slot], "digit");
    if (digit != 0 && hold != holds[i]) FastPathDiffers("DTMF", slot, shadowBlocks[slot], "hold count");
    ++shadowBlocks[slot];
  }
  for (std::int32_t c = 0; c < kChannelsPerDevice; ++c) {
    const DtmfChannel& rule = shadowChannels[c];
    const DtmfChannel& fast = dtmfChannels[device * kChannelsPerDevice + c];
    if (rule.digit != fast.digit || rule.holdCount != fast.holdCount || rule.blockIndex != fast.blockIndex ||
        rule.threshold != fast.threshold || std::memcmp(rule.window, fast.window, sizeof rule.window) != 0)
      FastPathDiffers("DTMF", device * kChannelsPerDevice + c, shadowBlocks[device * kChannelsPerDevice + c] - 1,
                      "state after the page");
  }
}
#endif

}  // namespace

void DtmfReset() {
  for (std::int32_t k = 0; k < 8; ++k) dtmfCoefficients[k] = 2.0 * std::cos(kFrequenciesHz[k] * 3.1415926 / 8000.0);
  for (DtmfChannel& d : dtmfChannels) {
    d.blockIndex = 0;
    d.threshold = kResetThreshold;
    d.digit = 0;
    d.holdCount = 0;
  }
#if defined(PAVRINO_CHECK_FAST_PATHS)
  for (std::int64_t& blocks : shadowBlocks) blocks = 0;
#endif
}

std::int8_t DtmfFeed(std::int32_t slot, std::int32_t gate, const std::uint8_t* block, std::int32_t* holdOut) {
  return FeedRecord(dtmfChannels[slot], gate, block, holdOut);
}

GoertzelQueue& DtmfCutPage(std::int32_t device, const std::uint8_t* page, std::int32_t records) {
#if defined(PAVRINO_CHECK_FAST_PATHS)
  KeepShadow(device);
#endif
  // The windows that the page completes and whose gate lets them be
  // analysed, each copied out as it is complete: their powers depend on their
  // samples alone, so they are all worked out before the decisions.
  std::int32_t windowCount = 0;
  for (std::int32_t i = 0; i < records; ++i) {
    const std::uint8_t* record = page + kRecordBytes * i;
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
    // stays at kLeastMinLevel (0.4 * 6000) or more: a threshold is 0 only
    // before the first reset, and kFloorThreshold or more after it (the
    // floor rule sends a lower one back to kResetThreshold).
    pageLowAbove[windowCount] = d.threshold == 0 ? 0 : kLeastMinLevel;
    pagePasses[windowCount] = GoertzelPass{pageWindows[windowCount], 0, windowCount, {}, {}};
    completion[i] = windowCount++;
  }
  pageQueue = GoertzelQueue{pagePasses, windowCount, 0, dtmfCoefficients, PassesFinished};
  return pageQueue;
}

void DtmfFinishPage(std::int32_t device, const std::uint8_t* page, std::int32_t records, std::int8_t* digits,
                    std::int32_t* holds) {
  while (pageQueue.next < pageQueue.count) RunSomePasses(pageQueue);
  // The decisions, in page order: a slot's threshold and run carry from one
  // of its windows to the next.
  for (std::int32_t i = 0; i < records; ++i) {
    digits[i] = 0;
    if (completion[i] == kNoWindow) continue;
    DtmfChannel& d = dtmfChannels[device * kChannelsPerDevice + page[kRecordBytes * i]];
    const char found = completion[i] == kGatedWindow ? 0 : DtmfClassify(d, pagePowers[completion[i]]);
    digits[i] = EndWindow(d, found, holds + i);
  }
#if defined(PAVRINO_CHECK_FAST_PATHS)
  CheckAgainstRule(device, page, records, digits, holds);
#endif
}

void DtmfFeedPage(std::int32_t device, const std::uint8_t* page, std::int32_t records, std::int8_t* digits,
                  std::int32_t* holds) {
  DtmfCutPage(device, page, records);
  DtmfFinishPage(device, page, records, digits, holds);
}

}  // namespace pavrino
