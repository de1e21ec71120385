// FSK caller-ID detector: finds the turning points of each slot's waveform,
// classifies their spacing as mark-like, space-like or invalid, turns the
// runs between tone changes into bits and, when a message ends, hands the
// bits to the decoder.
//
// Worked sequences (intervals in samples from one turning point to the next;
// 5..7 mark, 1..4 and 8 valid but no mark, 9 and more invalid; 13 samples a
// bit, the carry starting at 0 with each message):
//   start    6 6 6 ... (100 intervals of 5..7) 3
//            -> the 3 starts a message at level 0, its run beginning at the
//               turning point where the 3 began; an 8 in place of the 3
//               starts it too, and changes the level at once: a 0 bit
//   runs     level 0 (space), intervals 3 3 4 3 ... then a 6: the level
//            changes, the run from its start to the start of the 6 closes:
//            26 samples -> 2 bits of 0 (20..32 give 2); back to level 0 at
//            the next interval of 4 or less
//   end, at an invalid interval
//            ... 6 6 | 12  -> the open run (to the start of the 12) is stored,
//                             then the bits are decoded; hunting again
//   end, on a line gone quiet
//            ... 6 6 | then 62 equal samples: the message ends at the end of
//            the first block whose last sample lies 9 or more samples after
//            the latest turning point (8 after it: the message goes on), the
//            open run to that turning point stored, then decoded
#include "Fsk.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "BlockBits.h"
#include "CallerId.h"
#include "Channels.h"
#include "FastPathCheck.h"
#include "FskChannel.h"

namespace pavrino {
namespace {

constexpr std::int32_t kMessageStartMarks = 100;  // mark intervals that arm a message start

// Timing parameters; set by FskReset only, which forms the thresholds from
// them (FormThresholds).
std::uint8_t spaceHalfPeriod;
std::uint8_t markHalfPeriod;
std::uint8_t tolerance;
float samplesPerBit;

FskChannel channels[kSlotCount];

// Bits `first`..`first` + `count` - 1 (`count` at most 64) of the store set
// to the top `count` bits of `pattern`, the earliest the most significant.
// Where they lie within one 64-bit window of the store (up to 56 bits), the
// window is read as a big-endian number (the earliest bit the most
// significant, as in the store) and written back with those bits replaced:
// no loop whose length changes from run to run.
void StoreBits(std::uint8_t* store, std::int32_t first, std::int32_t count, std::uint64_t pattern) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const std::int32_t byte = first / 8, offset = first % 8;
  if (count <= 64 - 8 && byte + 8 <= kBitStoreBytes) {
    std::uint64_t window;
    std::memcpy(&window, store + byte, 8);
    window = __builtin_bswap64(window);
    const std::uint64_t mask = (~std::uint64_t{0} >> offset) & ~(~std::uint64_t{0} >> (offset + count));
    window = (window & ~mask) | ((pattern >> offset) & mask);
    window = __builtin_bswap64(window);
    std::memcpy(store + byte, &window, 8);
    return;
  }
#endif
  for (std::int32_t j = 0; j < count; ++j) {
    const std::int32_t i = first + j;
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (i % 8));
    store[i / 8] = static_cast<std::uint8_t>(store[i / 8] & ~mask);
    if ((pattern >> (63 - j) & 1u) != 0) store[i / 8] = static_cast<std::uint8_t>(store[i / 8] | mask);
  }
}

void AppendBits(FskChannel& r, std::uint8_t value, std::int32_t count) {
  const std::int32_t room = kBitStoreBits - r.bitCount;
  if (count > room) count = room;
  for (std::int32_t done = 0; done < count; done += 56) {  // a run of weeks comes in pieces
    const std::int32_t piece = count - done < 56 ? count - done : 56;
    StoreBits(r.bitStore, r.bitCount + done, piece, value == 1 ? ~std::uint64_t{0} : 0);
  }
  r.bitCount += count;
}

// A run's length in bits before rounding, duration / samplesPerBit rounded
// to a float.
float RunBits(std::int64_t duration) {
  return static_cast<float>(static_cast<double>(duration) / static_cast<double>(samplesPerBit));
}

