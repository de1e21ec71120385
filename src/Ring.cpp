// Ring detector. The ringing voltage swings the line far from the zero level
// at 20-25 Hz. A moving average over the last 108 samples (6.75 ms) smooths
// the samples; a hysteresis band turns the average into a two-level signal
// whose changes (transitions) are counted. A run of transitions survives only
// while its groups of five span at least 128 samples (no faster than 2 ms per
// transition on average) and no gap exceeds 800 samples (50 ms); from its
// 17th transition on each block holding a further transition reports the count.
//
// Worked sequences, positions counted from the reset, the level low:
//   20 Hz, 400 samples at 255 then 400 at 0: the mean passes 133 at 56 and
//   falls below 118 at 458, so transitions come at 56, 458, 856, 1258, 1656, ...
//     count            1   2   3    4    5   6 ...  17 (at 6456)
//     group of five    56 .. 1656: span 1600, 1600 / 4 >= 32, the run goes on
//     result           0 until block 104 (samples 6448..6509), which returns 17;
//                      every later block holding a transition its count
//   period of 32 samples (16 at 255, 16 at 0): the fifth transition comes some
//   64 samples after the first, 64 / 4 < 32: the count goes back to 0 at every
//   fifth transition and nothing is reported
//   gap: transitions at 1000 and 1801 (801 apart) keep the run; with the next
//   at 1802 the count is 0 from sample 1801 on, and 1802 starts a run at 1
#include "Ring.h"

#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "BlockBits.h"
#include "Channels.h"
#include "FastPathCheck.h"

namespace pavrino {
namespace {

constexpr std::int32_t kHistorySamples = 108;     // length of the moving average
constexpr std::int32_t kFallBelowMean = 118;      // high level falls when the mean is below (128 - 10)
constexpr std::int32_t kRiseAboveMean = 133;      // low level rises when the mean is above (128 + 5)
constexpr std::int32_t kReportAboveCount = 16;    // a run is reported from its 17th transition
constexpr std::int32_t kGroupTransitions = 5;     // transitions per group
constexpr std::int64_t kGroupIntervals = 4;       // intervals between a group's first and fifth transition
constexpr std::int64_t kMinGroupInterval = 32;    // samples: smallest allowed average interval (2 ms)
constexpr std::int64_t kGapLimitSamples = 800;    // samples: largest distance from the last transition (50 ms)
constexpr std::int32_t kReportCap = 127;          // largest count the report carries

constexpr std::int32_t kPaddedSamples = 64;  // a block padded to whole vectors
// The last 108 samples are the newest block's 62 and the 46 before them: the
// last 46 of the block before. A block's sample i replaces the sample 108
// back, entry i of `leaving`.
constexpr std::int32_t kOlderKept = kHistorySamples - kBlockSamples;  // 46
static_assert(kOlderKept > 0 && kOlderKept < kBlockSamples, "the 108 samples span the newest two blocks");

struct RingChannel {
  std::int32_t transitionCount;           // transitions in the current run, 0 when idle
  std::int64_t groupStart;                // position of the first transition of the current group of five
  std::int64_t lastTransition;            // position of the latest transition
  std::int64_t sampleCount;               // samples fed since the last reset: position of the next block
  std::uint8_t state;                     // two-level signal: 0 low, 1 high; survives a reset
  // The last 108 samples, kept as the next block reads them: `leaving` the
  // 62 its samples replace (the 46 older ones, then the first 16 of the
  // newest block), `newest` the newest block. Entries 62 and 63 of each are
  // room: a block is read and written as four whole vectors at fixed places,
  // so that each load of the next block finds one store of this block to
  // take its bytes from (a load that spans two stores still in flight waits
  // for both, which made a slot's blocks fed one after another, as in a page
  // sorted by channel, twice as slow).
  alignas(16) std::uint8_t leaving[kPaddedSamples];
  alignas(16) std::uint8_t newest[kPaddedSamples];
  std::int32_t runningSum;                // sum of the last 108 samples
};

RingChannel ringChannels[kSlotCount];

// The level's thresholds on the running sum of the 108 samples: floor(sum /
// 108) is below 118 exactly when the sum is below 118 * 108, and above 133
// exactly when the sum is at least 134 * 108.
constexpr std::int32_t kFallBelowSum = kFallBelowMean * kHistorySamples;       // 12744
constexpr std::int32_t kRiseFromSum = (kRiseAboveMean + 1) * kHistorySamples;  // 14472
// A running sum of 108 bytes is at most 27540: it fits a signed 16-bit lane.
static_assert(kHistorySamples * 255 < 32768, "running sums in 16 bits");

constexpr std::uint64_t kBlockBits = (std::uint64_t{1} << kBlockSamples) - 1;
static_assert(kBlockSamples < kPaddedSamples && kPaddedSamples <= 64, "one bit per sample of a block");

#if defined(__SSE2__)
// The block's sixteen samples from `at` on, `h` the history entries they
// replace. The block is read in place; its last vector is loaded ending at
// the block's end, moved down into place and padded with the leaving entries
// after the block (nothing past the block is read, and the padding adds
// nothing to the sums). No copy: a vector load from bytes just stored
// piecewise would wait for the stores.
inline __m128i BlockVector(const std::uint8_t* block, __m128i h, std::int32_t at) {
  constexpr std::int32_t kTailStart = kPaddedSamples - 16;
  constexpr std::int32_t kTailShift = kPaddedSamples - kBlockSamples;
  static_assert(kTailShift == 2, "the tail's shift and padding mask are for 62-sample blocks");
  if (at != kTailStart) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at));
  const __m128i tailPadding = _mm_set_epi32(static_cast<std::int32_t>(0xffff0000u), 0, 0, 0);
  return _mm_or_si128(
      _mm_srli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at - kTailShift)), kTailShift),
      _mm_and_si128(h, tailPadding));
}

