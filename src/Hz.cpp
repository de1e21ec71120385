// 450 Hz tone detector. A Goertzel filter tuned to 450 Hz runs over
// consecutive, non-overlapping windows of 24 SampleBlocks (1488 samples,
// 93 ms); at the end of each window the power is formed from the two older
// states and returned when it reaches 100000. A steady sine of peak amplitude
// A gives about 357 * A^2, so amplitude 17 is reported and 16 is not.
#include "Hz.h"

#include <cmath>

#include "Channels.h"

#if defined(__SSE2__)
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

// The zero level: what an idle lane of FeedLanes filters, keeping its states 0.
const std::uint8_t kIdleBlock[kBlockSamples] = {
    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
    128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128};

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

// Filters one block in each of `Lanes` lanes, each lane its own filter. One
// filter is a serial recurrence rounded to float at every sample, some 15
// cycles of latency that no reordering of its own operations can shorten;
// independent filters side by side fill that time. Every lane keeps exactly
// its own order of operations, so its states are those HzFeed computes.
template <int Lanes>
void FilterBlock(const std::uint8_t* const* in, float* newest, float* before, float* older) {
  // Local copies: the samples are bytes, which may alias the states, so
  // working on the callers' arrays would go through memory at every sample.
  float s0[Lanes], s1[Lanes], s2[Lanes];
  for (std::int32_t k = 0; k < Lanes; ++k) {
    s0[k] = newest[k];
    s1[k] = before[k];
    s2[k] = older[k];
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
    newest[k] = s0[k];
    before[k] = s1[k];
    older[k] = s2[k];
  }
}

#if defined(__SSE2__)
// FilterBlock of `Lanes` (even) lanes, two to an SSE2 register: the same
// operations in the same order in every lane. A state is kept in double as
// the exact value of its float, so only the rounding to float (and back)
// remains per sample, not a conversion of each state.
template <int Lanes>
void FilterBlockPaired(const std::uint8_t* const* in, float* newest, float* before, float* older) {
  constexpr int kPairs = Lanes / 2;
  __m128d s0[kPairs], s1[kPairs], s2[kPairs];
  for (int g = 0; g < kPairs; ++g) {
    s0[g] = _mm_set_pd(newest[2 * g + 1], newest[2 * g]);
    s1[g] = _mm_set_pd(before[2 * g + 1], before[2 * g]);
    s2[g] = s1[g];
  }
  const __m128d c = _mm_set1_pd(toneCoefficient);
  for (std::int32_t i = 0; i < kBlockSamples; ++i) {
#pragma GCC unroll 8
    for (int g = 0; g < kPairs; ++g) {
      const __m128d x = _mm_loadh_pd(_mm_load_sd(&kSampleValues.value[in[2 * g][i]]),
                                     &kSampleValues.value[in[2 * g + 1][i]]);
      s2[g] = s1[g];
      s1[g] = s0[g];
      const __m128d s = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(c, s1[g]), s2[g]), x);
      s0[g] = _mm_cvtps_pd(_mm_cvtpd_ps(s));  // rounded to float
    }
  }
  for (int g = 0; g < kPairs; ++g) {
    double out[2];
    _mm_storeu_pd(out, s0[g]);
    newest[2 * g] = static_cast<float>(out[0]);
    newest[2 * g + 1] = static_cast<float>(out[1]);
    _mm_storeu_pd(out, s1[g]);
    before[2 * g] = static_cast<float>(out[0]);
    before[2 * g + 1] = static_cast<float>(out[1]);
    _mm_storeu_pd(out, s2[g]);
    older[2 * g] = static_cast<float>(out[0]);
    older[2 * g + 1] = static_cast<float>(out[1]);
  }
}
#endif

// A page's records of one slot that lie in one window, in page order: the
// unit of work of one lane. The windows of a slot are independent (each
// starts from zero states), so all of a page's jobs are, and any of them may
// run side by side.
struct ToneJob {
  std::int32_t slot;
  std::int32_t firstRecord;
  std::int32_t lastRecord;
  std::int32_t length;     // records
  float s0, s1, s2;        // the states it starts from: the slot's for a window under way, else 0
  bool completes;          // its last record completes the window
  bool lastOfSlot;         // the slot's states are the ones it leaves
  std::int32_t nextInLane;  // the job its lane runs after it, or -1
};

constexpr std::int32_t kLanes = 8;
ToneJob toneJobs[kPageRecords];              // at most one job starts per record
std::int32_t nextRecordOfJob[kPageRecords];  // per record: the job's next record, or -1

}  // namespace

void HzReset() {
  for (HzChannel& h : hzChannels) h = HzChannel{0, 0.0f, 0.0f, 0.0f};
  toneCoefficient = 2.0 * std::cos(kCosineArgument);
}

std::int32_t HzFeed(std::int32_t slot, const std::uint8_t* block) {
  HzChannel& h = hzChannels[slot];
  if (h.blockCount == 0) h.s0 = h.s1 = h.s2 = 0.0f;  // a window starts
  FilterBlock<1>(&block, &h.s0, &h.s1, &h.s2);
  if (++h.blockCount != kWindowBlocks) return 0;
  h.blockCount = 0;
  return WindowPower(h.s1, h.s2);
}

