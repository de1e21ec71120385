// 450 Hz tone detector. A Goertzel filter tuned to 450 Hz runs over
// consecutive, non-overlapping windows of 24 SampleBlocks (1488 samples,
// 93 ms); at the end of each window the power is formed from the two older
// states and returned when it reaches 100000. A steady sine of peak amplitude
// A gives about 357 * A^2, so amplitude 17 is reported and 16 is not.
#include "Hz.h"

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

constexpr double kCosineArgument = 0.17671458375;  // 450 Hz * 3.1415926 / 8000, radians per sample
constexpr std::int32_t kWindowBlocks = 24;         // 1488 samples per window
constexpr double kPowerScale = 1.0 / 1550.0;       // normalisation of the power (not 1/1488)
constexpr std::int32_t kMinReportedPower = 100000;

struct HzChannel {
  std::int32_t blockCount;  // blocks already in the current window, 0..23
  float s0;                 // newest filter state
  float s1;                 // the state before s0
  float s2;                 // the state before s1
};

HzChannel hzChannels[kSlotCount];
double toneCoefficient;  // 2 cos(kCosineArgument), about 1.968853137

// Four blocks of the zero level: the first is what an idle lane filters
// (its states stay 0), the whole pads a set of Goertzel passes run beside
// the lanes (FilterBlockBeside) to a whole number of registers.
struct IdleWindow {
  std::uint8_t samples[4 * kBlockSamples];
};
constexpr IdleWindow MakeIdleWindow() {
  IdleWindow w{};
  for (std::uint8_t& x : w.samples) x = kZeroLevel;
  return w;
}
constexpr IdleWindow kIdleWindow = MakeIdleWindow();

// The window's power from its states after its last block, when it is
// reportable, else 0. The newest state takes no part: the window's last
// sample has no effect.
std::int32_t WindowPower(float s1f, float s2f) {
  const double s1 = s1f;
  const double s2 = s2f;
  const double power = (s1 * s1 + s2 * s2 - toneCoefficient * s1 * s2) * kPowerScale;
  const std::int32_t rounded = static_cast<std::int32_t>(std::fabs(power) + 0.5);
  return rounded >= kMinReportedPower ? rounded : 0;
}

// The kernels filter one block in each of their lanes, each lane its own
// filter. Both start from a lane's two newest states (s0 and s1): a step
// moves s1 into s2 before it uses s2, so the older state going in is never
// read; both leave all three. One filter is a serial recurrence rounded to
// float at every sample, some 15 cycles of latency that no reordering of its
// own operations can shorten; independent filters side by side fill that
// time. Every lane keeps exactly the order of operations of HzFeed, so its
// states are those HzFeed computes (VectorPath.h says why on every build).
constexpr std::int32_t kLanes = 8;
struct LaneStates {
  float s0[kLanes];  // newest
  float s1[kLanes];  // the state before s0
  float s2[kLanes];  // the state before s1
};

// The rule, one lane or several, in plain C++: HzFeed runs it on one lane.
template <int Lanes>
void FilterBlock(const std::uint8_t* const* in, LaneStates& state) {
  // Local copies: the samples are bytes, which may alias the states, so
  // working on the callers' arrays would go through memory at every sample.
  float s0[Lanes], s1[Lanes], s2[Lanes];
  for (std::int32_t k = 0; k < Lanes; ++k) {
    s0[k] = state.s0[k];
    s1[k] = state.s1[k];
    s2[k] = 0.0f;  // not read: the first step moves s1 into it
  }
  const double c = toneCoefficient;
  for (std::int32_t i = 0; i < kBlockSamples; ++i) {
#pragma GCC unroll 8  // keeps every lane's states in registers
    for (std::int32_t k = 0; k < Lanes; ++k) {
      s2[k] = s1[k];
      s1[k] = s0[k];
      // Computed in double from the 32-bit states, stored rounded to float.
      s0[k] = static_cast<float>(c * static_cast<double>(s1[k]) - static_cast<double>(s2[k]) +
                                 kSampleValues.value[in[k][i]]);
    }
  }
  for (std::int32_t k = 0; k < Lanes; ++k) {
    state.s0[k] = s0[k];
    state.s1[k] = s1[k];
    state.s2[k] = s2[k];
  }
}