// A block as four vectors of sixteen samples, `x`, beside the four of the
// entries they replace, `h` (the slot's `leaving`): the block's samples 48
// to 61 and two entries of padding from `h` in the last vector.
struct BlockVectors {
  __m128i x[4];
  __m128i h[4];
};

BlockVectors LoadBlock(const std::uint8_t* block, const std::uint8_t* leaving) {
  BlockVectors v;
#pragma GCC unroll 4  // the vectors in registers, not an array on the stack
  for (std::int32_t k = 0; k < 4; ++k) {
    v.h[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(leaving + 16 * k));
    v.x[k] = BlockVector(block, v.h[k], 16 * k);
  }
  return v;
}

// Marks the block's samples at which the running sum (the sum of the 108
// samples up to and including the sample) is low enough to make a high level
// fall (`fall`) or high enough to make a low level rise (`rise`). `sum` is
// the running sum before the block. Returns the running sum after the block.
std::int32_t LevelMasks(const BlockVectors& v, std::int32_t sum, std::uint64_t* fall, std::uint64_t* rise) {
  // Prefix sums of (entering - leaving), eight lanes at a time. Every partial
  // sum and every running sum lies within 16 bits, so all of them are exact.
  const __m128i zero = _mm_setzero_si128();
  const __m128i fallBelow = _mm_set1_epi16(static_cast<std::int16_t>(kFallBelowSum));
  const __m128i riseAbove = _mm_set1_epi16(static_cast<std::int16_t>(kRiseFromSum - 1));
  // Sixteen samples at a time: each half's prefix sums, then the running sums
  // on top of the carry. The chain from one half to the next is a single
  // addition of the half's total, so the halves overlap.
  __m128i carry = _mm_set1_epi16(static_cast<std::int16_t>(sum));
  std::uint64_t fallBits = 0, riseBits = 0;
#pragma GCC unroll 4
  for (std::int32_t at = 0; at < kPaddedSamples; at += 16) {
    const __m128i h = v.h[at / 16];
    const __m128i x = v.x[at / 16];
    // Held in two named registers, not an array the compiler keeps in memory.
    __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(x, zero), _mm_unpacklo_epi8(h, zero));
    __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(x, zero), _mm_unpackhi_epi8(h, zero));
    lo = _mm_add_epi16(lo, _mm_slli_si128(lo, 2));
    hi = _mm_add_epi16(hi, _mm_slli_si128(hi, 2));
    lo = _mm_add_epi16(lo, _mm_slli_si128(lo, 4));
    hi = _mm_add_epi16(hi, _mm_slli_si128(hi, 4));
    lo = _mm_add_epi16(lo, _mm_slli_si128(lo, 8));
    hi = _mm_add_epi16(hi, _mm_slli_si128(hi, 8));
    const __m128i loHigh = _mm_shufflehi_epi16(lo, 0xff);  // lane 7 into lanes 4..7
    const __m128i hiHigh = _mm_shufflehi_epi16(hi, 0xff);
    lo = _mm_add_epi16(lo, carry);
    carry = _mm_add_epi16(carry, _mm_unpackhi_epi64(loHigh, loHigh));
    hi = _mm_add_epi16(hi, carry);
    carry = _mm_add_epi16(carry, _mm_unpackhi_epi64(hiHigh, hiHigh));
    const std::uint32_t f = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_packs_epi16(_mm_cmplt_epi16(lo, fallBelow), _mm_cmplt_epi16(hi, fallBelow))));
    const std::uint32_t r = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpgt_epi16(lo, riseAbove), _mm_cmpgt_epi16(hi, riseAbove))));
    fallBits |= static_cast<std::uint64_t>(f) << at;
    riseBits |= static_cast<std::uint64_t>(r) << at;
  }
  *fall = fallBits & kBlockBits;
  *rise = riseBits & kBlockBits;
  return static_cast<std::uint16_t>(_mm_cvtsi128_si32(carry));
}