// The page's records are cut into jobs (each slot's records within one
// window), the jobs are shared out among the lanes, longest first to the
// lane with the least work, and the lanes run their jobs side by side, one
// block per lane at a time. A slot's records still reach its filter in page
// order, and only the slot's last job leaves its states.
void HzFeedPage(std::int32_t device, const std::uint8_t* page, std::int32_t records, std::int32_t* powers) {
  std::int32_t openJob[kChannelsPerDevice];
  std::int32_t lastJob[kChannelsPerDevice];
  std::int32_t blockCount[kChannelsPerDevice];
  for (std::int32_t c = 0; c < kChannelsPerDevice; ++c) {
    openJob[c] = lastJob[c] = -1;
    blockCount[c] = hzChannels[device * kChannelsPerDevice + c].blockCount;
  }
  std::int32_t jobCount = 0;
  for (std::int32_t i = 0; i < records; ++i) {
    const std::uint8_t channel = page[kRecordBytes * i];
    powers[i] = 0;
    if (channel >= kChannelsPerDevice) continue;
    std::int32_t j = openJob[channel];
    if (j < 0) {
      j = jobCount++;
      const std::int32_t slot = device * kChannelsPerDevice + channel;
      toneJobs[j] = ToneJob{slot, i, i, 0, 0.0f, 0.0f, 0.0f, false, false, -1};
      // Only a slot's first job can find a window under way; its states are
      // taken now, before any job of the slot leaves new ones.
      if (blockCount[channel] != 0) {
        toneJobs[j].s0 = hzChannels[slot].s0;
        toneJobs[j].s1 = hzChannels[slot].s1;
        toneJobs[j].s2 = hzChannels[slot].s2;
      }
      openJob[channel] = lastJob[channel] = j;
    } else {
      nextRecordOfJob[toneJobs[j].lastRecord] = i;
      toneJobs[j].lastRecord = i;
    }
    nextRecordOfJob[i] = -1;
    ++toneJobs[j].length;
    if (++blockCount[channel] == kWindowBlocks) {
      toneJobs[j].completes = true;
      blockCount[channel] = 0;
      openJob[channel] = -1;
    }
  }
  for (std::int32_t c = 0; c < kChannelsPerDevice; ++c)
    if (lastJob[c] >= 0) toneJobs[lastJob[c]].lastOfSlot = true;

  // Longest first, each to the lane with the least work so far.
  std::int32_t order[kPageRecords];
  for (std::int32_t j = 0; j < jobCount; ++j) {
    std::int32_t at = j;
    for (; at > 0 && toneJobs[order[at - 1]].length < toneJobs[j].length; --at) order[at] = order[at - 1];
    order[at] = j;
  }
  std::int32_t laneJob[kLanes], laneTail[kLanes], laneWork[kLanes];
  for (std::int32_t k = 0; k < kLanes; ++k) laneJob[k] = laneTail[k] = -1, laneWork[k] = 0;
  for (std::int32_t n = 0; n < jobCount; ++n) {
    std::int32_t lane = 0;
    for (std::int32_t k = 1; k < kLanes; ++k)
      if (laneWork[k] < laneWork[lane]) lane = k;
    const std::int32_t j = order[n];
    if (laneTail[lane] < 0) {
      laneJob[lane] = j;
    } else {
      toneJobs[laneTail[lane]].nextInLane = j;
    }
    laneTail[lane] = j;
    laneWork[lane] += toneJobs[j].length;
  }

  float newest[kLanes], before[kLanes], older[kLanes];
  std::int32_t laneRecord[kLanes];
  auto startJob = [&](std::int32_t k) {
    const std::int32_t j = laneJob[k];
    newest[k] = before[k] = older[k] = 0.0f;
    if (j < 0) return;
    laneRecord[k] = toneJobs[j].firstRecord;
    newest[k] = toneJobs[j].s0;
    before[k] = toneJobs[j].s1;
    older[k] = toneJobs[j].s2;
  };
  for (std::int32_t k = 0; k < kLanes; ++k) startJob(k);
  for (;;) {
    const std::uint8_t* in[kLanes];
    bool busy = false;
    for (std::int32_t k = 0; k < kLanes; ++k) {
      in[k] = laneJob[k] < 0 ? kIdleBlock : page + kRecordBytes * laneRecord[k] + 2;
      busy = busy || laneJob[k] >= 0;
    }
    if (!busy) break;
#if defined(__SSE2__)
    FilterBlockPaired<kLanes>(in, newest, before, older);
#else
    FilterBlock<kLanes>(in, newest, before, older);
#endif
    for (std::int32_t k = 0; k < kLanes; ++k) {
      const std::int32_t j = laneJob[k];
      if (j < 0) continue;
      const ToneJob& job = toneJobs[j];
      if (laneRecord[k] != job.lastRecord) {
        laneRecord[k] = nextRecordOfJob[laneRecord[k]];
        continue;
      }
      if (job.completes) powers[laneRecord[k]] = WindowPower(before[k], older[k]);
      if (job.lastOfSlot) {
        HzChannel& h = hzChannels[job.slot];
        h.s0 = newest[k];
        h.s1 = before[k];
        h.s2 = older[k];
      }
      laneJob[k] = job.nextInLane;
      startJob(k);
    }
  }
  for (std::int32_t c = 0; c < kChannelsPerDevice; ++c)
    if (lastJob[c] >= 0) hzChannels[device * kChannelsPerDevice + c].blockCount = blockCount[c];
}

}  // namespace pavrino
