// Music-like audio for talk-off counts: chords of the equal-tempered scale,
// whose harmonics now and then fall near the DTMF pairs and the 450 Hz band.
// Built on Signal.h (sample steps around the zero level, 16000 samples/s).
#ifndef PAVRINO_TESTSUPPORT_CHORDS_H
#define PAVRINO_TESTSUPPORT_CHORDS_H

#include <cstdint>

#include "Signal.h"

namespace pavrino::testsupport {

// About `seconds` of chords, one after the other: three or four notes of
// A2 to A6 (110 to 1760 Hz) with four harmonics each (up to 3800 Hz), 100 to
// 500 ms long, with a 10 ms attack and an exponential decay; the same for
// the same seed everywhere. Peak levels are left as they come: scale them.
Signal Chords(double seconds, std::uint32_t seed);

}  // namespace pavrino::testsupport

#endif  // PAVRINO_TESTSUPPORT_CHORDS_H
