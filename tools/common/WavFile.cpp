#include "WavFile.h"

#include <samplerate.h>
#include <sndfile.h>

#include <cmath>
#include <cstddef>

namespace pavrino::tools {

constexpr int kRate = 16000;

WavProblem ReadWav(const std::string& path, const WavLimits& limits, std::vector<std::vector<double>>* channels,
                   int* rate, std::string* detail) {
  channels->clear();
  detail->clear();
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    *detail = sf_strerror(nullptr);
    return WavProblem::Unreadable;
  }
  const int major = info.format & SF_FORMAT_TYPEMASK;
  WavProblem problem = WavProblem::None;
  if (limits.wavOnly && major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64)
    problem = WavProblem::NotWav;
  else if (info.channels < 1 || info.samplerate < 1 || info.frames < 0)
    problem = WavProblem::Malformed;
  else if (limits.longestSeconds > 0.0 && static_cast<double>(info.frames) / info.samplerate > limits.longestSeconds)
    problem = WavProblem::TooLong;
  if (problem != WavProblem::None) {
    sf_close(file);
    return problem;
  }

  const std::size_t width = static_cast<std::size_t>(info.channels);
  std::vector<double> data(static_cast<std::size_t>(info.frames) * width);
  const sf_count_t got = info.frames > 0 ? sf_readf_double(file, data.data(), info.frames) : 0;
  sf_close(file);
  const std::size_t frames = got > 0 ? static_cast<std::size_t>(got) : 0;
  channels->assign(width, std::vector<double>(frames));
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < width; ++c) (*channels)[c][i] = data[i * width + c];
  *rate = info.samplerate;
  return WavProblem::None;
}

WavProblem ResampleTo16k(std::vector<std::vector<double>>* channels, int rate, std::string* detail) {
  const std::size_t width = channels->size();
  const std::size_t frames = width > 0 ? (*channels)[0].size() : 0;
  if (rate == kRate || frames == 0) return WavProblem::None;
  // All channels in one conversion, interleaved as a file holds them.
  std::vector<float> in(frames * width);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < width; ++c) in[i * width + c] = static_cast<float>((*channels)[c][i]);
  const double ratio = static_cast<double>(kRate) / rate;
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

}  // namespace pavrino::tools
