#include "LineSignal.h"

#include <algorithm>

namespace pavrino::testsupport {
namespace {

constexpr double kLowestStep = -128.0;  // sample 0
constexpr double kHighestStep = 127.0;  // sample 255

// Lays out `pattern` `repeats` times, `on(samples)` in the on parts.
template <typename OnPart>
Signal Cadence(const std::vector<double>& pattern, int repeats, OnPart on) {
  Signal out;
  for (int r = 0; r < repeats; ++r)
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const std::size_t samples = SamplesFor(pattern[i]);
      Append(out, i % 2 == 0 ? on(samples) : Silence(samples));
    }
  return out;
}

}  // namespace

Signal RingWave(double hz, double amplitude, std::size_t samples) {
  Signal s = Sine(hz, amplitude, samples);
  for (double& x : s) x = std::clamp(x, kLowestStep, kHighestStep);
  return s;
}

Signal RingCadence(double hz, double amplitude, const std::vector<double>& pattern, int repeats) {
  return Cadence(pattern, repeats, [&](std::size_t n) { return RingWave(hz, amplitude, n); });
}

Signal ToneCadence(double hz, double amplitude, const std::vector<double>& pattern, int repeats) {
  return Cadence(pattern, repeats, [&](std::size_t n) { return Sine(hz, amplitude, n); });
}

}  // namespace pavrino::testsupport
