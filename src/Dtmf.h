// DTMF detector: Goertzel powers of 248-sample windows at the eight DTMF
// frequencies against an adaptive per-slot threshold.
#ifndef PAVRINO_DTMF_H
#define PAVRINO_DTMF_H

#include <cstdint>

namespace pavrino {

// Computes the coefficients and clears every slot's run; threshold 30000.
void DtmfReset();

// Feeds one SampleBlock of `slot` (0..63) with its record's gate byte (0..255).
// Returns the digit character of a run released by this block and writes its
// hold count to `*holdOut`; returns 0 (and leaves `*holdOut`) otherwise.
std::int8_t DtmfFeed(std::int32_t slot, std::int32_t gate, const std::uint8_t* block, std::int32_t* holdOut);

}  // namespace pavrino

#endif  // PAVRINO_DTMF_H
