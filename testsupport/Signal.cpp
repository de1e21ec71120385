#include "Signal.h"

#include <cmath>
#include <random>

namespace pavrino::testsupport {
namespace {
constexpr double kTwoPi = 6.283185307179586476925286766559;
}

std::size_t SamplesFor(double seconds) { return static_cast<std::size_t>(std::llround(seconds * kSampleRate)); }

Signal Silence(std::size_t samples) { return Signal(samples, 0.0); }

Signal Sine(double hz, double amplitude, std::size_t samples, double phase) {
  Signal s(samples);
  for (std::size_t n = 0; n < samples; ++n)
    s[n] = amplitude * std::sin(kTwoPi * hz * static_cast<double>(n) / kSampleRate + phase);
  return s;
}

Signal DualTone(double lowHz, double highHz, double lowAmplitude, double highAmplitude, std::size_t samples) {
  Signal s = Sine(lowHz, lowAmplitude, samples);
  MixInto(s, Sine(highHz, highAmplitude, samples), 0);
  return s;
}

Signal Noise(double rms, std::size_t samples, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, rms);
  Signal s(samples);
  for (double& x : s) x = gauss(rng);
  return s;
}

bool DtmfFrequencies(char digit, double* lowHz, double* highHz) {
  static const char kKeys[4][5] = {"123A", "456B", "789C", "*0#D"};
  static const double kLow[4] = {697, 770, 852, 941};
  static const double kHigh[4] = {1209, 1336, 1477, 1633};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (kKeys[r][c] == digit) {
        *lowHz = kLow[r];
        *highHz = kHigh[c];
        return true;
      }
  return false;
}

Signal DtmfDigits(const std::string& digits, double onSeconds, double offSeconds, double amplitude) {
  Signal out;
  for (char d : digits) {
    double low = 0, high = 0;
    if (!DtmfFrequencies(d, &low, &high)) continue;
    Append(out, DualTone(low, high, amplitude, amplitude, SamplesFor(onSeconds)));
    Append(out, Silence(SamplesFor(offSeconds)));
  }
  return out;
}

Signal BandNoise(double rms, std::size_t samples, std::uint32_t seed) {
  // Windowed-sinc band-pass, 300 to 3400 Hz, 129 taps (Hamming).
  constexpr double kPi = 3.14159265358979323846;
  constexpr int kTaps = 129;
  static const std::vector<double> taps = [] {
    std::vector<double> h(kTaps);
    const double lo = 300.0 / 16000.0, hi = 3400.0 / 16000.0;
    for (int n = 0; n < kTaps; ++n) {
      const double m = n - (kTaps - 1) / 2.0;
      const double ideal = m == 0.0 ? 2.0 * (hi - lo)
                                    : (std::sin(2.0 * kPi * hi * m) - std::sin(2.0 * kPi * lo * m)) / (kPi * m);
      h[static_cast<std::size_t>(n)] = ideal * (0.54 - 0.46 * std::cos(2.0 * kPi * n / (kTaps - 1)));
    }
    return h;
  }();
  const Signal white = Noise(1.0, samples + kTaps, seed);
  Signal out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    double acc = 0.0;
    for (int k = 0; k < kTaps; ++k) acc += taps[static_cast<std::size_t>(k)] * white[i + static_cast<std::size_t>(k)];
    out[i] = acc;
  }
  const double have = RmsOf(out);
  if (have > 0.0) Scale(out, rms / have);
  return out;
}

double RmsOf(const Signal& signal) {
  double sum = 0.0;
  for (double x : signal) sum += x * x;
  return signal.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(signal.size()));
}

void Append(Signal& to, const Signal& from) { to.insert(to.end(), from.begin(), from.end()); }

void MixInto(Signal& to, const Signal& from, std::size_t at) {
  if (to.size() < at + from.size()) to.resize(at + from.size(), 0.0);
  for (std::size_t n = 0; n < from.size(); ++n) to[at + n] += from[n];
}

void Scale(Signal& signal, double factor) {
  for (double& x : signal) x *= factor;
}

Samples Quantize(const Signal& signal) {
  Samples out(signal.size());
  for (std::size_t n = 0; n < signal.size(); ++n) {
    const double v = std::nearbyint(128.0 + signal[n]);
    out[n] = static_cast<std::uint8_t>(v < 0.0 ? 0.0 : v > 255.0 ? 255.0 : v);
  }
  return out;
}

}  // namespace pavrino::testsupport