// The bits a run of `bits` gives after the carry: bits - carry + 0.5 in
// double, truncated toward zero, at least 1; a run too long for 32 bits
// (weeks of one tone) saturates instead of overflowing.
std::int32_t RoundedBits(float bits, float carry) {
  const double rounded = static_cast<double>(bits) - static_cast<double>(carry) + 0.5;
  if (rounded >= 2147483647.0) return INT32_MAX;
  return rounded >= 1.0 ? static_cast<std::int32_t>(rounded) : 1;
}

// Half the rounding error of a run of `bits` stored as `n` bits.
float NextCarry(std::int32_t n, float bits) {
  return static_cast<float>((static_cast<double>(n) - static_cast<double>(bits)) * 0.5);
}

// The rounding of runs of 0..255 samples, a message's runs, looked up
// instead of divided; FskReset fills the tables with the expressions above.
// In fixed point (units of 2^-28 bit) every value of the chain from one
// run's carry to the next is exact: a run's bits are a float below 20 whose
// unit is at least 2^-27, a carry 0 or a float of at least 1/26 in size (a
// run's bits lie at least 1/13 from a whole number unless they are one) and
// at most 0.5, so bits - carry + 0.5 needs 34 bits and the double
// arithmetic of RoundedBits is exact. Its result is one of two bit counts,
// whose carries are tabled: no division or conversion on the chain.
constexpr std::int32_t kTabledDurations = 256;
constexpr std::int32_t kFixedBits = 28;
constexpr std::int64_t kFixedOne = std::int64_t{1} << kFixedBits;
struct RunTable {
  float bits[kTabledDurations];                // RunBits
  std::int64_t fixedBits[kTabledDurations];    // the same in units of 2^-28
  std::int32_t fewestBits[kTabledDurations];   // the fewer of the two bit counts a run can give
  // The largest fixed-point carry that gives the run fewestBits + 1 bits:
  // bits - carry + 0.5 >= fewestBits + 1 exactly when carry is at most this.
  std::int64_t moreBitsUpTo[kTabledDurations];
  float carry[kTabledDurations][2];            // NextCarry after fewestBits + 0 and + 1 bits
  std::int64_t fixedCarry[kTabledDurations][2];
  bool ready;                                  // filled for the current samplesPerBit
  bool fixedExact;                             // every fixed-point value exact
};
RunTable runTable;

// `value` in units of 2^-28, when it is a whole number of them and at most
// 0.5 in size (false for anything else, NaN too).
bool ToFixed(float value, std::int64_t* fixed) {
  const double scaled = static_cast<double>(value) * static_cast<double>(kFixedOne);  // exact: a power of two
  if (!(scaled >= -static_cast<double>(kFixedOne / 2) && scaled <= static_cast<double>(kFixedOne / 2))) return false;
  *fixed = static_cast<std::int64_t>(scaled);
  return static_cast<double>(*fixed) == scaled;
}

void FillRunTable() {
  RunTable& t = runTable;
  t.fixedExact = true;
  for (std::int32_t d = 0; d < kTabledDurations; ++d) {
    t.bits[d] = RunBits(d);
    const double scaled = static_cast<double>(t.bits[d]) * static_cast<double>(kFixedOne);
    t.fixedBits[d] = static_cast<std::int64_t>(scaled);
    if (!(scaled < 20.0 * static_cast<double>(kFixedOne)) || static_cast<double>(t.fixedBits[d]) != scaled)
      t.fixedExact = false;
    t.fewestBits[d] = RoundedBits(t.bits[d], 0.5f);        // the carry at its largest
    const std::int32_t most = RoundedBits(t.bits[d], -0.5f);  // and at its smallest
    for (std::int32_t k = 0; k < 2; ++k) {
      t.carry[d][k] = NextCarry(t.fewestBits[d] + k, t.bits[d]);
      t.fixedCarry[d][k] = 0;
      // Only the bit counts a run can give need their carry exact.
      if (t.fewestBits[d] + k <= most && !ToFixed(t.carry[d][k], &t.fixedCarry[d][k])) t.fixedExact = false;
    }
    if (most - t.fewestBits[d] > 1) t.fixedExact = false;
    t.moreBitsUpTo[d] = t.fixedBits[d] + kFixedOne / 2 - (static_cast<std::int64_t>(t.fewestBits[d]) + 1) * kFixedOne;
  }
  t.ready = true;
}

