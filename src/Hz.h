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

}  // namespace pavrino

#endif  // PAVRINO_HZ_H
