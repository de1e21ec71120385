// Ring detector: moving-average level with hysteresis, counting its changes.
#ifndef PAVRINO_RING_H
#define PAVRINO_RING_H

#include <cstdint>

namespace pavrino {

// Clears every slot's run, history and positions; the level is kept.
void RingReset();

// Feeds one SampleBlock of `slot` (0..63). Returns the latest transition count
// above 16 in this block, capped at 127, or 0.
std::int8_t RingFeed(std::int32_t slot, const std::uint8_t* block);

// The same per-block rule in its reference form, sample by sample: the
// running sum, the mean and every test at each sample. Gives RingFeed's
// result and state; for tests and the check mode.
std::int8_t RingFeedReference(std::int32_t slot, const std::uint8_t* block);

}  // namespace pavrino

#endif  // PAVRINO_RING_H