// Closes the run of the current level that lasted `duration` samples and
// stores its bits; half of the rounding error carries over to the next run.
void CloseRun(FskChannel& r, std::int64_t duration) {
  const bool tabled = runTable.ready && static_cast<std::uint64_t>(duration) < kTabledDurations;
  const float bits = tabled ? runTable.bits[duration] : RunBits(duration);
  const std::int32_t n = RoundedBits(bits, r.carry);
  r.carry = NextCarry(n, bits);
  AppendBits(r, r.level, n);
}

// Several runs closed one after another: the carry in fixed point while that
// is exact (see RunTable), and their bits gathered in a register, the
// earliest the most significant, until EndRuns writes both to the record.
// Neither chain from one run to the next goes through memory.
struct RunChain {
  float carry;
  std::int64_t fixed;
  bool exact;
  std::uint64_t bits;   // bits not yet in the store, from bit 63 down
  std::int32_t count;   // how many, at most kGathered
};
constexpr std::int32_t kGathered = 56;  // what StoreBits writes in one window

RunChain StartRuns(const FskChannel& r) {
  RunChain c{r.carry, 0, runTable.ready && runTable.fixedExact, 0, 0};
  if (c.exact) c.exact = ToFixed(r.carry, &c.fixed);
  return c;
}

void StoreGathered(FskChannel& r, RunChain& chain) {
  if (chain.count == 0) return;
  StoreBits(r.bitStore, r.bitCount, chain.count, chain.bits);
  r.bitCount += chain.count;
  chain.bits = 0;
  chain.count = 0;
}

// AppendBits into the chain's gathered bits: cut to the store's room, as
// AppendBits cuts.
void GatherBits(FskChannel& r, RunChain& chain, std::uint8_t value, std::int32_t count) {
  const std::int32_t room = kBitStoreBits - r.bitCount - chain.count;
  if (count > room) count = room;
  if (count <= 0) return;
  if (chain.count + count > kGathered) {
    StoreGathered(r, chain);
    if (count > kGathered) {
      AppendBits(r, value, count);
      return;
    }
  }
  if (value == 1) chain.bits |= (~std::uint64_t{0} << (64 - count)) >> chain.count;
  chain.count += count;
}

// CloseRun with the carry and the bits in `chain`: the same bits and the
// same carry.
void CloseRunInChain(FskChannel& r, RunChain& chain, std::int64_t duration, std::uint8_t level) {
  if (chain.exact && static_cast<std::uint64_t>(duration) < kTabledDurations) {
    const RunTable& t = runTable;
    // bits - carry + 0.5 truncated, at least 1: one of the two bit counts of
    // the carry's range (fewestBits is at least 1, so the larger one needs
    // no floor), chosen by one compare on the chain from run to run.
    const std::int32_t k = chain.fixed <= t.moreBitsUpTo[duration] ? 1 : 0;
    const std::int32_t n = t.fewestBits[duration] + k;
    chain.fixed = t.fixedCarry[duration][k];
    chain.carry = t.carry[duration][k];
    GatherBits(r, chain, level, n);
    return;
  }
  StoreGathered(r, chain);
  r.carry = chain.carry;
  r.level = level;
  CloseRun(r, duration);
  chain = StartRuns(r);
}

void EndRuns(FskChannel& r, RunChain& chain) {
  StoreGathered(r, chain);
  r.carry = chain.carry;
}

// The thresholds, formed from the timing parameters.
struct Thresholds {
  std::int32_t lowestValid;   // an interval below it is invalid
  std::int32_t highestValid;  // an interval above it is invalid
  std::int32_t markLow;       // a mark interval is above markLow ...
  std::int32_t markHigh;      // ... and below markHigh
  std::int32_t toMark;        // at level 0 an interval above it changes the level
  std::int32_t toSpace;       // at level 1 an interval below it changes the level
};

Thresholds FormThresholds() {
  Thresholds t;
  t.lowestValid = spaceHalfPeriod - 2 * tolerance;
  t.highestValid = markHalfPeriod + 2 * tolerance;
  t.markLow = markHalfPeriod - 2 * tolerance;
  t.markHigh = markHalfPeriod + 2 * tolerance;
  t.toMark = spaceHalfPeriod + tolerance;
  t.toSpace = markHalfPeriod - tolerance;
  return t;
}

// While hunting below kMessageStartMarks, a turning point only counts a mark
// interval or clears the count, whether its interval is invalid or valid and
// not mark-like; the valid mark intervals first..first + span decide it.
struct MarkWindow {
  std::int64_t first;
  std::uint64_t span;
};

