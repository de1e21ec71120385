#include "WavFile.h"

#include <samplerate.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace pavrino::tools {
namespace {

constexpr int kRate = 16000;
constexpr sf_count_t kChunkFrames = 16384;
constexpr double kLoudest = 1000.0;  // full scale is 1

bool CanResample(int rate) { return rate == kRate || src_is_valid_ratio(static_cast<double>(kRate) / rate) != 0; }

// libsamplerate converts by ratios of 1/256 to 256: 63 Hz to 4.096 MHz.
std::string RateProblem(int rate) {
  return "a sample rate of " + std::to_string(rate) + " Hz; the resampler converts 63 to 4096000 Hz to 16000 Hz";
}

// A float file may hold any value: NaN and infinities become silence, and
// values far past full scale are clipped, so every later step works on
// finite numbers that convert to single precision.
double Sane(double x) { return std::isfinite(x) ? std::clamp(x, -kLoudest, kLoudest) : 0.0; }

// What is checked before any sample is read.
WavProblem CheckOpened(const SF_INFO& info, const WavLimits& limits, std::string* detail) {
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (limits.wavOnly && major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64)
    return WavProblem::NotWav;
  if (info.channels < 1 || info.samplerate < 1) return WavProblem::Malformed;
  if (limits.mostChannels > 0 && info.channels > limits.mostChannels) {
    *detail = std::to_string(info.channels) + " channels";
    return WavProblem::TooManyChannels;
  }
  if (!CanResample(info.samplerate)) {
    *detail = RateProblem(info.samplerate);
    return WavProblem::CannotResample;
  }
  return WavProblem::None;
}

WavProblem ReadOpened(SNDFILE* file, const SF_INFO& info, const WavLimits& limits,
                      std::vector<std::vector<double>>* channels, int* rate, std::string* detail) {
  if (const WavProblem problem = CheckOpened(info, limits, detail); problem != WavProblem::None) return problem;
  const std::size_t width = static_cast<std::size_t>(info.channels);
  const double longestFrames = limits.longestSeconds * info.samplerate;
  channels->assign(width, {});
  std::vector<double> chunk(static_cast<std::size_t>(kChunkFrames) * width);
  for (;;) {
    const sf_count_t got = sf_readf_double(file, chunk.data(), kChunkFrames);
    // A read that fails returns what it had, as a read at the end does: only
    // the error state, which the next read clears, tells them apart.
    if (sf_error(file) != SF_ERR_NO_ERROR) {
      const std::size_t frames = (*channels)[0].size() + static_cast<std::size_t>(std::max<sf_count_t>(got, 0));
      *detail = "read error after " + std::to_string(frames) + " frames: " + sf_strerror(file);
      channels->clear();
      return WavProblem::Unreadable;
    }
    if (got <= 0) break;
    for (std::size_t c = 0; c < width; ++c) {
      std::vector<double>& channel = (*channels)[c];
      for (sf_count_t i = 0; i < got; ++i) channel.push_back(Sane(chunk[static_cast<std::size_t>(i) * width + c]));
    }
    if (longestFrames > 0.0 && static_cast<double>((*channels)[0].size()) > longestFrames) {
      channels->clear();
      return WavProblem::TooLong;
    }
  }
  *rate = info.samplerate;
  return WavProblem::None;
}

// A file image in memory for sf_open_virtual.
struct Memory {
  const std::uint8_t* data;
  sf_count_t size, at;
};

sf_count_t MemoryLength(void* user) { return static_cast<Memory*>(user)->size; }
sf_count_t MemorySeek(sf_count_t offset, int whence, void* user) {
  Memory* m = static_cast<Memory*>(user);
  const sf_count_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->size : 0;
  m->at = std::clamp<sf_count_t>(base + offset, 0, m->size);
  return m->at;
}
sf_count_t MemoryRead(void* out, sf_count_t count, void* user) {
  Memory* m = static_cast<Memory*>(user);
  const sf_count_t n = std::clamp<sf_count_t>(m->size - m->at, 0, std::max<sf_count_t>(count, 0));
  if (n > 0) std::memcpy(out, m->data + m->at, static_cast<std::size_t>(n));
  m->at += n;
  return n;
}
sf_count_t MemoryWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t MemoryTell(void* user) { return static_cast<Memory*>(user)->at; }

}  // namespace

