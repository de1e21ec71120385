// 450 Hz tone detector. A Goertzel filter tuned to 450 Hz runs over
// consecutive, non-overlapping windows of 24 SampleBlocks (1488 samples,
// 93 ms); at the end of each window the power is formed from the two older
// states and returned when it reaches 100000. A steady sine of peak amplitude
// A gives about 357 * A^2, so amplitude 17 is reported and 16 is not.
#include "Hz.h"

#include <cmath>

#include "Channels.h"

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

// Counts the block just filtered into the slot's window; at the window's end
// forms its power and returns it when it is reportable, else returns 0.
std::int32_t EndBlock(HzChannel& h) {
  if (++h.blockCount != kWindowBlocks) return 0;
  // The newest state s0 takes no part: the window's last sample has no effect.
  const double s1 = h.s1;
  const double s2 = h.s2;
  const double power = (s1 * s1 + s2 * s2 - toneCoefficient * s1 * s2) * kPowerScale;
  const std::int32_t rounded = static_cast<std::int32_t>(std::fabs(power) + 0.5);
  h.blockCount = 0;
  return rounded >= kMinReportedPower ? rounded : 0;
}

// Filters one block of each of `n` (<= Lanes) distinct slots. Each slot's
// recurrence is serial: its state is rounded to float at every sample, some
// 15 cycles of latency that no reordering of its own operations can shorten.
// Independent slots side by side fill that time: every lane keeps exactly its
// own order of operations, so its states are those HzFeed alone computes.
template <int Lanes>
void FeedLanes(const std::int32_t* slots, const std::uint8_t* const* blocks, std::int32_t n, std::int32_t* results) {
  // Local copies: the samples are bytes, which may alias the states, so
  // working on the records themselves would go through memory at every sample.
  float newest[Lanes], before[Lanes], older[Lanes];
  const std::uint8_t* in[Lanes];
  for (std::int32_t k = 0; k < Lanes; ++k) {
    if (k < n) {
      HzChannel& h = hzChannels[slots[k]];
      if (h.blockCount == 0) h.s0 = h.s1 = h.s2 = 0.0f;
      newest[k] = h.s0;
      before[k] = h.s1;
      older[k] = h.s2;
      in[k] = blocks[k];
    } else {
      newest[k] = before[k] = older[k] = 0.0f;
      in[k] = kIdleBlock;
    }
  }
  const double c = toneCoefficient;
  for (std::int32_t i = 0; i < kBlockSamples; ++i) {
#pragma GCC unroll 8  // keeps every lane's states in registers
    for (std::int32_t k = 0; k < Lanes; ++k) {
      older[k] = before[k];
      before[k] = newest[k];
      // Computed in double from the 32-bit states, stored rounded to float.
      newest[k] = static_cast<float>(c * static_cast<double>(before[k]) - static_cast<double>(older[k]) +
                                     static_cast<double>(in[k][i] - kZeroLevel));
    }
  }
  for (std::int32_t k = 0; k < n; ++k) {
    HzChannel& h = hzChannels[slots[k]];
    h.s0 = newest[k];
    h.s1 = before[k];
    h.s2 = older[k];
    results[k] = EndBlock(h);
  }
}

// Most blocks one batch of distinct slots holds: a slot per channel.
constexpr std::int32_t kBatchBlocks = kChannelsPerDevice;

// Feeds `n` (1..kBatchBlocks) blocks of `n` DISTINCT slots at once:
// results[k] is what HzFeed(slots[k], blocks[k]) returns.
void FeedBatch(const std::int32_t* slots, const std::uint8_t* const* blocks, std::int32_t n, std::int32_t* results) {
  // The smallest lane count that holds the batch: a lane costs work even idle.
  if (n <= 1) {
    FeedLanes<1>(slots, blocks, n, results);
  } else if (n <= 2) {
    FeedLanes<2>(slots, blocks, n, results);
  } else if (n <= 4) {
    FeedLanes<4>(slots, blocks, n, results);
  } else {
    FeedLanes<kBatchBlocks>(slots, blocks, n, results);
  }
}

}  // namespace

void HzReset() {
  for (HzChannel& h : hzChannels) h = HzChannel{0, 0.0f, 0.0f, 0.0f};
  toneCoefficient = 2.0 * std::cos(kCosineArgument);
}

std::int32_t HzFeed(std::int32_t slot, const std::uint8_t* block) {
  std::int32_t result = 0;
  FeedLanes<1>(&slot, &block, 1, &result);
  return result;
}

// A slot's filter is a serial chain, so the page is cut into batches of
// consecutive valid records of distinct slots, whose filters run side by
// side; a slot's records still reach its filter one at a time in page order.
void HzFeedPage(std::int32_t device, const std::uint8_t* page, std::int32_t records, std::int32_t* powers) {
  std::int32_t slots[kBatchBlocks];
  const std::uint8_t* blocks[kBatchBlocks];
  std::int32_t batchRecords[kBatchBlocks];
  std::int32_t batchResults[kBatchBlocks];
  std::int32_t n = 0;
  std::uint32_t channelsInBatch = 0;  // bit per channel byte
  for (std::int32_t i = 0; i <= records; ++i) {
    const std::uint8_t* record = page + kRecordBytes * i;
    const bool last = i == records;
    const std::uint8_t channel = last ? 0 : record[0];
    if (!last && channel >= kChannelsPerDevice) {
      powers[i] = 0;
      continue;
    }
    if (last || n == kBatchBlocks || (channelsInBatch >> channel & 1u) != 0) {
      if (n > 0) FeedBatch(slots, blocks, n, batchResults);
      for (std::int32_t k = 0; k < n; ++k) powers[batchRecords[k]] = batchResults[k];
      n = 0;
      channelsInBatch = 0;
      if (last) break;
    }
    slots[n] = device * kChannelsPerDevice + channel;
    blocks[n] = record + 2;
    batchRecords[n] = i;
    ++n;
    channelsInBatch |= 1u << channel;
  }
}

}  // namespace pavrino