// Whether the level cannot change anywhere in the block, with the running
// sum after it in `*sumAfter` when so. Cut the block into groups of eight
// samples: a group's climbs (the rises of its samples above the entries
// they replace) and drops (the falls below them) bound the running sums
// within it, from the sum before the group. A low level that no group's
// climbs lift to the rise threshold, or a high one that no group's drops
// bring below the fall threshold, stays. Every block of silence passes
// this test, which costs a fraction of the masks; the masks are formed only
// for the blocks that do not.
bool LevelStays(const BlockVectors& v, std::int32_t sum, std::uint8_t state, std::int32_t* sumAfter) {
  const __m128i zero = _mm_setzero_si128();
  // Per sixteen samples, the two groups' climbs and drops in the low bits of
  // the two 64-bit halves (each at most 8 x 255).
  __m128i climbs[4], drops[4];
#pragma GCC unroll 4
  for (std::int32_t at = 0; at < kPaddedSamples; at += 16) {
    const __m128i h = v.h[at / 16];
    // The padding equals the leaving entries: it adds no climb and no drop.
    const __m128i x = v.x[at / 16];
    climbs[at / 16] = _mm_sad_epu8(_mm_subs_epu8(x, h), zero);
    drops[at / 16] = _mm_sad_epu8(_mm_subs_epu8(h, x), zero);
  }
  // The eight groups in 16-bit lanes, first group lowest.
  const __m128i climb = _mm_packs_epi32(_mm_packs_epi32(climbs[0], climbs[1]), _mm_packs_epi32(climbs[2], climbs[3]));
  const __m128i drop = _mm_packs_epi32(_mm_packs_epi32(drops[0], drops[1]), _mm_packs_epi32(drops[2], drops[3]));
  // The change of the sum up to the end of each group, and before it. Every
  // value is within 62 x 255 of zero: 16 bits hold them exactly.
  __m128i through = _mm_sub_epi16(climb, drop);
  through = _mm_add_epi16(through, _mm_slli_si128(through, 2));
  through = _mm_add_epi16(through, _mm_slli_si128(through, 4));
  through = _mm_add_epi16(through, _mm_slli_si128(through, 8));
  const __m128i before = _mm_slli_si128(through, 2);
  *sumAfter = sum + static_cast<std::int16_t>(_mm_extract_epi16(through, 7));
  const std::int32_t crossings =
      state ? _mm_movemask_epi8(_mm_cmplt_epi16(_mm_sub_epi16(before, drop),
                                                _mm_set1_epi16(static_cast<std::int16_t>(kFallBelowSum - sum))))
            : _mm_movemask_epi8(_mm_cmpgt_epi16(_mm_add_epi16(before, climb),
                                                _mm_set1_epi16(static_cast<std::int16_t>(kRiseFromSum - 1 - sum))));
  return crossings == 0;
}

