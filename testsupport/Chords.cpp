#include "Chords.h"

#include <algorithm>
#include <cmath>

#include "Random.h"

namespace pavrino::testsupport {

Signal Chords(double seconds, std::uint32_t seed) {
  constexpr double kPi = 3.14159265358979323846;
  Random rnd(seed);
  Signal out;
  while (static_cast<double>(out.size()) < seconds * kSampleRate) {
    const std::size_t n = SamplesFor(rnd.Uniform(0.1, 0.5));
    Signal chord(n, 0.0);
    const int notes = 3 + static_cast<int>(rnd.Below(2));
    for (int v = 0; v < notes; ++v) {
      const double f = 110.0 * std::pow(2.0, rnd.Below(49) / 12.0);  // A2 to A6
      for (int h = 1; h <= 4; ++h) {
        if (f * h > 3800.0) break;
        MixInto(chord, Sine(f * h, 1.0 / h, n, rnd.Uniform(0.0, 2.0 * kPi)), 0);
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / kSampleRate;
      chord[i] *= std::min(1.0, t / 0.01) * std::exp(-t / (0.3 * static_cast<double>(n) / kSampleRate));
    }
    Append(out, chord);
  }
  return out;
}

}  // namespace pavrino::testsupport