#if defined(__SSE2__)
// FilterBlock of eight lanes, two to an SSE2 register (kLanePairs pairs). A
// state is kept in double as the exact value of its float, so only the
// rounding to float (and back) remains per sample, not a conversion of each
// state. The helpers are shared with FilterBlockBeside.
constexpr int kLanePairs = kLanes / 2;

inline void LoadLanePairs(const LaneStates& state, __m128d* s0, __m128d* s1, __m128d* s2) {
  for (int g = 0; g < kLanePairs; ++g) {
    s0[g] = _mm_set_pd(state.s0[2 * g + 1], state.s0[2 * g]);
    s1[g] = _mm_set_pd(state.s1[2 * g + 1], state.s1[2 * g]);
    s2[g] = _mm_setzero_pd();  // not read: the first step moves s1 into it
  }
}

// Sample i of every lane's block; `in[k]` is lane k's block.
template <typename Blocks>
__attribute__((always_inline)) inline void ToneStep(const Blocks& in, std::int32_t i, __m128d c, __m128d* s0,
                                                    __m128d* s1, __m128d* s2) {
#pragma GCC unroll 4
  for (int g = 0; g < kLanePairs; ++g) {
    const __m128d x = _mm_loadh_pd(_mm_load_sd(&kSampleValues.value[in[2 * g][i]]),
                                   &kSampleValues.value[in[2 * g + 1][i]]);
    s2[g] = s1[g];
    s1[g] = s0[g];
    s0[g] = _mm_cvtps_pd(_mm_cvtpd_ps(_mm_add_pd(_mm_sub_pd(_mm_mul_pd(c, s1[g]), s2[g]), x)));  // rounded to float
  }
}

inline void StoreLanePairs(const __m128d* s0, const __m128d* s1, const __m128d* s2, LaneStates& state) {
  for (int g = 0; g < kLanePairs; ++g) {
    double out[2];  // each the exact value of a float
    _mm_storeu_pd(out, s0[g]);
    state.s0[2 * g] = static_cast<float>(out[0]);
    state.s0[2 * g + 1] = static_cast<float>(out[1]);
    _mm_storeu_pd(out, s1[g]);
    state.s1[2 * g] = static_cast<float>(out[0]);
    state.s1[2 * g + 1] = static_cast<float>(out[1]);
    _mm_storeu_pd(out, s2[g]);
    state.s2[2 * g] = static_cast<float>(out[0]);
    state.s2[2 * g + 1] = static_cast<float>(out[1]);
  }
}

void FilterBlockPaired(const std::uint8_t* const* in, LaneStates& state) {
  __m128d s0[kLanePairs], s1[kLanePairs], s2[kLanePairs];
  LoadLanePairs(state, s0, s1, s2);
  const __m128d c = _mm_set1_pd(toneCoefficient);
  for (std::int32_t i = 0; i < kBlockSamples; ++i) ToneStep(in, i, c, s0, s1, s2);
  StoreLanePairs(s0, s1, s2, state);
}
#endif