MarkWindow FormMarkWindow(const Thresholds& t) {
  const std::int64_t first = t.markLow + 1 > t.lowestValid ? t.markLow + 1 : t.lowestValid;
  const std::int64_t last = t.markHigh - 1 < t.highestValid ? t.markHigh - 1 : t.highestValid;
  // No interval at all: the window {0}, since every interval is at least 1.
  if (last < first) return MarkWindow{0, 0};
  return MarkWindow{first, static_cast<std::uint64_t>(last - first)};
}

// Whether ReceiveTurns may take a message's turning points: every interval
// of a block is at least 1, so only the highest valid interval can end it,
// and the level after a valid interval is its kind alone. At level 0 an
// interval above toMark changes the level, at level 1 one below toSpace;
// with toSpace = toMark + 1 the level after any valid interval is 1 when it
// is above toMark and 0 when not.
bool LevelByInterval(const Thresholds& t) {
  return t.lowestValid <= 1 && t.toSpace == t.toMark + 1 && t.toMark >= 0 && t.toMark < 64 &&
         t.highestValid >= 0 && t.highestValid < 64;
}

// The thresholds, the hunt's mark window and whether messages may be taken
// by their intervals' kinds: formed from the timing parameters by FskReset,
// the only place they change. Before the first reset every parameter is 0,
// and so is every value formed from them: the zero-initialised ones.
Thresholds thresholds;
MarkWindow markWindow;
bool levelByInterval;

// Ends the message being received at the turning point `lastTurn`, the
// latest one: the run open since runStartPos is stored like a run closed by a
// level change (a message's last byte often ends in mark bits, and without
// them it never completes), then the bits are decoded.
void EndMessage(FskChannel& r, std::int64_t lastTurn) {
  CloseRun(r, lastTurn - r.runStartPos);
  CallerIdDecode(r.bitStore, r.bitCount, r.callerIdText);
  r.inMessage = 0;
  r.markRun = 0;
}

// Every rule at a turning point of interval `d` after the one at `lastTurn`,
// in any state; the caller then moves the latest turning point on.
void HandleTurn(FskChannel& r, const Thresholds& t, std::int64_t d, std::int64_t lastTurn) {
  if (d < t.lowestValid || d > t.highestValid) {
    if (r.inMessage == 1) {
      EndMessage(r, lastTurn);
      return;
    }
    r.markRun = 0;
    return;
  }
  if (r.inMessage == 0) {
    if (d > t.markLow && d < t.markHigh) {
      if (r.markRun < INT32_MAX) ++r.markRun;  // saturates after weeks of mark
    } else if (r.markRun >= kMessageStartMarks) {
      r.inMessage = 1;
      r.bitCount = 0;
      r.runStartPos = lastTurn;
      r.level = 0;
      // The rounding carry belongs to one bit stream: a message's framing
      // must not depend on the rounding left by the message before it.
      r.carry = 0.0f;
    } else {
      r.markRun = 0;
    }
  }
  if (r.inMessage == 1) {
    if ((r.level == 0 && d > t.toMark) || (r.level == 1 && d < t.toSpace)) {
      CloseRun(r, lastTurn - r.runStartPos);
      r.level = static_cast<std::uint8_t>(1 - r.level);
      r.runStartPos = lastTurn;
    }
  }
}

// A line gone quiet after a burst has no turning points: once the block's
// last sample lies past the highest valid interval, the next turning point
// can only end the message, and no bit can come before it. The message ends
// now, with the text that turning point would give, instead of at the next
// ring or call, or never. Called at the block's end, before samplePos moves.
void EndIfQuiet(FskChannel& r, const Thresholds& t) {
  if (r.inMessage == 1 && r.samplePos + (kBlockSamples - 1) - r.lastTurnPos > t.highestValid)
    EndMessage(r, r.lastTurnPos);
}

// The reference form: the rules sample by sample, each sample tested for a
// turning point against the two last distinct values. The fast form must
// leave the same state.
void ReferenceFeed(FskChannel& r, const std::uint8_t* block) {
  if (r.samplePos == 0) {
    r.lastValue = block[0];
    r.prevValue = block[0];
  }
  const Thresholds& t = thresholds;
  for (std::int32_t i = 0; i < kBlockSamples; ++i) {
    const std::uint8_t s = block[i];
    const std::int64_t p = r.samplePos + i;
    if ((s < r.lastValue && r.lastValue >= r.prevValue) || (s > r.lastValue && r.lastValue <= r.prevValue)) {
      HandleTurn(r, t, p - r.lastTurnPos, r.lastTurnPos);
      r.lastTurnPos = p;
    }
    if (s != r.lastValue) {
      r.prevValue = r.lastValue;
      r.lastValue = s;
    }
  }
  EndIfQuiet(r, t);
  r.samplePos += kBlockSamples;
}

