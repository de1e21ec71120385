// 450 Hz tone detector: Goertzel power over windows of 24 SampleBlocks.
#ifndef PAVRINO_HZ_H
#define PAVRINO_HZ_H

#include <cstdint>

namespace pavrino {

// Clears every slot's window and sets the filter coefficient.
void HzReset();

// Feeds one SampleBlock of `slot` (0..63). Returns the window's power when
// this block completes a window whose power is at least 100000, else 0.
std::int32_t HzFeed(std::int32_t slot, const std::uint8_t* block);

// Most blocks HzFeedBatch takes in one call.
constexpr std::int32_t kHzBatchBlocks = 8;

// Feeds `n` (1..kHzBatchBlocks) blocks of `n` DISTINCT slots at once:
// results[k] is what HzFeed(slots[k], blocks[k]) returns, and every slot ends
// as HzFeed would leave it. The filters of the slots run side by side, which
// costs little more than one of them alone.
void HzFeedBatch(const std::int32_t* slots, const std::uint8_t* const* blocks, std::int32_t n,
                 std::int32_t* results);

}  // namespace pavrino

#endif  // PAVRINO_HZ_H
