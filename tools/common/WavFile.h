// Reading a WAV file as line signals at the device's 16000 samples/s, one per
// channel (libsndfile reads it, libsamplerate converts other rates).
#ifndef PAVRINO_TOOLS_WAV_FILE_H
#define PAVRINO_TOOLS_WAV_FILE_H

#include <string>
#include <vector>

namespace pavrino::tools {

// What kept a file from being read; each tool words it in its own messages,
// with `detail` (libsndfile's or libsamplerate's message) where there is one.
enum class WavProblem {
  None,
  Unreadable,      // libsndfile cannot open it or does not know its format
  NotWav,          // another sound format, when only WAV is asked for
  Malformed,       // no channels, no sample rate or a negative length
  TooLong,         // longer than the limit asked for
  CannotResample,
};

struct WavLimits {
  bool wavOnly = false;         // refuse the other formats libsndfile reads (AIFF, FLAC, ...)
  double longestSeconds = 0.0;  // refuse longer files before their samples are read; 0: no limit
};

// `channels` receives one signal per channel of the file, at 16000 samples/s,
// in libsndfile's full scale (-1 to 1, which is 128 sample steps). A file
// without frames gives empty signals.
WavProblem ReadWav16k(const std::string& path, const WavLimits& limits, std::vector<std::vector<double>>* channels,
                      std::string* detail);

// The two steps of ReadWav16k, for a caller that works on the channels in
// between: the file's channels at its own rate (*rate), then all channels
// converted from `rate` to 16000 samples/s together, in single precision.
WavProblem ReadWav(const std::string& path, const WavLimits& limits, std::vector<std::vector<double>>* channels,
                   int* rate, std::string* detail);
WavProblem ResampleTo16k(std::vector<std::vector<double>>* channels, int rate, std::string* detail);

}  // namespace pavrino::tools

#endif  // PAVRINO_TOOLS_WAV_FILE_H