WavProblem ReadWav(const std::string& path, const WavLimits& limits, std::vector<std::vector<double>>* channels,
                   int* rate, std::string* detail) {
  channels->clear();
  detail->clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *detail = "a directory";
    return WavProblem::Unreadable;
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    *detail = sf_strerror(nullptr);
    return WavProblem::Unreadable;
  }
  const WavProblem problem = ReadOpened(file, info, limits, channels, rate, detail);
  sf_close(file);
  return problem;
}

WavProblem ReadWavBytes(const std::uint8_t* data, std::size_t size, const WavLimits& limits,
                        std::vector<std::vector<double>>* channels, int* rate, std::string* detail) {
  channels->clear();
  detail->clear();
  Memory memory{data, static_cast<sf_count_t>(size), 0};
  SF_VIRTUAL_IO io{MemoryLength, MemorySeek, MemoryRead, MemoryWrite, MemoryTell};
  SF_INFO info{};
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &memory);
  if (file == nullptr) {
    *detail = sf_strerror(nullptr);
    return WavProblem::Unreadable;
  }
  const WavProblem problem = ReadOpened(file, info, limits, channels, rate, detail);
  sf_close(file);
  return problem;
}

WavProblem ResampleTo16k(std::vector<std::vector<double>>* channels, int rate, std::string* detail) {
  const std::size_t width = channels->size();
  const std::size_t frames = width > 0 ? (*channels)[0].size() : 0;
  if (rate == kRate || frames == 0) return WavProblem::None;
  const double ratio = static_cast<double>(kRate) / rate;
  if (!CanResample(rate)) {  // checked before the output is sized by the ratio
    *detail = RateProblem(rate);
    return WavProblem::CannotResample;
  }
  // All channels in one conversion, interleaved as a file holds them.
  std::vector<float> in(frames * width);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < width; ++c) in[i * width + c] = static_cast<float>((*channels)[c][i]);
  std::vector<float> out((static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 16) * width);
  SRC_DATA src{};
  src.data_in = in.data();
  src.input_frames = static_cast<long>(frames);
  src.data_out = out.data();
  src.output_frames = static_cast<long>(out.size() / width);
  src.src_ratio = ratio;
  const int error = src_simple(&src, SRC_SINC_BEST_QUALITY, static_cast<int>(width));
  if (error != 0) {
    *detail = src_strerror(error);
    return WavProblem::CannotResample;
  }
  const std::size_t made = static_cast<std::size_t>(src.output_frames_gen);
  for (std::size_t c = 0; c < width; ++c) {
    std::vector<double>& channel = (*channels)[c];
    channel.resize(made);
    for (std::size_t i = 0; i < made; ++i) channel[i] = static_cast<double>(out[i * width + c]);
  }
  return WavProblem::None;
}

WavProblem ReadWav16k(const std::string& path, const WavLimits& limits, std::vector<std::vector<double>>* channels,
                      std::string* detail) {
  int rate = 0;
  const WavProblem problem = ReadWav(path, limits, channels, &rate, detail);
  return problem != WavProblem::None ? problem : ResampleTo16k(channels, rate, detail);
}

// ---- piece by piece

