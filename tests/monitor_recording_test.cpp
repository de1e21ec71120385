// The record folder's files, written by LineRecording without a device.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FileText.h"
#include "Recording.h"

namespace {

using namespace pavrino::monitor;

using pavrino::testfiles::Slurp;

// The line's samples of a WAV file (8-bit, 128 = zero), read by libsndfile.
std::vector<std::uint8_t> WavSamples(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<short> frames(static_cast<std::size_t>(info.frames));
  sf_read_short(f, frames.data(), info.frames);
  sf_close(f);
  std::vector<std::uint8_t> out;
  for (short v : frames) out.push_back(static_cast<std::uint8_t>(v / 256 + 128));
  return out;
}

TEST(LineRecording, ACallLongerThanOneWavFileHoldsGoesOnInParts) {
  // With parts of 1000 samples, a call of 2500 fills two files and half a
  // third; each is a WAV file of its own and together they are the call.
  char tmpl[] = "/tmp/pavrino-parts-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  CallPlace place;
  place.path = "/dev/x";
  place.channel = 3;
  place.wallStart = "2026-12-25T10:30:00.000Z";
  LineRecording recording(1000);
  ASSERT_TRUE(recording.Open(dir, "x", place, 0));
  std::vector<std::uint8_t> line;
  for (int b = 0; b < 2500 / 50; ++b) {
    std::uint8_t block[50];
    for (int i = 0; i < 50; ++i) block[i] = static_cast<std::uint8_t>(i % 2 ? 60 + b : 200 - b);
    recording.Append(block, 50, false);
    line.insert(line.end(), block, block + 50);
  }
  Call call;
  call.end = 2500;
  EXPECT_EQ(recording.Close(place, call), LineRecording::Outcome::Complete);
  EXPECT_EQ(recording.parts(), (std::vector<std::string>{"x.wav", "x-part2.wav", "x-part3.wav"}));
  std::vector<std::uint8_t> joined;
  for (const std::string& part : recording.parts()) {
    const auto samples = WavSamples(dir + "/" + part);
    joined.insert(joined.end(), samples.begin(), samples.end());
  }
  EXPECT_EQ(WavSamples(dir + "/x.wav").size(), 1000u);
  EXPECT_EQ(WavSamples(dir + "/x-part3.wav").size(), 500u);
  EXPECT_EQ(joined, line);
  const std::string json = Slurp(dir + "/x.json");
  EXPECT_NE(json.find("\"samples\":2500,"), std::string::npos) << json;
  EXPECT_NE(json.find(",\"parts\":[\"x.wav\",\"x-part2.wav\",\"x-part3.wav\"],"), std::string::npos) << json;
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
