// Signal synthesis for tests, tools and benchmarks: line signals built in
// floating point (sample steps around the zero level, 16000 samples/s), then
// quantised to the device's unsigned 8-bit samples around 128.
#ifndef PAVRINO_TESTSUPPORT_SIGNAL_H
#define PAVRINO_TESTSUPPORT_SIGNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pavrino::testsupport {

constexpr double kSampleRate = 16000.0;

using Signal = std::vector<double>;          // line signal, 0 = zero level
using Samples = std::vector<std::uint8_t>;   // device samples, 128 = zero level

std::size_t SamplesFor(double seconds);      // rounded to the nearest sample

Signal Silence(std::size_t samples);
// Sine of peak `amplitude` sample steps; `phase` in radians at sample 0.
Signal Sine(double hz, double amplitude, std::size_t samples, double phase = 0.0);
// Two sines summed, each with its own peak amplitude.
Signal DualTone(double lowHz, double highHz, double lowAmplitude, double highAmplitude, std::size_t samples);
// Gaussian noise of the given RMS in sample steps, reproducible by seed.
Signal Noise(double rms, std::size_t samples, std::uint32_t seed);
// The same noise limited to the telephone band, 300 to 3400 Hz (a 129-tap
// windowed-sinc band-pass), scaled to the given RMS.
Signal BandNoise(double rms, std::size_t samples, std::uint32_t seed);
// The RMS of a signal in sample steps; 0 for an empty one.
double RmsOf(const Signal& signal);

// The DTMF frequency pair of a digit ("0"-"9", "*", "#", "A"-"D"); false if none.
bool DtmfFrequencies(char digit, double* lowHz, double* highHz);
// Digits each as a dual tone of `onSeconds`, followed by `offSeconds` of silence.
Signal DtmfDigits(const std::string& digits, double onSeconds, double offSeconds, double amplitude);

void Append(Signal& to, const Signal& from);
// Adds `from` into `to` starting at sample `at`, growing `to` as needed.
void MixInto(Signal& to, const Signal& from, std::size_t at);
void Scale(Signal& signal, double factor);

// Rounds to the nearest step around 128 and clips to 0..255.
Samples Quantize(const Signal& signal);

}  // namespace pavrino::testsupport

#endif  // PAVRINO_TESTSUPPORT_SIGNAL_H