#if PAVRINO_HAVE_AVX512_PATH
// Goertzel passes run beside the lanes: a set of them is stepped one block of
// each window (62 samples) per call of FilterBlockBeside, four calls a pass.
constexpr std::int32_t kMostPairsBeside = 7;  // two passes to a register; six were slower, eight no faster
struct PassesBeside {
  GoertzelQueue* queue;
  std::int32_t first;       // the set: passes first .. first + taken - 1 of the queue
  std::int32_t taken;       // 0 when no set is under way
  std::int32_t pairs;       // registers the set takes, (taken + 1) / 2
  std::int32_t blocksDone;  // 0..3
  // The set's windows and the lanes' blocks, each at a fixed distance from
  // the first: the kernel reaches them all from two registers (a pointer
  // each would leave too few registers for the rest). An even set of
  // windows that lie one after another is read where it is; any other set is
  // copied (an odd one padded with the zero level).
  const std::uint8_t (*windows)[4 * kBlockSamples];
  alignas(64) std::uint8_t copies[2 * kMostPairsBeside][4 * kBlockSamples];
  alignas(64) std::uint8_t blocks[kLanes][64];
  double coefficients[8];                              // the set's group, twice
  double a[2 * kMostPairsBeside][4];                   // s[n-1] as the next block starts
  double b[2 * kMostPairsBeside][4];                   // s[n-2]
  double last[2 * kMostPairsBeside][4];                // s[246], s[245]: a pass's results after its fourth block
  double before[2 * kMostPairsBeside][4];
};

// Sample n of two windows, each in four lanes.
__attribute__((target("avx512f,avx512vl"), always_inline)) inline __m512d PairSample(const std::uint8_t* first,
                                                                                     const std::uint8_t* second) {
  const double* value = kSampleValues.value;
  return _mm512_mask_broadcastsd_pd(_mm512_set1_pd(value[*first]), 0xF0, _mm_load_sd(value + *second));
}

// FilterBlockPaired with `Pairs` registers of Goertzel passes stepped in the
// same loop: the lanes' chains leave most of the execution units idle, and
// the passes fill them. Each pass's steps are those of the DTMF detector's
// rule, two steps a round with the new state overwriting the older one.
template <int Pairs>
__attribute__((target("avx512f,avx512vl"))) void FilterBlockBeside(LaneStates& state, PassesBeside& beside) {
  const std::uint8_t(*in)[64] = beside.blocks;
  __m128d s0[kLanePairs], s1[kLanePairs], s2[kLanePairs];
  LoadLanePairs(state, s0, s1, s2);
  const __m128d c = _mm_set1_pd(toneCoefficient);
  const __m512d cp = _mm512_loadu_pd(beside.coefficients);
  const std::int32_t at = kBlockSamples * beside.blocksDone;
  auto w = [&beside, at](int p, std::int32_t n) { return &beside.windows[p][at + n]; };
  __m512d a[Pairs], b[Pairs];
  for (int q = 0; q < Pairs; ++q) {
    a[q] = _mm512_loadu_pd(beside.a[2 * q]);  // passes 2q and 2q + 1: their rows follow each other
    b[q] = _mm512_loadu_pd(beside.b[2 * q]);
  }
  static_assert(kBlockSamples % 2 == 0, "whole rounds of two steps per block");
  std::int32_t i = 0;
  for (; i + 2 < kBlockSamples; i += 2) {
    ToneStep(in, i, c, s0, s1, s2);
#pragma GCC unroll 8
    for (int q = 0; q < Pairs; ++q) b[q] = _mm512_add_pd(_mm512_sub_pd(_mm512_mul_pd(cp, a[q]), b[q]), PairSample(w(2 * q, i), w(2 * q + 1, i)));
    ToneStep(in, i + 1, c, s0, s1, s2);
#pragma GCC unroll 8
    for (int q = 0; q < Pairs; ++q)
      a[q] = _mm512_add_pd(_mm512_sub_pd(_mm512_mul_pd(cp, b[q]), a[q]), PairSample(w(2 * q, i + 1), w(2 * q + 1, i + 1)));
  }
  // The last round: after its first step, a window's fourth block holds s[246]
  // and s[245], the pass's results; the second step's is not needed then.
  ToneStep(in, i, c, s0, s1, s2);
#pragma GCC unroll 8
  for (int q = 0; q < Pairs; ++q) {
    b[q] = _mm512_add_pd(_mm512_sub_pd(_mm512_mul_pd(cp, a[q]), b[q]), PairSample(w(2 * q, i), w(2 * q + 1, i)));
    _mm512_storeu_pd(beside.last[2 * q], b[q]);
    _mm512_storeu_pd(beside.before[2 * q], a[q]);
  }
  ToneStep(in, i + 1, c, s0, s1, s2);
#pragma GCC unroll 8
  for (int q = 0; q < Pairs; ++q) {
    a[q] = _mm512_add_pd(_mm512_sub_pd(_mm512_mul_pd(cp, b[q]), a[q]), PairSample(w(2 * q, i + 1), w(2 * q + 1, i + 1)));
    _mm512_storeu_pd(beside.a[2 * q], a[q]);
    _mm512_storeu_pd(beside.b[2 * q], b[q]);
  }
  _mm256_zeroupper();
  StoreLanePairs(s0, s1, s2, state);
}