namespace {

constexpr std::size_t kStreamOutFrames = 16384;  // frames at 16 kHz per Read, about one second

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

WavStream::~WavStream() {
  if (resampler_ != nullptr) src_delete(static_cast<SRC_STATE*>(resampler_));
  if (file_ != nullptr) sf_close(static_cast<SNDFILE*>(file_));
}

WavProblem WavStream::Open(const std::string& path, const WavLimits& limits, std::string* detail) {
  detail->clear();
  if (IsDirectory(path)) {
    *detail = "a directory";
    return WavProblem::Unreadable;
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    *detail = sf_strerror(nullptr);
    return WavProblem::Unreadable;
  }
  file_ = file;
  if (const WavProblem problem = CheckOpened(info, limits, detail); problem != WavProblem::None) return problem;
  channels_ = info.channels;
  if (info.samplerate != kRate) {
    // The converter ReadWav16k uses, fed in pieces: it gives the same samples.
    int error = 0;
    resampler_ = src_new(SRC_SINC_BEST_QUALITY, channels_, &error);
    if (resampler_ == nullptr) {
      *detail = src_strerror(error);
      return WavProblem::CannotResample;
    }
    ratio_ = static_cast<double>(kRate) / info.samplerate;
  }
  return WavProblem::None;
}

WavProblem WavStream::Read(std::vector<double>* interleaved, std::size_t* frames, std::string* detail) {
  interleaved->clear();
  *frames = 0;
  const std::size_t width = static_cast<std::size_t>(channels_);
  SNDFILE* file = static_cast<SNDFILE*>(file_);
  // The file's frames for about kStreamOutFrames at 16 kHz; at least one.
  const std::size_t inFrames = std::clamp<std::size_t>(
      static_cast<std::size_t>(static_cast<double>(kStreamOutFrames) / ratio_), 1, static_cast<std::size_t>(kChunkFrames));
  std::size_t got = 0;
  if (!fileEnded_) {
    piece_.resize(inFrames * width);
    const sf_count_t n = sf_readf_double(file, piece_.data(), static_cast<sf_count_t>(inFrames));
    // The error state comes with the short read that met the error; the next
    // read clears it.
    if (sf_error(file) != SF_ERR_NO_ERROR) {
      *detail = "read error after " + std::to_string(fileFrames_ + std::max<sf_count_t>(n, 0)) + " frames: " +
                sf_strerror(file);
      return WavProblem::Unreadable;
    }
    if (n <= 0) {
      fileEnded_ = true;
    } else {
      got = static_cast<std::size_t>(n);
      fileFrames_ += n;
      for (std::size_t i = 0; i < got * width; ++i) piece_[i] = Sane(piece_[i]);
    }
  }
  if (resampler_ == nullptr) {
    interleaved->assign(piece_.begin(), piece_.begin() + static_cast<std::ptrdiff_t>(got * width));
    *frames = got;
    return WavProblem::None;
  }
  if (done_) return WavProblem::None;
  in_.resize(got * width);
  for (std::size_t i = 0; i < got * width; ++i) in_[i] = static_cast<float>(piece_[i]);
  out_.resize((static_cast<std::size_t>(std::ceil(static_cast<double>(inFrames) * ratio_)) + 16) * width);
  SRC_DATA src{};
  src.data_in = in_.data();
  src.input_frames = static_cast<long>(got);
  src.end_of_input = fileEnded_ ? 1 : 0;
  src.src_ratio = ratio_;
  // Until the piece is used up, or at the end until the converter has no more.
  for (;;) {
    src.data_out = out_.data();
    src.output_frames = static_cast<long>(out_.size() / width);
    const int error = src_process(static_cast<SRC_STATE*>(resampler_), &src);
    if (error != 0) {
      *detail = src_strerror(error);
      return WavProblem::CannotResample;
    }
    const std::size_t made = static_cast<std::size_t>(src.output_frames_gen);
    for (std::size_t i = 0; i < made * width; ++i) interleaved->push_back(static_cast<double>(out_[i]));
    *frames += made;
    src.data_in += src.input_frames_used * static_cast<long>(width);
    src.input_frames -= src.input_frames_used;
    if (fileEnded_ ? made == 0 : src.input_frames == 0) break;
  }
  if (fileEnded_) done_ = true;
  return WavProblem::None;
}

RawStream::~RawStream() {
  if (file_ != nullptr) std::fclose(file_);
}

bool RawStream::Open(const std::string& path, std::string* detail) {
  if (IsDirectory(path)) {
    *detail = "a directory, not a recording";
    return false;
  }
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) {
    *detail = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool RawStream::Read(std::uint8_t* out, std::size_t most, std::size_t* got, std::string* detail) {
  *got = std::fread(out, 1, most, file_);
  if (*got == 0 && std::ferror(file_) != 0) {
    *detail = std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace pavrino::tools
