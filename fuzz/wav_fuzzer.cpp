// Fuzz target: the WAV reading path of pavrino-analyze (and the emulator's
// wav events) over arbitrary file images: libsndfile's reading through
// tools/common's piecewise reader, the rate and channel checks, and the
// conversion to 16000 samples/s.
//
// Input: the file's bytes. The limits are the analyzer's eight channels and,
// to keep one input short, 0.5 s of audio.
//
// Checks: a refusal says what was wrong where it is ours to say (rate,
// channels); an accepted file has 1..8 channels of equal length, at a rate
// the resampler takes, no longer than the limit; after the conversion the
// channels are still of equal length, about the input's length times
// 16000 / rate; every sample read is finite within +-1000 (NaN and
// infinities of float files read as silence) and every converted one finite.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "WavFile.h"

namespace {

namespace tools = pavrino::tools;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "WAV reading invariant broken: %s (%s)\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tools::WavLimits limits;
  limits.mostChannels = 8;
  limits.longestSeconds = 0.5;
  std::vector<std::vector<double>> channels;
  int rate = 0;
  std::string detail;
  const tools::WavProblem problem = tools::ReadWavBytes(data, size, limits, &channels, &rate, &detail);
  if (problem == tools::WavProblem::TooManyChannels && detail.find(" channels") == std::string::npos)
    Fail("a channel refusal without the count", detail);
  if (problem == tools::WavProblem::CannotResample && detail.find("sample rate of") == std::string::npos)
    Fail("a rate refusal without the rate", detail);
  if (problem != tools::WavProblem::None) return 0;

  if (channels.empty() || channels.size() > 8) Fail("channels outside 1..8", std::to_string(channels.size()));
  const std::size_t frames = channels[0].size();
  for (const auto& c : channels) {
    if (c.size() != frames) Fail("channels of different lengths", "");
    for (double x : c)
      if (!(x >= -1000.0 && x <= 1000.0)) Fail("a sample not finite or past +-1000", std::to_string(x));
  }
  if (static_cast<double>(frames) > 0.5 * rate) Fail("longer than the limit", std::to_string(frames));
  if (tools::ResampleTo16k(&channels, rate, &detail) != tools::WavProblem::None) Fail("an accepted rate refused", detail);
  const std::size_t made = channels[0].size();
  for (const auto& c : channels) {
    if (c.size() != made) Fail("converted channels of different lengths", "");
    for (double x : c)
      if (!std::isfinite(x)) Fail("a sample that is not a finite number", std::to_string(x));
  }
  const double expected = static_cast<double>(frames) * 16000.0 / rate;
  if (frames > 0 && std::fabs(static_cast<double>(made) - expected) > expected * 0.02 + 2.0 * 16000.0 / rate + 64)
    Fail("a converted length far from the input's", std::to_string(made) + " for " + std::to_string(expected));
  return 0;
}
