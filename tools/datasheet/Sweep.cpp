// What every trial shares: levels, seeds and the poll's walk over a line.
#include "Sweep.h"

#include <cmath>
#include <cstring>

#include "RecordWalk.h"

namespace pavrino::datasheet {
double SineStepsFor(double dbm0) { return kZeroDbm0Steps * std::pow(10.0, dbm0 / 20.0); }
double RmsStepsFor(double dbm0) { return SineStepsFor(dbm0) / std::sqrt(2.0); }

std::uint32_t TrialSeed(std::uint32_t sweepSeed, std::uint32_t curve, std::uint32_t trial) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the three words
  for (std::uint32_t w : {sweepSeed, curve, trial})
    for (int i = 0; i < 4; ++i) {
      h ^= (w >> (8 * i)) & 0xFFu;
      h *= 1099511628211ull;
    }
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::vector<tools::TimedEvent> RunPoll(const ts::Samples& samples) {
  tools::RecordWalk walk;
  std::vector<tools::TimedEvent> lead, events;
  std::uint8_t zero[PAVRINO_BLOCK_SAMPLES];
  std::memset(zero, 128, sizeof zero);
  for (int b = 0; b < kPollLeadBlocks; ++b) walk.Walk(0, zero, sizeof zero, &lead);
  for (std::size_t at = 0; at < samples.size(); at += PAVRINO_BLOCK_SAMPLES)
    walk.Walk(0, samples.data() + at, std::min<std::size_t>(PAVRINO_BLOCK_SAMPLES, samples.size() - at), &events);
  for (tools::TimedEvent& t : events) t.at -= static_cast<std::int64_t>(kPollLeadBlocks) * PAVRINO_BLOCK_SAMPLES;
  return events;
}

}  // namespace pavrino::datasheet