#if defined(__SSE2__)
constexpr std::uint64_t kBlockBits = (std::uint64_t{1} << kBlockSamples) - 1;
static_assert(kBlockSamples < 64, "one bit per sample of a block");

// The bits i at which one of `turns` lies 1 to `reach` (0..63) samples
// before i: shifts by 1..covered, doubled until the next doubling would pass
// `reach`, then the rest by one more shift. Inlined where `reach` is a
// constant (the values FskReset forms), the loop is a few shifts.
inline std::uint64_t TurnBefore(std::uint64_t turns, std::int32_t reach) {
  if (reach <= 0) return 0;
  std::uint64_t near = turns << 1;
  std::int32_t covered = 1;
  while (2 * covered <= reach) {
    near |= near << covered;
    covered *= 2;
  }
  if (covered < reach) near |= near << (reach - covered);
  return near;
}

// The bits i at which a turning point lies 1 to `reach` (0..63) samples
// before i: one of `turns`, or `lastTurn` (relative to the block, before
// every one of them). The interval of a turning point i of `turns` is so
// at most `reach` exactly when bit i is set.
inline std::uint64_t TurnWithin(std::uint64_t turns, std::int64_t lastTurn, std::int32_t reach) {
  std::uint64_t near = TurnBefore(turns, reach);
  const std::int64_t lastReach = lastTurn + reach;  // bits 0..lastReach
  if (lastReach >= 63) return ~std::uint64_t{0};
  if (lastReach >= 0) near |= (std::uint64_t{2} << lastReach) - 1;
  return near;
}

// The hunt over all of a block's turning points `turns` at once, when none of
// them can bring the mark count to kMessageStartMarks: a turning point is a
// mark interval when the nearest turning point before it lies first..first +
// span samples back, and the count after the block is the number of mark
// intervals after the last turning point that is none (or the count before
// the block plus all of them). `lastTurn` is the latest turning point before
// the block, relative to it. Returns false, changing nothing, when the block
// needs the turning points one by one.
bool HuntBlock(std::uint64_t turns, const MarkWindow& mark, std::int64_t* lastTurn, std::int32_t* markRun) {
  if (turns == 0 || mark.first < 1 || mark.first + static_cast<std::int64_t>(mark.span) >= kBlockSamples) return false;
  // A block holds at most 62 turning points: below 100 - 62 no count is needed.
  if (*markRun >= kMessageStartMarks - kBlockSamples && *markRun >= kMessageStartMarks - BitCount(turns)) return false;
  const std::int32_t nearest = static_cast<std::int32_t>(mark.first) - 1;
  const std::int32_t farthest = static_cast<std::int32_t>(mark.first + static_cast<std::int64_t>(mark.span));
  // The mark window of the thresholds FskReset forms, 5..7, with its shifts
  // known; any other window by the same steps.
  const bool usual = nearest == 4 && farthest == 7;
  const std::uint64_t tooNear = usual ? TurnBefore(turns, 4) : TurnBefore(turns, nearest);
  const std::uint64_t inReach = usual ? TurnBefore(turns, 7) : TurnBefore(turns, farthest);
  // All but the first turning point, which has none before it here.
  std::uint64_t marks = turns & ~tooNear & inReach;
  const std::int32_t first = LowestBit(turns);
  if (static_cast<std::uint64_t>(first - *lastTurn - mark.first) <= mark.span) marks |= turns & (0 - turns);
  const std::uint64_t others = turns & ~marks;
  if (others == 0) {
    *markRun += BitCount(marks);
  } else {
    *markRun = BitCount(marks >> HighestBit(others) >> 1);
  }
  *lastTurn = HighestBit(turns);
  return true;
}