// Takes the next set of passes from the queue, if there is one: up to
// kMostPairsBeside registers' worth, all of one group.
void StartPassesBeside(PassesBeside& beside) {
  GoertzelQueue& queue = *beside.queue;
  beside.taken = 0;
  if (queue.next >= queue.count) return;
  beside.first = queue.next;
  const std::int32_t group = queue.passes[beside.first].group;
  const GoertzelPass* passes = queue.passes + beside.first;
  bool inPlace = true;  // the windows follow each other
  while (beside.taken < 2 * kMostPairsBeside && beside.first + beside.taken < queue.count &&
         passes[beside.taken].group == group) {
    inPlace = inPlace && passes[beside.taken].window == passes[0].window + sizeof beside.copies[0] * beside.taken;
    ++beside.taken;
  }
  queue.next += beside.taken;
  beside.pairs = (beside.taken + 1) / 2;
  if (inPlace && beside.taken % 2 == 0) {
    beside.windows = reinterpret_cast<const std::uint8_t(*)[4 * kBlockSamples]>(passes[0].window);
  } else {
    for (std::int32_t p = 0; p < beside.taken; ++p)
      std::memcpy(beside.copies[p], passes[p].window, sizeof beside.copies[p]);
    for (std::int32_t p = beside.taken; p < 2 * beside.pairs; ++p)
      std::memcpy(beside.copies[p], kIdleWindow.samples, sizeof beside.copies[p]);
    beside.windows = beside.copies;
  }
  for (std::int32_t k = 0; k < 4; ++k) beside.coefficients[k] = beside.coefficients[k + 4] = queue.coefficients[group + k];
  std::memset(beside.a, 0, sizeof beside.a);
  std::memset(beside.b, 0, sizeof beside.b);
  beside.blocksDone = 0;
}

// One block of the lanes and of the set under way; a set done after its
// fourth block goes back to the queue's owner, and the next set starts.
void FilterBlockWithPasses(const std::uint8_t* const* in, LaneStates& state, PassesBeside& beside) {
  for (std::int32_t k = 0; k < kLanes; ++k) std::memcpy(beside.blocks[k], in[k], kBlockSamples);
  switch (beside.pairs) {
    case 1: FilterBlockBeside<1>(state, beside); break;
    case 2: FilterBlockBeside<2>(state, beside); break;
    case 3: FilterBlockBeside<3>(state, beside); break;
    case 4: FilterBlockBeside<4>(state, beside); break;
    case 5: FilterBlockBeside<5>(state, beside); break;
    case 6: FilterBlockBeside<6>(state, beside); break;
    default: FilterBlockBeside<7>(state, beside); break;
  }
  if (++beside.blocksDone < 4) return;
  GoertzelQueue& queue = *beside.queue;
  for (std::int32_t p = 0; p < beside.taken; ++p) {
    std::memcpy(queue.passes[beside.first + p].last, beside.last[p], sizeof beside.last[p]);
    std::memcpy(queue.passes[beside.first + p].before, beside.before[p], sizeof beside.before[p]);
  }
  queue.finished(queue, beside.first, beside.taken);
  StartPassesBeside(beside);
}

PassesBeside passesBeside;
#endif

