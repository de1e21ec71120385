// Ring detector. The ringing voltage swings the line far from the zero level
// at 20-25 Hz. A moving average over the last 108 samples (6.75 ms) smooths
// the samples; a hysteresis band turns the average into a two-level signal
// whose changes (transitions) are counted. A run of transitions survives only
// while its groups of five span at least 128 samples (no faster than 2 ms per
// transition on average) and no gap exceeds 800 samples (50 ms); from its
// 17th transition on each block holding a further transition reports the count.
#include "Ring.h"

#include <climits>
#include <cstring>

#include "Channels.h"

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

struct RingChannel {
  std::int32_t transitionCount;           // transitions in the current run, 0 when idle
  std::int64_t groupStart;                // position of the first transition of the current group of five
  std::int64_t lastTransition;            // position of the latest transition
  std::int64_t sampleCount;               // samples fed since the last reset: position of the next block
  std::uint8_t state;                     // two-level signal: 0 low, 1 high; survives a reset
  std::uint8_t history[kHistorySamples];  // the last 108 samples, circular
  std::int32_t runningSum;                // sum of `history`
  std::int32_t historyIndex;              // entry of the newest sample, 0..107
};

RingChannel ringChannels[kSlotCount];

}  // namespace

void RingReset() {
  for (RingChannel& r : ringChannels) {
    r.transitionCount = 0;
    r.groupStart = 0;
    r.lastTransition = 0;
    r.sampleCount = 0;
    std::memset(r.history, 0, sizeof r.history);
    r.runningSum = 0;
    r.historyIndex = kHistorySamples - 1;  // the first sample goes to entry 0
  }
}

std::int8_t RingFeed(std::int32_t slot, const std::uint8_t* block) {
  RingChannel& r = ringChannels[slot];
  std::int32_t result = 0;
  // Local copies: the samples and the history are bytes, which may alias the
  // record's other fields, so working on the record itself would reload them
  // from memory at every sample.
  std::int32_t historyIndex = r.historyIndex;
  std::int32_t runningSum = r.runningSum;
  std::int32_t transitionCount = r.transitionCount;
  std::int64_t lastTransition = r.lastTransition;
  std::int64_t groupStart = r.groupStart;
  std::uint8_t state = r.state;
  std::uint8_t* const history = r.history;
  const std::int64_t sampleCount = r.sampleCount;
  for (std::int32_t i = 0; i < kBlockSamples; ++i) {
    const std::uint8_t x = block[i];
    if (++historyIndex >= kHistorySamples) historyIndex = 0;
    runningSum += x - history[historyIndex];
    history[historyIndex] = x;
    const std::int32_t mean = runningSum / kHistorySamples;
    const std::int64_t position = sampleCount + i;

    if (state ? mean < kFallBelowMean : mean > kRiseAboveMean) {
      if (transitionCount < INT32_MAX) ++transitionCount;
      lastTransition = position;
      state ^= 1;
      if (transitionCount > kReportAboveCount) result = transitionCount;
      const std::int32_t inGroup = transitionCount % kGroupTransitions;
      if (inGroup == 1) groupStart = lastTransition;
      // A group of five that came too fast is no ringing: the run ends.
      if (inGroup == 0 && (position - groupStart) / kGroupIntervals < kMinGroupInterval) transitionCount = 0;
    }
    // Transitions up to 801 positions apart keep the run; a gap of 802 ends it.
    if (position - lastTransition > kGapLimitSamples) transitionCount = 0;
  }
  r.historyIndex = historyIndex;
  r.runningSum = runningSum;
  r.transitionCount = transitionCount;
  r.lastTransition = lastTransition;
  r.groupStart = groupStart;
  r.state = state;
  r.sampleCount += kBlockSamples;
  // Capped, so a long ring never wraps into small counts that read as a new ring.
  return static_cast<std::int8_t>(result > kReportCap ? kReportCap : result);
}

}  // namespace pavrino
