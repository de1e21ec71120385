// Reading a WAV file as line signals at the device's 16000 samples/s, one per
// channel (libsndfile reads it, libsamplerate converts other rates), and raw
// unsigned 8-bit recordings, whole or piece by piece.
#ifndef PAVRINO_TOOLS_WAV_FILE_H
#define PAVRINO_TOOLS_WAV_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pavrino::tools {

// What kept a file from being read; each tool words it in its own messages,
// with `detail` (what was wrong, or libsndfile's or libsamplerate's message).
enum class WavProblem {
  None,
  Unreadable,       // cannot be opened, a directory, libsndfile does not know its format, or a read failed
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

// A recording read piece by piece, for a reader whose memory must not grow
// with the recording's length (a WAV from a pipe, a raw file of /dev/zero).
// Open checks what ReadWav checks before any sample is read (the format, the
// channel count, the rate; a directory); `longestSeconds` is not looked at.
// Read gives the next frames at 16000 samples/s, channels interleaved, in the
// full scale ReadWav16k uses (the same values as ReadWav16k on the whole file):
// ended() says when all is read. A failed read gives Unreadable with
// libsndfile's reason.
class WavStream {
 public:
  WavStream() = default;
  WavStream(const WavStream&) = delete;
  WavStream& operator=(const WavStream&) = delete;
  ~WavStream();

  WavProblem Open(const std::string& path, const WavLimits& limits, std::string* detail);
  int channels() const { return channels_; }
  // Frames of the file read so far, at its own rate.
  std::int64_t fileFrames() const { return fileFrames_; }
  WavProblem Read(std::vector<double>* interleaved, std::size_t* frames, std::string* detail);
  // True once Read has given the last frame (a Read may give none before:
  // the converter holds back its first output).
  bool ended() const { return resampler_ == nullptr ? fileEnded_ : done_; }

 private:
  void* file_ = nullptr;       // SNDFILE
  void* resampler_ = nullptr;  // SRC_STATE; none at 16000 samples/s
  int channels_ = 0;
  double ratio_ = 1.0;          // 16000 over the file's rate
  bool fileEnded_ = false;      // the file gave its last frame
  bool done_ = false;           // and the converter its last output
  std::int64_t fileFrames_ = 0;
  std::vector<double> piece_;   // the file's frames of one Read
  std::vector<float> in_, out_; // the converter's input and output, kept between Reads
};

// A raw recording (every byte one unsigned 8-bit sample) read piece by piece,
// from a regular file or a pipe. Open refuses a directory or an unreadable
// path with the reason in *detail; Read gives 0 bytes at the end and false
// on a read error.
class RawStream {
 public:
  RawStream() = default;
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;
  ~RawStream();

  bool Open(const std::string& path, std::string* detail);
  bool Read(std::uint8_t* out, std::size_t most, std::size_t* got, std::string* detail);

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace pavrino::tools

#endif  // PAVRINO_TOOLS_WAV_FILE_H
