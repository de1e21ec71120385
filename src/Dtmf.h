// DTMF detector: Goertzel powers of 248-sample windows at the eight DTMF
// frequencies against an adaptive per-slot threshold.
#ifndef PAVRINO_DTMF_H
#define PAVRINO_DTMF_H

#include <cstdint>

#include "GoertzelPasses.h"

namespace pavrino {

// Computes the coefficients and clears every slot's run; threshold 30000.
void DtmfReset();

// Feeds one SampleBlock of `slot` (0..63) with its record's gate byte (0..255).
// Returns the digit character of a run released by this block and writes its
// hold count to `*holdOut`; returns 0 (and leaves `*holdOut`) otherwise.
// This per-record feed is the reference: DtmfFeedPage gives, record by
// record, exactly what it gives (checked at run time in a build with
// PAVRINO_CHECK_FAST_PATHS, see FastPathCheck.h).
std::int8_t DtmfFeed(std::int32_t slot, std::int32_t gate, const std::uint8_t* block, std::int32_t* holdOut);

// Feeds the valid records (channel byte 0..7) among the first `records`
// (0..256) DataRecords of `page` to the slots of device `device` (0..7), in
// page order, each with its gate byte: digits[i] and holds[i] are what
// DtmfFeed returns and writes for record i (holds[i] only where digits[i] is
// not 0; digits[i] is 0 for invalid records), and every slot ends as DtmfFeed
// record by record would leave it. The windows the page completes are
// analysed together, many side by side, and the high group only where the
// low group's peak can pass.
void DtmfFeedPage(std::int32_t device, const std::uint8_t* page, std::int32_t records, std::int8_t* digits,
                  std::int32_t* holds);

// DtmfFeedPage in two halves, for a poll that runs the windows' Goertzel
// passes beside other work: DtmfCutPage takes the page's blocks into the
// slots' windows and returns the passes of the windows it completes;
// whoever runs some of them calls the queue's `finished` for each set, and
// DtmfFinishPage (same arguments, nothing fed in between) runs the rest and
// decides the digits.
GoertzelQueue& DtmfCutPage(std::int32_t device, const std::uint8_t* page, std::int32_t records);
void DtmfFinishPage(std::int32_t device, const std::uint8_t* page, std::int32_t records, std::int8_t* digits,
                    std::int32_t* holds);

}  // namespace pavrino

#endif  // PAVRINO_DTMF_H
