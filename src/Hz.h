// 450 Hz tone detector: Goertzel power over windows of 24 SampleBlocks.
#ifndef PAVRINO_HZ_H
#define PAVRINO_HZ_H

#include <cstdint>

#include "GoertzelPasses.h"

namespace pavrino {

// Clears every slot's window and sets the filter coefficient.
void HzReset();

// Feeds one SampleBlock of `slot` (0..63). Returns the window's power when
// this block completes a window whose power is at least 100000, else 0.
// This per-record feed is the reference: HzFeedPage gives, record by record,
// exactly what it gives (checked at run time in a build with
// PAVRINO_CHECK_FAST_PATHS, see FastPathCheck.h).
std::int32_t HzFeed(std::int32_t slot, const std::uint8_t* block);

// Feeds the valid records (channel byte 0..7) among the first `records`
// (0..256) DataRecords of `page` to the slots of device `device` (0..7), in
// page order: powers[i] is what HzFeed returns for record i, 0 for an invalid
// record, and every slot ends as HzFeed record by record would leave it. The
// filters of several slots run side by side, which costs little more than
// one of them alone. Where the processor allows, the filters run some of the
// passes of `beside` (if not null) in their spare time (GoertzelPasses.h).
void HzFeedPage(std::int32_t device, const std::uint8_t* page, std::int32_t records, std::int32_t* powers,
                GoertzelQueue* beside = nullptr);

}  // namespace pavrino

#endif  // PAVRINO_HZ_H
