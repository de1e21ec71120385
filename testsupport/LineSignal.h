// Line signals of ringing and call-progress tones: the ringing voltage as the
// device sees it, and cadenced tones. Built on Signal.h (sample steps around
// the zero level, 16000 samples/s).
#ifndef PAVRINO_TESTSUPPORT_LINESIGNAL_H
#define PAVRINO_TESTSUPPORT_LINESIGNAL_H

#include <cstddef>
#include <vector>

#include "Signal.h"

namespace pavrino::testsupport {

// Ringing as the device sees it: a large low-frequency wave (e.g. 20 or 25 Hz)
// clipped to the sample range (-128..127 steps around the zero level).
Signal RingWave(double hz, double amplitude, std::size_t samples);

// Cadenced signal: `pattern` is on/off durations in seconds (on, off, on, off,
// ...), repeated `repeats` times. RingCadence uses RingWave in the on parts,
// ToneCadence a sine; each on part starts at phase 0, the off parts are silence.
Signal RingCadence(double hz, double amplitude, const std::vector<double>& pattern, int repeats);
Signal ToneCadence(double hz, double amplitude, const std::vector<double>& pattern, int repeats);

}  // namespace pavrino::testsupport

#endif  // PAVRINO_TESTSUPPORT_LINESIGNAL_H