// The block's steps up and down, one bit per sample: bit i of `up` (`down`)
// is set when sample i is above (below) the sample before it, `last` standing
// before sample 0.
void StepMasks(const std::uint8_t* block, std::uint8_t last, std::uint64_t* up, std::uint64_t* down) {
  // Each sample beside the one before it, read in place: the block may be a
  // bare buffer of 62 bytes, so nothing before or after it is read. The first
  // vector's "before" is the block moved up a byte behind `last`; the last
  // vector is loaded ending at the block's end and moved down into place. The
  // two bits past the block are cleared. No copy: a vector load from bytes
  // just stored piecewise would wait for the stores.
  constexpr std::int32_t kPadded = 64;
  constexpr std::int32_t kTailShift = kPadded - kBlockSamples;
  static_assert(kTailShift == 2, "the last vector's shifts are for 62-sample blocks");
  const auto load = [block](std::int32_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at));
  };
  const __m128i first = load(0);
  const __m128i tail = load(kPadded - 16 - kTailShift);  // samples 46..61
  const __m128i middle1 = load(16), middle2 = load(32);
  // A steady block (every sample equal to `last`, as on a quiet line): no
  // step, told by four compares before any mask is formed.
  const __m128i lastEvery = _mm_set1_epi8(static_cast<char>(last));
  const __m128i sameHead = _mm_and_si128(_mm_cmpeq_epi8(first, lastEvery), _mm_cmpeq_epi8(middle1, lastEvery));
  const __m128i sameTail = _mm_and_si128(_mm_cmpeq_epi8(middle2, lastEvery), _mm_cmpeq_epi8(tail, lastEvery));
  const __m128i same = _mm_and_si128(sameHead, sameTail);
  if (_mm_movemask_epi8(same) == 0xffff) {
    *up = 0;
    *down = 0;
    return;
  }
  const __m128i now[4] = {first, middle1, middle2, _mm_srli_si128(tail, kTailShift)};
  const __m128i before[4] = {_mm_or_si128(_mm_slli_si128(first, 1), _mm_cvtsi32_si128(last)), load(15), load(31),
                             _mm_srli_si128(tail, kTailShift - 1)};
  // Unsigned order as signed order, by flipping the top bits.
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  std::uint64_t upBits = 0, downBits = 0;
#pragma GCC unroll 4  // the vectors in registers, not arrays on the stack
  for (std::int32_t v = 0; v < 4; ++v) {
    const __m128i n = _mm_xor_si128(now[v], flip);
    const __m128i p = _mm_xor_si128(before[v], flip);
    upBits |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(n, p)))) << 16 * v;
    downBits |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmplt_epi8(n, p))))
                << 16 * v;
  }
  upBits &= kBlockBits;
  downBits &= kBlockBits;
  *up = upBits;
  *down = downBits;
}

// For two disjoint masks `a` and `b`, the bits i at which the nearest set bit
// of either below i is one of `b` (`none` when there is none below): adding
// `b` to ~`a` carries from every bit of `b` through the bits of neither and
// stops at the next bit of `a`, so the carry into bit i is the answer.
std::uint64_t LatestIsB(std::uint64_t a, std::uint64_t b, bool none) {
  return (b + ~a + (none ? 1u : 0u)) ^ ~a ^ b;
}

// The block's turning points as one bit per sample, from its steps up and
// down (bit i: sample i against the sample before it, `last` before sample
// 0). Whether a step reverses the waveform depends on the latest step before
// it, across any plateau, which is a carry chain: adding `down` to ~`up`
// carries from every step down through the plateaus and steps down above it
// and stops at the next step up. The carry into bit i is so 1 exactly when
// the latest step before sample i went down; its carry-in is the state before
// the block. `last` equal to `prev` (a slot's first block) lets a first step
// either way be a turning point.
std::uint64_t TurningPoints(std::uint64_t up, std::uint64_t down, std::uint8_t last, std::uint8_t prev) {
  const std::uint64_t wasDown = LatestIsB(up, down, last <= prev);
  const std::uint64_t wasUp = LatestIsB(down, up, last >= prev);
  return ((up & wasDown) | (down & wasUp)) & kBlockBits;
}