// The slot's last 108 samples moved on by the block: the entries the next
// block replaces are the newest block's samples 16 to 61, then the first 16
// of this one. Whole vectors at the places the next block loads them from.
void StoreBlock(RingChannel& r, const BlockVectors& v) {
  const auto at = [](std::uint8_t* base, std::int32_t k) { return reinterpret_cast<__m128i*>(base + 16 * k); };
  const __m128i older2 = _mm_load_si128(at(r.newest, 1));
  const __m128i older3 = _mm_load_si128(at(r.newest, 2));
  const __m128i older4 = _mm_load_si128(at(r.newest, 3));  // samples 48..61 and room
  static_assert(kOlderKept == 46 && kBlockSamples - kOlderKept == 16, "the vectors' shifts are for these lengths");
  // Samples 48..61 of the newest block, then 0 and 1 of this one; then 2..17.
  const __m128i third = _mm_or_si128(_mm_srli_si128(_mm_slli_si128(older4, 2), 2), _mm_slli_si128(v.x[0], 14));
  const __m128i fourth = _mm_or_si128(_mm_srli_si128(v.x[0], 2), _mm_slli_si128(v.x[1], 14));
  _mm_store_si128(at(r.leaving, 0), older2);
  _mm_store_si128(at(r.leaving, 1), older3);
  _mm_store_si128(at(r.leaving, 2), third);
  _mm_store_si128(at(r.leaving, 3), fourth);
#pragma GCC unroll 4
  for (std::int32_t k = 0; k < 4; ++k) _mm_store_si128(at(r.newest, k), v.x[k]);
}
#endif  // __SSE2__


// The rules of a transition at `position`, in their order: count, level,
// report, group. The gap test of the samples before it is the caller's.
struct RunState {
  std::int32_t transitionCount;
  std::int64_t lastTransition;
  std::int64_t groupStart;
  std::uint8_t state;
};

void Transition(RunState& s, std::int64_t position, std::int32_t* result) {
  if (s.transitionCount < INT32_MAX) ++s.transitionCount;  // saturates after days of ringing
  s.lastTransition = position;
  s.state ^= 1;
  if (s.transitionCount > kReportAboveCount) *result = s.transitionCount;
  const std::int32_t inGroup = s.transitionCount % kGroupTransitions;
  if (inGroup == 1) s.groupStart = s.lastTransition;
  // A group of five that came too fast is no ringing: the run ends.
  if (inGroup == 0 && (position - s.groupStart) / kGroupIntervals < kMinGroupInterval) s.transitionCount = 0;
}

RunState RunOf(const RingChannel& r) { return RunState{r.transitionCount, r.lastTransition, r.groupStart, r.state}; }

void StoreRun(RingChannel& r, const RunState& s) {
  r.transitionCount = s.transitionCount;
  r.lastTransition = s.lastTransition;
  r.groupStart = s.groupStart;
  r.state = s.state;
}

// Capped, so a long ring never wraps into small counts that read as a new ring.
std::int8_t Reported(std::int32_t result) {
  return static_cast<std::int8_t>(result > kReportCap ? kReportCap : result);
}

// The reference form: the rules sample by sample, the running sum and the
// mean of every sample, each test at every sample. The fast form must give
// the same result and leave the same state.
std::int8_t ReferenceFeed(RingChannel& r, const std::uint8_t* block) {
  std::int32_t result = 0;
  RunState run = RunOf(r);
  for (std::int32_t i = 0; i < kBlockSamples; ++i) {
    const std::int64_t position = r.sampleCount + i;
    r.runningSum += block[i] - r.leaving[i];  // the sample 108 back leaves
    const std::int32_t mean = r.runningSum / kHistorySamples;
    if ((run.state == 1 && mean < kFallBelowMean) || (run.state == 0 && mean > kRiseAboveMean))
      Transition(run, position, &result);
    // Transitions up to 801 positions apart keep the run; a gap of 802 ends it.
    if (position - run.lastTransition > kGapLimitSamples) run.transitionCount = 0;
  }
  StoreRun(r, run);
  // The next block replaces the newest block's samples 16 to 61 and then
  // the first 16 of this one.
  std::memcpy(r.leaving, r.newest + (kBlockSamples - kOlderKept), kOlderKept);
  std::memcpy(r.leaving + kOlderKept, block, kBlockSamples - kOlderKept);
  std::memcpy(r.newest, block, kBlockSamples);
  r.sampleCount += kBlockSamples;
  return Reported(result);
}

