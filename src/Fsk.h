// FSK caller-ID detector: demodulator, bit store and message decoder.
#ifndef PAVRINO_FSK_H
#define PAVRINO_FSK_H

#include <cstdint>

namespace pavrino {

// Sets the timing parameters and stops every slot's message hunt/receive.
void FskReset();

// Feeds one SampleBlock of `slot` (0..63). Returns the slot's caller-ID text
// area: a NUL-terminated text (at most 195 characters) that the caller may
// empty by writing 0 to its first byte.
std::uint8_t* FskFeed(std::int32_t slot, const std::uint8_t* block);

// The same per-block rule in its reference form, sample by sample: every
// sample tested for a turning point, every rule at each one. Leaves the
// state FskFeed leaves; for tests and the check mode.
std::uint8_t* FskFeedReference(std::int32_t slot, const std::uint8_t* block);

// True while `slot` is receiving a message: it started, and no spacing too
// long for either tone has ended it yet.
bool FskInMessage(std::int32_t slot);

}  // namespace pavrino

#endif  // PAVRINO_FSK_H