// The runs a message's level changes `changes` close, `valid` the block's
// valid turning points, `lastTurn` the latest one before them (relative to
// the block at `start`).
void ReceiveChanges(FskChannel& r, std::uint64_t changes, std::uint64_t valid, std::int64_t start,
                    std::int64_t lastTurn) {
  RunChain chain = StartRuns(r);
  // The level and the run's start in registers until the block's runs are
  // closed.
  std::uint8_t level = r.level;
  std::int64_t runStart = r.runStartPos;
  while (changes != 0) {
    const std::int32_t i = LowestBit(changes);
    changes &= changes - 1;
    // The run closes at the turning point where the changing interval began.
    const std::uint64_t before = valid & ((std::uint64_t{1} << i) - 1);
    const std::int64_t from = (before != 0 ? HighestBit(before) : lastTurn) + start;
    CloseRunInChain(r, chain, from - runStart, level);
    level = static_cast<std::uint8_t>(1 - level);
    runStart = from;
  }
  r.level = level;
  r.runStartPos = runStart;
  EndRuns(r, chain);
}

// Receiving, for LevelByInterval thresholds: the turning points `turns`
// (after `*lastTurn`, both relative to the block at `start`) up to the first
// one with an invalid interval, which ends the message. The level changes
// wherever an interval's kind differs from the one before it, and the rules
// run only there, a few times per block instead of at every turning point.
// Returns the turning points after the message's end (0 while it goes on).
std::uint64_t ReceiveTurns(FskChannel& r, const Thresholds& t, std::uint64_t turns, std::int64_t start,
                           std::int64_t* lastTurn) {
  // The thresholds FskReset forms (8 and 4) with their shifts known.
  const bool usual = t.highestValid == 8 && t.toMark == 4;
  const std::uint64_t invalid =
      turns & ~(usual ? TurnWithin(turns, *lastTurn, 8) : TurnWithin(turns, *lastTurn, t.highestValid));
  const std::uint64_t valid = invalid == 0 ? turns : turns & ((invalid & (0 - invalid)) - 1);
  // Above toMark: level 1 after it.
  const std::uint64_t toMark =
      valid & ~(usual ? TurnWithin(turns, *lastTurn, 4) : TurnWithin(turns, *lastTurn, t.toMark));
  const std::uint64_t toSpace = valid & ~toMark;
  std::uint64_t changes =
      (toMark & LatestIsB(toMark, toSpace, r.level == 0)) | (toSpace & LatestIsB(toSpace, toMark, r.level == 1));
  if (changes != 0) ReceiveChanges(r, changes, valid, start, *lastTurn);
  if (invalid == 0) {
    *lastTurn = HighestBit(valid);
    return 0;
  }
  const std::int32_t end = LowestBit(invalid);
  EndMessage(r, (valid != 0 ? HighestBit(valid) : *lastTurn) + start);
  *lastTurn = end;
  return turns & ~((std::uint64_t{2} << end) - 1);
}

// The fast form of a block: its turning points at once from vector compares,
// the hunt over whole blocks or without a branch per interval, the message's
// turning points by their kinds; every rule where the masks cannot decide.
void FastFeed(FskChannel& r, const std::uint8_t* block) {
  if (r.samplePos == 0) {
    r.lastValue = block[0];
    r.prevValue = block[0];
  }
  // The turning points of a block depend on its samples and the two last
  // distinct values alone, not on the rules applied at them: they are found
  // first, for the whole block, without a branch per sample.
  std::uint64_t up = 0, down = 0;
  StepMasks(block, r.lastValue, &up, &down);
  const std::uint64_t steps = up | down;
  if (steps == 0) {
    // A steady block (a quiet line): no turning point, the two last distinct
    // values kept; only a message's end on the quiet can happen.
    EndIfQuiet(r, thresholds);
    r.samplePos += kBlockSamples;
    return;
  }
  std::uint64_t turns = TurningPoints(up, down, r.lastValue, r.prevValue);
  // The two last distinct values: the last sample, and the one before the
  // last step (a plateau keeps both).
  const std::int32_t lastStep = HighestBit(steps);
  r.prevValue = lastStep > 0 ? block[lastStep - 1] : r.lastValue;
  r.lastValue = block[kBlockSamples - 1];

  const Thresholds& t = thresholds;
  const MarkWindow mark = markWindow;
  const std::int64_t start = r.samplePos;
  std::int64_t lastTurn = r.lastTurnPos - start;  // relative to the block: interval d = i - lastTurn
  if (r.inMessage == 0 && HuntBlock(turns, mark, &lastTurn, &r.markRun)) turns = 0;
  while (turns != 0) {
    if (r.inMessage == 0 && r.markRun < kMessageStartMarks) {
      // The hunt, the state of nearly all line time. On noise the intervals
      // are random, so the count goes without a branch on them.
      std::int32_t markRun = r.markRun;
      do {
        const std::int32_t i = LowestBit(turns);
        turns &= turns - 1;
        // d >= 1; unsigned, d - first <= span is one test.
        const bool isMark = static_cast<std::uint64_t>(i - lastTurn - mark.first) <= mark.span;
        markRun = (markRun + 1) & -static_cast<std::int32_t>(isMark);  // +1 at a mark interval, else 0
        lastTurn = i;
      } while (turns != 0 && markRun < kMessageStartMarks);
      r.markRun = markRun;
    } else if (r.inMessage == 1 && levelByInterval) {
      turns = ReceiveTurns(r, t, turns, start, &lastTurn);
    } else {
      // Armed (or thresholds the kinds do not decide): every rule.
      const std::int32_t i = LowestBit(turns);
      turns &= turns - 1;
      HandleTurn(r, t, i - lastTurn, lastTurn + start);
      lastTurn = i;
    }
  }
  r.lastTurnPos = lastTurn + start;
  EndIfQuiet(r, t);
  r.samplePos += kBlockSamples;
}
#else
void FastFeed(FskChannel& r, const std::uint8_t* block) { ReferenceFeed(r, block); }
#endif  // __SSE2__