// HzFeed on the record `h`: the rule that the page form matches.
std::int32_t FeedRecord(HzChannel& h, const std::uint8_t* block) {
  if (h.blockCount == 0) h.s0 = h.s1 = h.s2 = 0.0f;  // a window starts
  LaneStates state;
  state.s0[0] = h.s0;
  state.s1[0] = h.s1;
  FilterBlock<1>(&block, state);
  h.s0 = state.s0[0];
  h.s1 = state.s1[0];
  h.s2 = state.s2[0];
  if (++h.blockCount != kWindowBlocks) return 0;
  h.blockCount = 0;
  return WindowPower(h.s1, h.s2);
}

// The page form. Its unit of work is a job: a page's records of one slot
// that lie in one window, in page order. A slot's windows are independent
// (each starts from zero states), so all of a page's jobs are, and any of
// them may run side by side, one per lane. An example: slot 3 is 20 blocks
// into a window as a page starts that holds 32 of its records, every eighth
// record from record 3 on:
//   records 3, 11, 19, 27          job A: blocks 21..24 of the window under
//                                  way, from the slot's states; completes it
//   records 35, 43, ..., 219       job B: a whole window of 24, from zero
//   records 227, 235, 243, 251     job C: blocks 1..4 of a new window; the
//                                  slot's last job, it leaves the slot's
//                                  states (and its block count, 4)
// The page's jobs are cut out in page order (CutIntoJobs), shared out over
// the lanes, longest first to the lane with the least work (ShareOverLanes),
// and the lanes filter one block each at a time, every lane going on with
// its next job as one ends (RunLanes). A slot's records still reach its
// filter in page order.
struct ToneJob {
  std::int32_t slot;
  std::int32_t firstRecord;
  std::int32_t lastRecord;
  std::int32_t length;      // records
  float s0, s1;             // the states it starts from: the slot's for a window under way, else 0
  bool completes;           // its last record completes the window
  bool lastOfSlot;          // the slot's states are the ones it leaves
  std::int32_t nextInLane;  // the job its lane runs after it, or -1
};

ToneJob toneJobs[kPageRecords];              // at most one job starts per record
std::int32_t jobCount;
std::int32_t nextRecordOfJob[kPageRecords];  // per record: its job's next record, or -1
std::int32_t firstJobOfLane[kLanes];         // or -1
std::int32_t slotBlockCount[kChannelsPerDevice];  // each slot's block count after the page

// Cuts the page's valid records into jobs; the slots' block counts as the
// page will leave them go to slotBlockCount.
void CutIntoJobs(std::int32_t device, const std::uint8_t* page, std::int32_t records) {
  std::int32_t openJob[kChannelsPerDevice];  // the job a slot's next record joins, or -1
  std::int32_t lastJob[kChannelsPerDevice];
  for (std::int32_t c = 0; c < kChannelsPerDevice; ++c) {
    openJob[c] = lastJob[c] = -1;
    slotBlockCount[c] = hzChannels[device * kChannelsPerDevice + c].blockCount;
  }
  jobCount = 0;
  for (std::int32_t i = 0; i < records; ++i) {
    const std::uint8_t channel = page[kRecordBytes * i];
    if (channel >= kChannelsPerDevice) continue;
    std::int32_t j = openJob[channel];
    if (j < 0) {
      j = jobCount++;
      const std::int32_t slot = device * kChannelsPerDevice + channel;
      toneJobs[j] = ToneJob{slot, i, i, 0, 0.0f, 0.0f, false, false, -1};
      // Only a slot's first job can find a window under way; the slot's
      // states are still those from before the page.
      if (slotBlockCount[channel] != 0) {
        toneJobs[j].s0 = hzChannels[slot].s0;
        toneJobs[j].s1 = hzChannels[slot].s1;
      }
      openJob[channel] = lastJob[channel] = j;
    } else {
      nextRecordOfJob[toneJobs[j].lastRecord] = i;
      toneJobs[j].lastRecord = i;
    }
    nextRecordOfJob[i] = -1;
    ++toneJobs[j].length;
    if (++slotBlockCount[channel] == kWindowBlocks) {
      toneJobs[j].completes = true;
      slotBlockCount[channel] = 0;
      openJob[channel] = -1;
    }
  }
  for (std::int32_t c = 0; c < kChannelsPerDevice; ++c)
    if (lastJob[c] >= 0) toneJobs[lastJob[c]].lastOfSlot = true;
}

