// Reading sound files for the tools: a read that fails part of the way is an
// error, not the end of the audio.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "WavFile.h"

namespace {

// Four seconds of FLAC whose second half is overwritten with other bytes:
// libsndfile's decoder loses sync there; the read that meets it returns what
// it had, as a read at the end does, and only the error state tells.
std::string BrokenFlac() {
  char path[] = "/tmp/pavrino-wav-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  close(fd);
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path, SFM_WRITE, &info);
  if (f == nullptr) return "";
  std::vector<short> samples(64000);
  unsigned seed = 1;
  for (short& s : samples) s = static_cast<short>((seed = seed * 1103515245u + 12345u) >> 17) - 8000;
  sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
  std::FILE* file = std::fopen(path, "r+b");
  if (file == nullptr) return "";
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  std::fseek(file, size / 2, SEEK_SET);
  for (int i = 0; i < 3000; ++i) std::fputc(static_cast<int>((seed = seed * 1103515245u + 12345u) >> 24), file);
  std::fclose(file);
  return path;
}

TEST(WavFile, AReadErrorIsNotTheEndOfTheFile) {
  const std::string path = BrokenFlac();
  ASSERT_FALSE(path.empty());
  std::vector<std::vector<double>> channels;
  int rate = 0;
  std::string detail;
  const auto problem = pavrino::tools::ReadWav(path, {}, &channels, &rate, &detail);
  std::remove(path.c_str());
  EXPECT_EQ(problem, pavrino::tools::WavProblem::Unreadable);
  EXPECT_NE(detail.find("read error after "), std::string::npos) << detail;
  EXPECT_NE(detail.find("lost sync"), std::string::npos) << detail;
  EXPECT_TRUE(channels.empty());
}

TEST(WavFile, AStreamSaysItsReadError) {
  const std::string path = BrokenFlac();
  ASSERT_FALSE(path.empty());
  pavrino::tools::WavStream stream;
  std::string detail;
  ASSERT_EQ(stream.Open(path, {}, &detail), pavrino::tools::WavProblem::None) << detail;
  std::vector<double> piece;
  std::size_t frames = 0;
  auto problem = pavrino::tools::WavProblem::None;
  while (problem == pavrino::tools::WavProblem::None && !stream.ended())
    problem = stream.Read(&piece, &frames, &detail);
  std::remove(path.c_str());
  EXPECT_EQ(problem, pavrino::tools::WavProblem::Unreadable);
  EXPECT_NE(detail.find("lost sync"), std::string::npos) << detail;
}

}  // namespace
