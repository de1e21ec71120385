// Reading a WAV file as line signals at the device's 16000 samples/s, one per
// channel (libsndfile reads it, libsamplerate converts other rates), and raw
// unsigned 8-bit recordings.
#ifndef PAVRINO_TOOLS_WAV_FILE_H
#define PAVRINO_TOOLS_WAV_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pavrino::tools {

// What kept a file from being read; each tool words it in its own messages,
// with `detail` (what was wrong, or libsndfile's or libsamplerate's message).
enum class WavProblem {
  None,
  Unreadable,       // cannot be opened, a directory, or libsndfile does not know its format
  NotWav,           // another sound format, when only WAV is asked for
  Malformed,        // no channels or no sample rate
  TooManyChannels,  // more channels than asked for
  TooLong,          // longer than the limit asked for
  CannotResample,   // a rate the resampler cannot convert from, or a resampler failure
};

struct WavLimits {
  bool wavOnly = false;         // refuse the other formats libsndfile reads (AIFF, FLAC, ...)
  double longestSeconds = 0.0;  // refuse longer audio, found while reading; 0: no limit
  int mostChannels = 0;         // refuse files with more channels, before reading; 0: no limit
};

// `channels` receives one signal per channel of the file, at 16000 samples/s,
// in libsndfile's full scale (-1 to 1, which is 128 sample steps; NaN and
// infinities of float files read as 0, values are clipped to +-1000). A file
// without frames gives empty signals.
WavProblem ReadWav16k(const std::string& path, const WavLimits& limits, std::vector<std::vector<double>>* channels,
                      std::string* detail);

// The two steps of ReadWav16k, for a caller that works on the channels in
// between: the file's channels at its own rate (*rate), then all channels
// converted from `rate` to 16000 samples/s together, in single precision.
// The audio is read in pieces until it ends, so memory follows the audio
// there is, never the length a header declares (a WAV streamed through a
// pipe declares nearly 2^31 frames). The rate and the channel count are
// checked before any sample is read.
WavProblem ReadWav(const std::string& path, const WavLimits& limits, std::vector<std::vector<double>>* channels,
                   int* rate, std::string* detail);
WavProblem ResampleTo16k(std::vector<std::vector<double>>* channels, int rate, std::string* detail);

// ReadWav on a file image in memory.
WavProblem ReadWavBytes(const std::uint8_t* data, std::size_t size, const WavLimits& limits,
                        std::vector<std::vector<double>>* channels, int* rate, std::string* detail);

// A raw recording: every byte one unsigned 8-bit sample. Reads regular files
// and pipes in pieces; a directory or an unreadable path gives false with the
// reason in *detail.
bool ReadRaw8(const std::string& path, std::vector<std::uint8_t>* samples, std::string* detail);

}  // namespace pavrino::tools

#endif  // PAVRINO_TOOLS_WAV_FILE_H