// Chains the jobs into the lanes: longest first, each to the lane with the
// least work so far.
void ShareOverLanes() {
  std::int32_t order[kPageRecords];
  for (std::int32_t j = 0; j < jobCount; ++j) {
    std::int32_t at = j;
    for (; at > 0 && toneJobs[order[at - 1]].length < toneJobs[j].length; --at) order[at] = order[at - 1];
    order[at] = j;
  }
  std::int32_t laneTail[kLanes], laneWork[kLanes];
  for (std::int32_t k = 0; k < kLanes; ++k) firstJobOfLane[k] = laneTail[k] = -1, laneWork[k] = 0;
  for (std::int32_t n = 0; n < jobCount; ++n) {
    std::int32_t lane = 0;
    for (std::int32_t k = 1; k < kLanes; ++k)
      if (laneWork[k] < laneWork[lane]) lane = k;
    const std::int32_t j = order[n];
    if (laneTail[lane] < 0) {
      firstJobOfLane[lane] = j;
    } else {
      toneJobs[laneTail[lane]].nextInLane = j;
    }
    laneTail[lane] = j;
    laneWork[lane] += toneJobs[j].length;
  }
}

// Runs the lanes' jobs, one block per lane at a time, until every lane is
// done. A job that completes its window gives the power of its last record;
// the slot's last job leaves its states in the slot.
void RunLanes(const std::uint8_t* page, std::int32_t* powers, GoertzelQueue* beside) {
#if PAVRINO_HAVE_AVX512_PATH
  if (beside != nullptr && UseAvx512()) {
    passesBeside.queue = beside;
    StartPassesBeside(passesBeside);
  } else {
    passesBeside.taken = 0;
  }
#else
  (void)beside;
#endif
  std::int32_t job[kLanes];     // the lane's job, or -1 when it is done
  std::int32_t record[kLanes];  // the job's record the lane filters next
  LaneStates state;
  auto startJob = [&](std::int32_t k, std::int32_t j) {
    job[k] = j;
    state.s0[k] = state.s1[k] = 0.0f;  // an idle lane filters the zero level and stays at 0
    if (j < 0) return;
    record[k] = toneJobs[j].firstRecord;
    state.s0[k] = toneJobs[j].s0;
    state.s1[k] = toneJobs[j].s1;
  };
  for (std::int32_t k = 0; k < kLanes; ++k) startJob(k, firstJobOfLane[k]);
  for (;;) {
    const std::uint8_t* in[kLanes];
    bool busy = false;
    for (std::int32_t k = 0; k < kLanes; ++k) {
      in[k] = job[k] < 0 ? kIdleWindow.samples : page + kRecordBytes * record[k] + 2;
      busy = busy || job[k] >= 0;
    }
    if (!busy) break;
#if PAVRINO_HAVE_AVX512_PATH
    if (passesBeside.taken > 0) {
      FilterBlockWithPasses(in, state, passesBeside);
    } else {
      FilterBlockPaired(in, state);
    }
#elif defined(__SSE2__)
    FilterBlockPaired(in, state);
#else
    FilterBlock<kLanes>(in, state);
#endif
    for (std::int32_t k = 0; k < kLanes; ++k) {
      if (job[k] < 0) continue;
      const ToneJob& done = toneJobs[job[k]];
      if (record[k] != done.lastRecord) {
        record[k] = nextRecordOfJob[record[k]];
        continue;
      }
      if (done.completes) powers[record[k]] = WindowPower(state.s1[k], state.s2[k]);
      if (done.lastOfSlot) {
        HzChannel& h = hzChannels[done.slot];
        h.s0 = state.s0[k];
        h.s1 = state.s1[k];
        h.s2 = state.s2[k];
      }
      startJob(k, done.nextInLane);
    }
  }
#if PAVRINO_HAVE_AVX512_PATH
  // A set under way is run to its end beside idle lanes; one not begun goes
  // back to the queue (it is the queue's last taken).
  const std::uint8_t* idle[kLanes];
  for (const std::uint8_t*& in : idle) in = kIdleWindow.samples;
  while (passesBeside.taken > 0 && passesBeside.blocksDone > 0) FilterBlockWithPasses(idle, state, passesBeside);
  if (passesBeside.taken > 0) passesBeside.queue->next = passesBeside.first;
  passesBeside.taken = 0;
#endif
}