#if defined(PAVRINO_CHECK_FAST_PATHS)
// Stops at the first field in which the fast form left another state than
// the reference (`expected`, run on a copy of the state before the block).
void CompareWithReference(std::int32_t slot, const FskChannel& fast, const FskChannel& expected) {
  const std::int64_t blockNumber = expected.samplePos / kBlockSamples - 1;
  const auto differs = [&](const char* what) { FastPathDiffers("FSK", slot, blockNumber, what); };
  if (fast.lastTurnPos != expected.lastTurnPos) differs("lastTurnPos");
  if (fast.runStartPos != expected.runStartPos) differs("runStartPos");
  if (fast.samplePos != expected.samplePos) differs("samplePos");
  if (fast.level != expected.level) differs("level");
  if (fast.lastValue != expected.lastValue) differs("lastValue");
  if (fast.prevValue != expected.prevValue) differs("prevValue");
  if (std::memcmp(fast.callerIdText, expected.callerIdText, sizeof fast.callerIdText) != 0) differs("callerIdText");
  if (std::memcmp(fast.bitStore, expected.bitStore, sizeof fast.bitStore) != 0) differs("bitStore");
  if (fast.bitCount != expected.bitCount) differs("bitCount");
  if (fast.inMessage != expected.inMessage) differs("inMessage");
  if (fast.markRun != expected.markRun) differs("markRun");
  if (std::memcmp(&fast.carry, &expected.carry, sizeof fast.carry) != 0) differs("carry");
}
#endif

}  // namespace

const FskChannel& FskChannelState(std::int32_t slot) { return channels[slot]; }

bool FskInMessage(std::int32_t slot) { return channels[slot].inMessage == 1; }

void FskAppendBits(std::int32_t slot, std::uint8_t value, std::int32_t count) {
  AppendBits(channels[slot], value, count);
}

std::uint8_t FskGetBit(std::int32_t slot, std::int32_t index) { return BitStoreGet(channels[slot].bitStore, index); }

void FskReset() {
  spaceHalfPeriod = 3;
  tolerance = 1;
  markHalfPeriod = 6;
  samplesPerBit = 13.0f;
  thresholds = FormThresholds();
  markWindow = FormMarkWindow(thresholds);
  levelByInterval = LevelByInterval(thresholds);
  FillRunTable();
  // Only the hunt is restarted: positions, the carry and the texts go on
  // (the carry starts at zero with the next message anyway).
  for (FskChannel& r : channels) {
    r.markRun = 0;
    r.inMessage = 0;
  }
}

std::uint8_t* FskFeed(std::int32_t slot, const std::uint8_t* block) {
  FskChannel& r = channels[slot];
#if defined(PAVRINO_CHECK_FAST_PATHS)
  static FskChannel shadow;
  shadow = r;
  ReferenceFeed(shadow, block);
  FastFeed(r, block);
  CompareWithReference(slot, r, shadow);
#else
  FastFeed(r, block);
#endif
  return r.callerIdText;
}

std::uint8_t* FskFeedReference(std::int32_t slot, const std::uint8_t* block) {
  FskChannel& r = channels[slot];
  ReferenceFeed(r, block);
  return r.callerIdText;
}

}  // namespace pavrino