#if defined(__SSE2__)
// The fast form: the block's level masks at once, the rules only at the
// transitions and the gap test once at the block's end.
std::int8_t FastFeed(RingChannel& r, const std::uint8_t* block) {
  const BlockVectors v = LoadBlock(block, r.leaving);
  std::uint64_t fall = 0, rise = 0;
  std::int32_t sumAfter = 0;
  r.runningSum = LevelStays(v, r.runningSum, r.state, &sumAfter) ? sumAfter : LevelMasks(v, r.runningSum, &fall, &rise);
  StoreBlock(r, v);

  // The level changes at the first sample of the mask of its state, then at
  // the first later sample of the other mask, and so on.
  std::int32_t result = 0;
  RunState run = RunOf(r);
  const std::int64_t sampleCount = r.sampleCount;
  std::uint64_t later = kBlockBits;  // samples after the latest transition
  for (;;) {
    const std::uint64_t changes = (run.state ? fall : rise) & later;
    if (changes == 0) break;
    const std::int32_t i = LowestBit(changes);
    later = kBlockBits & ~((std::uint64_t{2} << i) - 1);
    const std::int64_t position = sampleCount + i;
    // The gap test of the samples since the latest transition: the one just
    // before this sample is the farthest from it.
    if (position - 1 - run.lastTransition > kGapLimitSamples) run.transitionCount = 0;
    Transition(run, position, &result);
  }
  if (sampleCount + kBlockSamples - 1 - run.lastTransition > kGapLimitSamples) run.transitionCount = 0;
  StoreRun(r, run);
  r.sampleCount += kBlockSamples;
  return Reported(result);
}
#else
std::int8_t FastFeed(RingChannel& r, const std::uint8_t* block) { return ReferenceFeed(r, block); }
#endif

#if defined(PAVRINO_CHECK_FAST_PATHS)
// Stops at the first field in which the fast form left another state than
// the reference (`expected`, run on a copy of the state before the block).
void CompareWithReference(std::int32_t slot, const RingChannel& fast, const RingChannel& expected,
                          std::int8_t result, std::int8_t expectedResult) {
  const std::int64_t blockNumber = expected.sampleCount / kBlockSamples - 1;
  const auto differs = [&](const char* what) { FastPathDiffers("ring", slot, blockNumber, what); };
  if (result != expectedResult) differs("result");
  if (fast.transitionCount != expected.transitionCount) differs("transitionCount");
  if (fast.groupStart != expected.groupStart) differs("groupStart");
  if (fast.lastTransition != expected.lastTransition) differs("lastTransition");
  if (fast.sampleCount != expected.sampleCount) differs("sampleCount");
  if (fast.state != expected.state) differs("state");
  if (fast.runningSum != expected.runningSum) differs("runningSum");
  // The last 108 samples and the next block's leaving entries; the room
  // after each is not compared.
  if (std::memcmp(fast.leaving, expected.leaving, kBlockSamples) != 0) differs("leaving");
  if (std::memcmp(fast.newest, expected.newest, kBlockSamples) != 0) differs("newest");
}
#endif

}  // namespace

void RingReset() {
  for (RingChannel& r : ringChannels) {
    r.transitionCount = 0;
    r.groupStart = 0;
    r.lastTransition = 0;
    r.sampleCount = 0;
    std::memset(r.leaving, 0, sizeof r.leaving);
    std::memset(r.newest, 0, sizeof r.newest);
    r.runningSum = 0;
  }
}

std::int8_t RingFeed(std::int32_t slot, const std::uint8_t* block) {
  RingChannel& r = ringChannels[slot];
#if defined(PAVRINO_CHECK_FAST_PATHS)
  static RingChannel shadow;
  shadow = r;
  const std::int8_t expected = ReferenceFeed(shadow, block);
  const std::int8_t result = FastFeed(r, block);
  CompareWithReference(slot, r, shadow, result, expected);
  return result;
#else
  return FastFeed(r, block);
#endif
}

std::int8_t RingFeedReference(std::int32_t slot, const std::uint8_t* block) {
  return ReferenceFeed(ringChannels[slot], block);
}

}  // namespace pavrino