#if defined(PAVRINO_CHECK_FAST_PATHS)
// Check mode: the device's slots as a page starts, then fed record by record
// by the rule and compared with what the page form returned and left.
HzChannel shadowChannels[kChannelsPerDevice];
std::int64_t shadowBlocks[kSlotCount];  // blocks fed to each slot since the reset

bool SameFloat(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void CheckAgainstRule(std::int32_t device, const std::uint8_t* page, std::int32_t records,
                      const std::int32_t* powers) {
  for (std::int32_t i = 0; i < records; ++i) {
    const std::uint8_t* record = page + kRecordBytes * i;
    if (record[0] >= kChannelsPerDevice) {
      if (powers[i] != 0) FastPathDiffers("tone", -1, i, "power for a record of no channel");
      continue;
    }
    const std::int32_t slot = device * kChannelsPerDevice + record[0];
    const std::int32_t power = FeedRecord(shadowChannels[record[0]], record + 2);
    if (power != powers[i]) FastPathDiffers("tone", slot, shadowBlocks[slot], "power");
    ++shadowBlocks[slot];
  }
  for (std::int32_t c = 0; c < kChannelsPerDevice; ++c) {
    const HzChannel& rule = shadowChannels[c];
    const HzChannel& fast = hzChannels[device * kChannelsPerDevice + c];
    if (rule.blockCount != fast.blockCount || !SameFloat(rule.s0, fast.s0) || !SameFloat(rule.s1, fast.s1) ||
        !SameFloat(rule.s2, fast.s2))
      FastPathDiffers("tone", device * kChannelsPerDevice + c, shadowBlocks[device * kChannelsPerDevice + c] - 1,
                      "state after the page");
  }
}
#endif

}  // namespace

void HzReset() {
  for (HzChannel& h : hzChannels) h = HzChannel{0, 0.0f, 0.0f, 0.0f};
  toneCoefficient = 2.0 * std::cos(kCosineArgument);
#if defined(PAVRINO_CHECK_FAST_PATHS)
  for (std::int64_t& blocks : shadowBlocks) blocks = 0;
#endif
}

std::int32_t HzFeed(std::int32_t slot, const std::uint8_t* block) { return FeedRecord(hzChannels[slot], block); }

void HzFeedPage(std::int32_t device, const std::uint8_t* page, std::int32_t records, std::int32_t* powers,
                GoertzelQueue* beside) {
#if defined(PAVRINO_CHECK_FAST_PATHS)
  for (std::int32_t c = 0; c < kChannelsPerDevice; ++c) shadowChannels[c] = hzChannels[device * kChannelsPerDevice + c];
#endif
  for (std::int32_t i = 0; i < records; ++i) powers[i] = 0;
  CutIntoJobs(device, page, records);
  ShareOverLanes();
  RunLanes(page, powers, beside);
  // The slots' block counts; their states the lanes have left.
  for (std::int32_t c = 0; c < kChannelsPerDevice; ++c)
    hzChannels[device * kChannelsPerDevice + c].blockCount = slotBlockCount[c];
#if defined(PAVRINO_CHECK_FAST_PATHS)
  CheckAgainstRule(device, page, records, powers);
#endif
}

}  // namespace pavrino
