// The device emulator without FUSE: the scenario parser, the renderer and the
// emulated device's sector map, driven directly.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sndfile.h>
#include <unistd.h>

#include "EmulatedDevice.h"
#include "Scenario.h"

namespace emu = pavrino::emulator;
namespace ts = pavrino::testsupport;

namespace {

emu::ScenarioEvent ParseOne(const std::string& line) {
  emu::Scenario s;
  std::string error;
  EXPECT_TRUE(emu::ParseScenario(line + "\n", "t.scn", ".", &s, &error)) << line << ": " << error;
  return s.events.empty() ? emu::ScenarioEvent{} : s.events[0];
}

std::string ParseError(const std::string& text) {
  emu::Scenario s;
  std::string error;
  EXPECT_FALSE(emu::ParseScenario(text, "t.scn", ".", &s, &error)) << text;
  return error;
}

}  // namespace

TEST(ScenarioParser, GoodLines) {
  using K = emu::ScenarioEventKind;
  struct Case {
    const char* line;
    int channel;
    double start;
    K kind;
  };
  const Case cases[] = {
      {"0 0.0 ring 25Hz 2.0s on 4.0s off x3", 0, 0.0, K::Ring},
      {"0 2.5 callerid mdmf date=12251030 number=5550100 name=\"CITY LIBRARY\"", 0, 2.5, K::CallerId},
      {"1 0 callerid sdmf date=03151230 number=5550100", 1, 0.0, K::CallerId},
      {"3 1.0 dtmf 5551234 70ms/70ms amp=40", 3, 1.0, K::Dtmf},
      {"5 0.0 tone 450Hz 20 cadence 0.35/0.35 x10", 5, 0.0, K::Tone},
      {"6 1.5s tone 450 17 2.0s", 6, 1.5, K::Tone},
      {"* 0.0 noise 30dB", emu::kAllChannels, 0.0, K::Noise},
      {"7 3 silence 500ms   # trailing comment", 7, 3.0, K::Silence},
      {"\xEF\xBB\xBF" "2 0 dtmf 1", 2, 0.0, K::Dtmf},  // a UTF-8 byte-order mark
      {"* 1.5 fault short 8192", emu::kAllChannels, 1.5, K::Fault},
      {"* 2 fault stall 500ms # the bus hangs", emu::kAllChannels, 2.0, K::Fault},
  };
  for (const Case& c : cases) {
    const emu::ScenarioEvent e = ParseOne(c.line);
    EXPECT_EQ(e.channel, c.channel) << c.line;
    EXPECT_DOUBLE_EQ(e.start, c.start) << c.line;
    EXPECT_EQ(e.kind, c.kind) << c.line;
    EXPECT_EQ(e.line, 1) << c.line;
  }
}

TEST(ScenarioParser, ArgumentsAreRead) {
  const emu::ScenarioEvent ring = ParseOne("0 0.0 ring 25Hz 2.0s on 4.0s off 0.4s on 0.2s off x3 amp=90");
  EXPECT_DOUBLE_EQ(ring.hz, 25.0);
  EXPECT_EQ(ring.cadence, (std::vector<double>{2.0, 4.0, 0.4, 0.2}));
  EXPECT_EQ(ring.repeats, 3);
  EXPECT_DOUBLE_EQ(ring.amplitude, 90.0);

  const emu::ScenarioEvent cid = ParseOne("0 2.5 callerid mdmf date=12251030 number=5550100 name=\"CITY LIBRARY\"");
  EXPECT_TRUE(cid.multipleData);
  EXPECT_EQ(cid.date, "12251030");
  EXPECT_EQ(cid.number, "5550100");
  EXPECT_EQ(cid.name, "CITY LIBRARY");

  const emu::ScenarioEvent dtmf = ParseOne("3 1.0 dtmf 5551234 70ms/0.08 amp=40");
  EXPECT_EQ(dtmf.digits, "5551234");
  EXPECT_DOUBLE_EQ(dtmf.onSeconds, 0.070);
  EXPECT_DOUBLE_EQ(dtmf.offSeconds, 0.08);
  EXPECT_DOUBLE_EQ(dtmf.amplitude, 40.0);

  const emu::ScenarioEvent tone = ParseOne("5 0.0 tone 450Hz 20 cadence 0.35/0.35 x10");
  EXPECT_DOUBLE_EQ(tone.hz, 450.0);
  EXPECT_DOUBLE_EQ(tone.amplitude, 20.0);
  EXPECT_EQ(tone.cadence, (std::vector<double>{0.35, 0.35}));
  EXPECT_EQ(tone.repeats, 10);

  const emu::ScenarioEvent noise = ParseOne("* 0 noise 30dB 5s");
  EXPECT_DOUBLE_EQ(noise.levelDb, 30.0);
  EXPECT_DOUBLE_EQ(noise.duration, 5.0);

  // A "#" inside a word is a digit; quoted digits may start with one.
  EXPECT_EQ(ParseOne("3 0 dtmf 12#3 # the comment").digits, "12#3");
  EXPECT_EQ(ParseOne("3 0 dtmf \"#12\"").digits, "#12");

  const struct {
    const char* line;
    emu::FaultKind kind;
    std::size_t bytes;
    double seconds;
  } faults[] = {
      {"* 1 fault short 100", emu::FaultKind::ShortRead, 100, 0.0},
      {"* 1 fault eio", emu::FaultKind::ReadError, 0, 0.0},
      {"* 1 fault stall 250ms", emu::FaultKind::Stall, 0, 0.25},
      {"* 1 fault gone", emu::FaultKind::Gone, 0, 0.0},
  };
  for (const auto& f : faults) {
    const emu::ScenarioEvent e = ParseOne(f.line);
    EXPECT_EQ(e.fault, f.kind) << f.line;
    EXPECT_EQ(e.faultBytes, f.bytes) << f.line;
    if (f.kind == emu::FaultKind::Stall) {
      EXPECT_DOUBLE_EQ(e.duration, f.seconds) << f.line;
    }
  }
}

// Line ends of every platform, counted as the editor shows them.
TEST(ScenarioParser, LinesEndInLfCrLfOrCr) {
  for (const char* text : {"0 0 dtmf 1\n\n1 0 dtmf 2\n", "0 0 dtmf 1\r\n\r\n1 0 dtmf 2\r\n", "0 0 dtmf 1\r\r1 0 dtmf 2"}) {
    const emu::Scenario s = [&] {
      emu::Scenario out;
      std::string error;
      EXPECT_TRUE(emu::ParseScenario(text, "t.scn", ".", &out, &error)) << error;
      return out;
    }();
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[1].channel, 1);
    EXPECT_EQ(s.events[1].line, 3);
  }
  EXPECT_NE(ParseError("0 0 dtmf 1\r1 0 rng\r").find("t.scn:2: unknown event kind 'rng'"), std::string::npos);
}

TEST(ScenarioParser, BadLinesNameFileLineAndFault) {
  struct Case {
    const char* text;
    const char* prefix;  // FILE:LINE:
    const char* what;    // part of the message
  };
  const Case cases[] = {
      {"8 0 silence 1s\n", "t.scn:1: ", "channel must be 0 to 7 or *"},
      {"# header\n\n0 x ring 25Hz 1s on\n", "t.scn:3: ", "start time 'x'"},
      {"0 -1 silence 1s\n", "t.scn:1: ", "start time '-1'"},
      {"0 0\n", "t.scn:1: ", "missing event kind"},
      {"0 0 rng 25Hz\n", "t.scn:1: ", "unknown event kind 'rng'"},
      {"0 0 silence 1s\n0 0 ring 25Hz 2s off\n", "t.scn:2: ", "expected on after '2s'"},
      {"0 0 ring 25Hz x3\n", "t.scn:1: ", "ring needs a cadence"},
      {"0 0 ring 9000Hz 1s on\n", "t.scn:1: ", "frequency below 8000 Hz"},
      {"0 0 ring 25Hz 1s on x0\n", "t.scn:1: ", "'x0' is not a duration"},
      {"0 0 dtmf 55E1\n", "t.scn:1: ", "'E' is not a DTMF digit"},
      {"0 0 dtmf 1 70ms\n", "t.scn:1: ", "'70ms' is not <on>/<off>"},
      {"0 0 dtmf 1 amp=300\n", "t.scn:1: ", "amp must be 0 to 255"},
      {"0 0 tone 450Hz 20\n", "t.scn:1: ", "needs a duration or a cadence"},
      {"0 0 tone 450Hz 20 cadence 0.35\n", "t.scn:1: ", "is not <on>/<off>"},
      {"0 0 callerid xdmf date=12251030 number=1\n", "t.scn:1: ", "sdmf or mdmf"},
      {"0 0 callerid mdmf date=1225103 number=1\n", "t.scn:1: ", "date must be 8 digits"},
      {"0 0 callerid mdmf date=12251030\n", "t.scn:1: ", "needs number="},
      {"0 0 callerid sdmf date=12251030 number=1 name=X\n", "t.scn:1: ", "needs the mdmf format"},
      {"0 0 callerid mdmf date=12251030 number=1 name=\"CITY\n", "t.scn:1: ", "unterminated quote"},
      {"* 0 noise 30\n", "t.scn:1: ", "level in dB"},
      {"0 0 wav\n", "t.scn:1: ", "wav needs one file name"},
      {"0 0 wav missing-file.wav\n", "t.scn:1: ", "cannot read './missing-file.wav'"},
      {"0 0 wav /dev/null\n", "t.scn:1: ", "wav: '/dev/null' is not a regular file"},
      {"0 0 silence\n", "t.scn:1: ", "silence needs one duration"},
      {"0 4000 silence 1s\n", "t.scn:1: ", "start time '4000'"},
      {"\"3\" 0 dtmf 1\n", "t.scn:1: ", "the channel is written without quotes: 0 to 7 or *, not \"3\""},
      {"3 0 dtmf #12\n", "t.scn:1: ", "a \"#\" after a space starts a comment"},
      {"3 0 dtmf 12 #3\n", "t.scn:1: ", "write it inside the digits (12#3)"},
      {"0 1 fault eio\n", "t.scn:1: ", "a fault hits the whole device; write * as the channel"},
      {"* 1 fault\n", "t.scn:1: ", "fault needs short <bytes>, eio, stall <duration> or gone"},
      {"* 1 fault short 16384\n", "t.scn:1: ", "0 to 16383"},
      {"* 1 fault stall 61s\n", "t.scn:1: ", "at most 60 s"},
      {"* 1 fault eio now\n", "t.scn:1: ", "unexpected 'now'"},
  };
  for (const Case& c : cases) {
    const std::string error = ParseError(c.text);
    EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << c.text << " -> " << error;
    EXPECT_NE(error.find(c.what), std::string::npos) << c.text << " -> " << error;
  }
  EXPECT_EQ(ParseError("# only a comment\n"), "t.scn: the scenario has no events");
  EXPECT_EQ(ParseError("\xFF\xFE" "0\0 \0"),
            "t.scn: the file is UTF-16 (it starts with a UTF-16 byte-order mark); save it as UTF-8 or ASCII");
}

// Ten-minute noises on all eight lines, 8 x 9.6 million samples each, and
// their mix, as much again: twelve keep to the budget of 10^9 samples,
// thirteen pass it and are refused before anything is rendered.
TEST(ScenarioParser, AScenarioPastTheRenderBudgetIsRefused) {
  std::string text;
  for (int i = 0; i < 12; ++i) text += "* 0 noise 30dB 600s\n";
  emu::Scenario s;
  std::string error;
  EXPECT_TRUE(emu::ParseScenario(text, "t.scn", ".", &s, &error)) << error;
  text += "* 0 noise 30dB 600s\n";
  EXPECT_NE(ParseError(text).find("t.scn: rendering takes 1.08e+09 samples (events x their channels x their length), "
                                  "more than the budget of 1e+09"),
            std::string::npos)
      << ParseError(text);
}

TEST(ScenarioParser, MissingFileIsNamed) {
  emu::Scenario s;
  std::string error;
  EXPECT_FALSE(emu::LoadScenario("/nonexistent/x.scn", &s, &error));
  EXPECT_EQ(error, "/nonexistent/x.scn: cannot open the scenario file");
}

namespace {

emu::Scenario Parse(const std::string& text) {
  emu::Scenario s;
  std::string error;
  EXPECT_TRUE(emu::ParseScenario(text, "t.scn", ".", &s, &error)) << error;
  return s;
}

}  // namespace

TEST(ScenarioRender, EventsStartAtTheirSampleAndChannel) {
  // A 1000 Hz tone of amplitude 100 from 0.5 s for 0.01 s on channel 2 only:
  // samples 8000..8159 of channel 2, zero level everywhere else; the length
  // rounds 8160 up to whole blocks of 62: 132 blocks, 8184 samples.
  const auto lines = emu::RenderScenario(Parse("2 0.5 tone 1000Hz 100 0.01s\n"));
  ASSERT_EQ(lines.size(), 8u);
  for (const auto& l : lines) EXPECT_EQ(l.size(), 8184u);
  for (int c = 0; c < 8; ++c) {
    for (std::size_t n = 0; n < lines[c].size(); ++n) {
      const bool inTone = c == 2 && n >= 8000 && n < 8160;
      const double expected = inTone ? std::nearbyint(128 + 100 * std::sin(2 * M_PI * 1000 * (n - 8000) / 16000.0)) : 128;
      ASSERT_EQ(lines[c][n], expected) << "channel " << c << " sample " << n;
    }
  }
}

// Each kind's span (its length) and its sound come from one row of the
// parser's table: a span runs from the event's start for the length its
// durations give at 16000 samples/s, the last sample that is not the zero
// level lies inside it, and the scenario is as long as its longest span in
// whole blocks. A caller-ID burst is 13 samples a bit and sounds to its end.
TEST(ScenarioRender, EachKindSoundsForTheLengthItsSpanGives) {
  const struct {
    const char* line;
    std::size_t begin, end;
  } cases[] = {
      {"0 0.5 ring 25Hz 0.25s on 0.125s off x2", 8000, 8000 + 2 * (4000 + 2000)},
      {"0 0.1 tone 450Hz 30 cadence 0.1/0.05 x3", 1600, 1600 + 3 * (1600 + 800)},
      {"0 0 tone 450Hz 30 0.2s", 0, 3200},
      {"0 0.25 dtmf 123 70ms/30ms", 4000, 4000 + 3 * (1120 + 480)},
      {"0 0 noise 10dB 0.3s", 0, 4800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const emu::Scenario s = Parse(std::string(c.line) + "\n");
    const auto spans = emu::ScenarioSpans(s);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].begin, c.begin);
    EXPECT_EQ(spans[0].end, c.end);
    const auto lines = emu::RenderScenario(s);
    EXPECT_EQ(lines[0].size(), (c.end + 61) / 62 * 62);
    std::size_t last = 0;
    for (std::size_t n = 0; n < lines[0].size(); ++n)
      if (lines[0][n] != 128) last = n;
    EXPECT_GE(last, c.begin);
    EXPECT_LT(last, c.end);
  }
  // The burst ends with its trailing mark: sound up to the span's end.
  const emu::Scenario burst = Parse("0 0 callerid sdmf date=03151230 number=5550100\n");
  const auto spans = emu::ScenarioSpans(burst);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].end % 13, 0u);
  const auto lines = emu::RenderScenario(burst);
  std::size_t last = 0;
  for (std::size_t n = 0; n < lines[0].size(); ++n)
    if (lines[0][n] != 128) last = n;
  EXPECT_LT(last, spans[0].end);
  EXPECT_GE(last + 13, spans[0].end);
}

TEST(ScenarioRender, StarPlaysOnEveryChannelAndEventsMix) {
  // Two 0.01 s steady tones mixed on channel 1, a silence sets the length.
  const auto lines = emu::RenderScenario(Parse("* 0 tone 1000Hz 10 0.01s\n1 0 tone 1000Hz 20 0.01s\n0 0 silence 0.1s\n"));
  EXPECT_EQ(lines[0].size(), 1612u);  // 1600 rounded up to 26 blocks
  const std::size_t n = 4;           // sin(2 pi 1000 4 / 16000) = 1
  for (int c = 0; c < 8; ++c) EXPECT_EQ(lines[c][n], c == 1 ? 128 + 30 : 128 + 10) << c;
}

TEST(ScenarioRender, NoiseLevelIsBelowFullScale) {
  // 20 dB below 128 steps: RMS 12.8 steps, on every channel for the whole line.
  const auto lines = emu::RenderScenario(Parse("* 0 noise 20dB 2s\n"));
  for (const auto& l : lines) {
    double sum = 0;
    for (auto x : l) sum += (x - 128.0) * (x - 128.0);
    EXPECT_NEAR(std::sqrt(sum / l.size()), 12.8, 0.3);
  }
  EXPECT_NE(lines[0], lines[1]);  // each channel its own noise
}

namespace {

// Writes interleaved 16-bit frames with libsndfile; returns its path.
std::string WriteSound(const std::string& name, int format, int rate, int channels, const std::vector<short>& frames) {
  const std::string path = ::testing::TempDir() + name;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_write_short(f, frames.data(), static_cast<sf_count_t>(frames.size()));
  sf_close(f);
  return path;
}

// Writes a mono WAV; returns its path.
std::string WriteWav(const std::string& name, int rate, int format, const std::vector<short>& samples) {
  return WriteSound(name, SF_FORMAT_WAV | format, rate, 1, samples);
}

}  // namespace

TEST(ScenarioRender, WavAt16kHzKeepsEverySample) {
  // 8-bit unsigned PCM holds the device's samples as they are: value v is
  // v - 128 steps; written as 16-bit shorts (v - 128) * 256.
  std::vector<short> pcm;
  for (int v = 0; v < 256; ++v) pcm.push_back(static_cast<short>((v - 128) * 256));
  const std::string path = WriteWav("emu-u8.wav", 16000, SF_FORMAT_PCM_U8, pcm);
  const auto lines = emu::RenderScenario(Parse("4 0 wav \"" + path + "\"\n"));
  ASSERT_EQ(lines[4].size(), 310u);  // 256 samples rounded up to 5 blocks
  for (int v = 0; v < 256; ++v) EXPECT_EQ(lines[4][v], v);
  unlink(path.c_str());
}

// One file named on many lines, also by another spelling of its path, is
// decoded once; each line still plays it at its own time.
TEST(ScenarioRender, AWavNamedOnManyLinesIsDecodedOnce) {
  const std::vector<short> pcm(62, static_cast<short>(10 * 256));
  const std::string path = WriteWav("emu-many.wav", 16000, SF_FORMAT_PCM_16, pcm);
  const std::string dir = path.substr(0, path.find_last_of('/'));
  const std::string other = dir + "/./" + path.substr(path.find_last_of('/') + 1);
  const emu::Scenario s =
      Parse("0 0 wav \"" + path + "\"\n3 1 wav \"" + path + "\"\n5 0 wav \"" + other + "\"\n");
  ASSERT_EQ(s.events.size(), 3u);
  EXPECT_EQ(s.events[0].audio.get(), s.events[1].audio.get());
  EXPECT_EQ(s.events[0].audio.get(), s.events[2].audio.get());
  const auto lines = emu::RenderScenario(s);
  EXPECT_EQ(lines[3][16000], 138);
  EXPECT_EQ(lines[5][0], 138);
  unlink(path.c_str());
}

TEST(ScenarioRender, WavPathIsRelativeToTheScenarioFile) {
  const std::vector<short> pcm(62, static_cast<short>(10 * 256));  // 10 steps above 128
  const std::string wav = WriteWav("emu-rel.wav", 16000, SF_FORMAT_PCM_16, pcm);
  const std::string scenario = ::testing::TempDir() + "emu-rel.scn";
  std::FILE* f = std::fopen(scenario.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("1 0 wav emu-rel.wav\n", f);
  std::fclose(f);
  emu::Scenario s;
  std::string error;
  ASSERT_TRUE(emu::LoadScenario(scenario, &s, &error)) << error;
  const auto lines = emu::RenderScenario(s);
  EXPECT_EQ(lines[1], ts::Samples(62, 138));
  unlink(wav.c_str());
  unlink(scenario.c_str());
}

TEST(ScenarioRender, WavIsResampledTo16kHz) {
  // One second at 8 kHz becomes one second at 16 kHz: a 500 Hz sine stays 500 Hz.
  std::vector<short> pcm;
  for (int n = 0; n < 8000; ++n) pcm.push_back(static_cast<short>(std::lrint(8192 * std::sin(2 * M_PI * 500 * n / 8000.0))));
  const std::string path = WriteWav("emu-8k.wav", 8000, SF_FORMAT_PCM_16, pcm);
  emu::Scenario s = Parse("0 0 wav \"" + path + "\"\n");
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_NEAR(static_cast<double>(s.events[0].audio->size()), 16000.0, 2.0);
  // 8192 / 32768 of full scale is 32 steps peak; sample 8 is a quarter period.
  EXPECT_NEAR((*s.events[0].audio)[8008], 32.0, 1.0);
  unlink(path.c_str());
}

TEST(ScenarioRender, WavChannelsAreMixedToTheirMean) {
  // 16384 is 64 steps: frames (64, 0) give 32 steps, (-64, 64) give 0.
  const std::string path = WriteSound("emu-stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 2,
                                      {16384, 0, -16384, 16384, 16384, 0});
  const auto lines = emu::RenderScenario(Parse("2 0 wav \"" + path + "\"\n"));
  ASSERT_EQ(lines[2].size(), 62u);
  EXPECT_EQ(lines[2][0], 160);
  EXPECT_EQ(lines[2][1], 128);
  EXPECT_EQ(lines[2][2], 160);
  unlink(path.c_str());
}

TEST(ScenarioParser, WavRefusalsNameTheFile) {
  const struct {
    std::string path, what;
  } cases[] = {
      {WriteSound("emu-aiff.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16000, 1, std::vector<short>(62, 0)),
       "' is not a WAV file"},
      // 60100 frames at 100 frames a second: 601 seconds.
      {WriteSound("emu-long.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 100, 1, std::vector<short>(60100, 0)),
       "' is empty, malformed or longer than 10 minutes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseError("0 0 wav \"" + c.path + "\"\n"), "t.scn:1: wav: '" + c.path + c.what);
    unlink(c.path.c_str());
  }
  // A rate the resampler cannot take is refused before the file is read.
  const struct {
    std::string path, what;
  } rates[] = {
      {WriteSound("emu-slow.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 1, std::vector<short>(601, 0)),
       "': a sample rate of 1 Hz; the resampler converts 63 to 4096000 Hz to 16000 Hz"},
  };
  for (const auto& c : rates) {
    EXPECT_EQ(ParseError("0 0 wav \"" + c.path + "\"\n"), "t.scn:1: wav: cannot resample '" + c.path + c.what);
    unlink(c.path.c_str());
  }
}

// ---- the emulated device -------------------------------------------------

namespace {

// Channel c, sample n: a pattern that differs per channel and per sample.
std::vector<ts::Samples> PatternLines(std::size_t samples) {
  std::vector<ts::Samples> lines(8, ts::Samples(samples));
  for (int c = 0; c < 8; ++c)
    for (std::size_t n = 0; n < samples; ++n) lines[c][n] = static_cast<std::uint8_t>((n * 7 + c * 13 + 1) % 256);
  return lines;
}

struct DeviceFixture : ::testing::Test {
  std::vector<ts::Samples> lines = PatternLines(62 * 64);  // two full pages per channel
  std::vector<emu::EventSpan> spans;
  emu::EmulatedDevice device{3, &lines, &spans, false};
  emu::OpenFile file;
  std::vector<std::uint8_t> page = std::vector<std::uint8_t>(PAVRINO_DATA_PAGE_BYTES);
  std::uint8_t status[PAVRINO_STATUS_PAGE_BYTES];

  std::size_t Read(std::uint64_t offset, std::size_t size, std::uint8_t* out, double now = 0) {
    return device.Read(&file, offset, size, out, now);
  }
  void ReadPage(double now = 0) {
    ASSERT_EQ(Read(10240, PAVRINO_DATA_PAGE_BYTES, page.data(), now), std::size_t{PAVRINO_DATA_PAGE_BYTES});
  }
  void ReadStatus() { ASSERT_EQ(Read(64512, PAVRINO_STATUS_PAGE_BYTES, status), std::size_t{PAVRINO_STATUS_PAGE_BYTES}); }
  void Volume(int channel, int volume) {
    std::uint8_t sector[512];
    Read(40960 + static_cast<std::uint64_t>(volume * 8 + channel) * 512, 512, sector);
  }
  std::uint64_t StatusU64(std::size_t at) const {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | status[at + i];
    return v;
  }
};

}  // namespace

TEST_F(DeviceFixture, PagesInterleaveChannelsOneRecordEachInTurn) {
  for (int p = 0; p < 2; ++p) {
    ReadPage();
    for (int r = 0; r < 256; ++r) {
      const std::uint8_t* record = &page[64 * r];
      const int channel = r % 8;
      const std::size_t block = static_cast<std::size_t>(p * 32 + r / 8);
      ASSERT_EQ(record[0], channel) << r;
      ASSERT_EQ(record[1], 255) << r;  // every block carries signal
      ASSERT_EQ(std::memcmp(record + 2, &lines[channel][block * 62], 62), 0) << "page " << p << " record " << r;
    }
  }
  // After the scenario: silence at the zero level with the gate closed.
  ReadPage();
  for (int r = 0; r < 256; ++r) {
    EXPECT_EQ(page[64 * r], r % 8);
    EXPECT_EQ(page[64 * r + 1], 0);
    EXPECT_EQ(page[64 * r + 2], 128);
  }
}

TEST_F(DeviceFixture, VolumeScalesAroundTheZeroLevel) {
  // sample = 128 + (x - 128) * volume / 128, truncated toward zero, clipped.
  struct Case {
    int x, volume, expected;
  };
  const Case cases[] = {{228, 64, 178}, {28, 64, 78},  {129, 64, 128}, {127, 64, 128}, {200, 255, 255},
                        {0, 255, 0},    {100, 0, 128}, {77, 128, 77},  {250, 129, 250}, {60, 200, 22}};
  for (const Case& c : cases) {
    lines.assign(8, ts::Samples(62, static_cast<std::uint8_t>(c.x)));
    emu::EmulatedDevice d(0, &lines, &spans, false);
    emu::OpenFile f;
    std::uint8_t sector[512];
    d.Read(&f, 40960 + static_cast<std::uint64_t>(c.volume * 8 + 2) * 512, 512, sector, 0);
    d.Read(&f, 10240, PAVRINO_DATA_PAGE_BYTES, page.data(), 0);
    EXPECT_EQ(page[64 * 2 + 2], c.expected) << c.x << " at volume " << c.volume;
    EXPECT_EQ(page[64 * 2 + 1], c.expected == 128 ? 0 : 255) << "gate";
    EXPECT_EQ(page[64 * 1 + 2], c.x) << "channel 1 stays at unity";
  }
}

TEST_F(DeviceFixture, StatusPageLayout) {
  ReadPage();
  Volume(0, 7);
  Volume(7, 255);
  Volume(3, 0);
  ReadStatus();
  EXPECT_EQ(std::memcmp(status, "PVRN-EMU", 8), 0);
  EXPECT_EQ(status[8] | status[9] << 8, 1);           // format version
  EXPECT_EQ(status[10], 3);                           // device number
  EXPECT_EQ(status[11], 0);                           // not realtime, scenario not over
  const std::uint8_t volumes[8] = {7, 128, 128, 0, 128, 128, 128, 255};
  EXPECT_EQ(std::memcmp(status + 16, volumes, 8), 0);
  EXPECT_EQ(StatusU64(24), 1u);                       // pages served
  EXPECT_EQ(StatusU64(32), 32u * 62);                 // line time: 32 blocks per channel
  EXPECT_EQ(StatusU64(40), 64u * 62);                 // scenario length
  EXPECT_EQ(StatusU64(48), 3u);                       // commands
  EXPECT_EQ(StatusU64(56), 1u);                       // status reads
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(status[64 + 8 * c + 1], 255) << c;      // last gate
    EXPECT_EQ(status[64 + 8 * c + 2], lines[c][32 * 62 - 1]) << c;
    EXPECT_EQ(status[64 + 8 * c + 4], 32) << c;       // records delivered
  }
  const std::uint8_t log[8] = {0, 7, 7, 255, 3, 0, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(status + 128, log, 8), 0);
  ReadPage();
  ReadStatus();
  EXPECT_EQ(status[11], 2);                           // the scenario is over
}

TEST_F(DeviceFixture, CommandLogKeepsTheLast32InOrder) {
  for (int i = 0; i < 40; ++i) Volume(i % 8, i);
  ReadStatus();
  EXPECT_EQ(StatusU64(48), 40u);
  for (int k = 0; k < 32; ++k) {
    EXPECT_EQ(status[128 + 2 * k], (k + 8) % 8) << k;
    EXPECT_EQ(status[128 + 2 * k + 1], k + 8) << k;
  }
}

TEST_F(DeviceFixture, Sector126IsTheStatusPageAndVolume5OnChannel6AfterChannel5) {
  // A status read on its own changes no volume.
  ReadStatus();
  ReadStatus();
  EXPECT_EQ(device.volumes()[6], 128);
  EXPECT_EQ(status[16 + 6], 128);
  // A host's volume setting: channels 0..7 in order, channel 6 at volume 5 is sector 126.
  const int volumes[8] = {1, 2, 3, 4, 5, 6, 5, 8};
  std::uint8_t sector[512];
  for (int c = 0; c < 8; ++c) {
    const std::uint64_t offset = 40960 + static_cast<std::uint64_t>(volumes[c] * 8 + c) * 512;
    ASSERT_EQ(Read(offset, 512, sector), 512u);
    if (c == 6) {
      EXPECT_EQ(offset, 64512u);
      EXPECT_EQ(std::memcmp(sector, "PVRN-EMU", 8), 0);  // the StatusPage comes back
    }
  }
  for (int c = 0; c < 8; ++c) EXPECT_EQ(device.volumes()[c], volumes[c]) << c;
  ReadStatus();
  EXPECT_EQ(StatusU64(48), 8u);
  EXPECT_EQ(status[128 + 2 * 6], 6);
  EXPECT_EQ(status[128 + 2 * 6 + 1], 5);
  // Channel 5's command, then something else, then sector 126: no command.
  Volume(6, 9);
  Volume(5, 1);
  ReadPage();
  ReadStatus();
  EXPECT_EQ(device.volumes()[6], 9);
  // Another open file's channel 5 command does not count for this one.
  emu::OpenFile other;
  device.Read(&other, 40960 + (1 * 8 + 5) * 512, 512, sector, 0);
  ReadStatus();
  EXPECT_EQ(device.volumes()[6], 9);
}

TEST_F(DeviceFixture, ReadsOutsideTheRegionsAreZerosAndCommandNothing) {
  std::vector<std::uint8_t> buf(70000, 0xAA);
  struct Case {
    std::uint64_t offset;
    std::size_t size;
  };
  const Case cases[] = {
      {0, 512},          {10240 + 512, 512},  // inside the DataPage region, not at its start
      {26624, 512},      {40960 + 100, 512},  // between regions; an unaligned command
      {40960, 1024},     // two command sectors in one read
      {0, 70000},        // a scan across all regions
      {1089024 - 512, 512 * 2},
  };
  for (const Case& c : cases) {
    std::fill(buf.begin(), buf.end(), 0xAA);
    const std::size_t got = Read(c.offset, c.size, buf.data());
    EXPECT_EQ(got, c.size) << c.offset;
    for (std::size_t i = 0; i < got; ++i) ASSERT_EQ(buf[i], 0) << c.offset << "+" << i;
  }
  ReadStatus();
  EXPECT_EQ(StatusU64(24), 0u);  // no page served
  EXPECT_EQ(StatusU64(48), 0u);  // no command
}

TEST_F(DeviceFixture, EndOfDevice) {
  std::uint8_t buf[1024];
  EXPECT_EQ(Read(1089536, 512, buf), 0u);
  EXPECT_EQ(Read(1089536 - 512, 1024, buf), 512u);
  // The last command sector: volume 255 on channel 7.
  EXPECT_EQ(Read(1089024, 512, buf), 512u);
  EXPECT_EQ(device.volumes()[7], 255);
}

TEST_F(DeviceFixture, ShortDataPageReadTakesWholeRecordsOnly) {
  std::uint8_t buf[200];
  std::memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(Read(10240, 200, buf), 200u);  // three records, 8 bytes of zeros
  for (int r = 0; r < 3; ++r) EXPECT_EQ(buf[64 * r], r);
  for (int i = 192; i < 200; ++i) EXPECT_EQ(buf[i], 0);
  ReadPage();
  EXPECT_EQ(page[0], 3);  // the next page goes on with record 3
  EXPECT_EQ(page[2], lines[3][0]);
}

// Faults come due at the first DataPage read at or past their line time,
// one per read, in order; a page covers 32 blocks (1984 samples) per channel.
TEST(EmulatedDeviceFaults, EachFaultActsOnTheDataPageReadItComesDueAt) {
  std::vector<ts::Samples> lines = PatternLines(62 * 200);
  std::vector<emu::EventSpan> spans;
  const emu::Scenario s = Parse("* 0.124 fault eio\n* 0 fault short 200\n* 0.124 fault stall 40ms\n"
                                "* 0.3 fault gone\n0 0 silence 1s\n");
  const std::vector<emu::DeviceFault> faults = emu::ScenarioFaults(s);
  emu::EmulatedDevice device(0, &lines, &spans, false, &faults);
  emu::OpenFile file;
  std::vector<std::uint8_t> page(PAVRINO_DATA_PAGE_BYTES);
  emu::ReadFault fault;
  auto read = [&] { return device.Read(&file, 10240, PAVRINO_DATA_PAGE_BYTES, page.data(), 0, &fault); };

  EXPECT_EQ(read(), 200u);  // short: three whole records; the fourth, cut, is served again
  EXPECT_EQ(fault.error, 0);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(page[64 * r], r);
  EXPECT_EQ(read(), 16384u);  // records 3 to 258: line time 32 blocks, 1984 samples = 0.124 s
  EXPECT_EQ(page[0], 3);
  EXPECT_EQ(std::memcmp(&page[2], &lines[3][0], 62), 0);
  EXPECT_EQ(read(), 0u);  // eio
  EXPECT_EQ(fault.error, EIO);
  std::uint8_t status[512];
  EXPECT_EQ(device.Read(&file, 64512, 512, status, 0, &fault), 512u) << "faults hit DataPage reads only";
  EXPECT_EQ(fault.error, 0);
  EXPECT_EQ(read(), 16384u);  // stall, due at the same time: the page is whole, only late
  EXPECT_DOUBLE_EQ(fault.stallSeconds, 0.04);
  EXPECT_EQ(page[0], 3) << "the error lost nothing: record 259 is channel 3's block 32";
  EXPECT_EQ(std::memcmp(&page[2], &lines[3][32 * 62], 62), 0);
  EXPECT_EQ(read(), 16384u);  // 3968 samples: before the device goes
  EXPECT_EQ(fault.stallSeconds, 0.0);
  EXPECT_EQ(read(), 0u);  // 5952 samples, past 0.3 s: gone, and gone for good
  EXPECT_EQ(fault.error, ENODEV);
  EXPECT_TRUE(device.gone());
  EXPECT_EQ(device.Read(&file, 64512, 512, status, 0, &fault), 0u);
  EXPECT_EQ(fault.error, ENODEV);
}

TEST_F(DeviceFixture, ARepeatedScenarioPlaysAgainFromItsStartThenFallsSilent) {
  device.SetRepeats(2);
  std::vector<std::vector<std::uint8_t>> pages;
  for (int p = 0; p < 5; ++p) {
    ReadPage();
    pages.push_back(page);
  }
  EXPECT_EQ(pages[2], pages[0]);  // the lines hold two pages per channel
  EXPECT_EQ(pages[3], pages[1]);
  for (int r = 0; r < 256; ++r) {
    EXPECT_EQ(pages[4][64 * r], r % 8);
    for (int i = 2; i < 64; ++i) ASSERT_EQ(pages[4][64 * r + i], 128) << "record " << r;
  }
  ReadStatus();
  EXPECT_EQ(status[11] & 2, 2) << "over after both plays";
  EXPECT_EQ(StatusU64(40), 62u * 64) << "the length of one play";
}

TEST(EmulatedDeviceRealtime, PagesHoldOnlyTheBlocksThatCameDue) {
  std::vector<ts::Samples> lines = PatternLines(62 * 200);
  std::vector<emu::EventSpan> spans;
  emu::EmulatedDevice device(0, &lines, &spans, true);
  emu::OpenFile file;
  std::vector<std::uint8_t> page(PAVRINO_DATA_PAGE_BYTES);
  auto valid = [&] {
    int n = 0;
    for (int r = 0; r < 256; ++r) n += page[64 * r] < 8;
    return n;
  };
  const double block = 62 / 16000.0;
  device.Read(&file, 10240, PAVRINO_DATA_PAGE_BYTES, page.data(), 100.0);  // the clock starts here
  EXPECT_EQ(valid(), 0);
  device.Read(&file, 10240, PAVRINO_DATA_PAGE_BYTES, page.data(), 100.0 + 4.5 * block);
  EXPECT_EQ(valid(), 32);  // 4 blocks of 8 channels, first in the page
  for (int r = 0; r < 32; ++r) EXPECT_EQ(page[64 * r], r % 8);
  EXPECT_EQ(page[64 * 32], 0xFF);
  device.Read(&file, 10240, PAVRINO_DATA_PAGE_BYTES, page.data(), 100.0 + 4.9 * block);
  EXPECT_EQ(valid(), 0);  // nothing new came due
  device.Read(&file, 10240, PAVRINO_DATA_PAGE_BYTES, page.data(), 100.0 + 40.5 * block);
  EXPECT_EQ(valid(), 256);  // 36 more blocks, 288 records due: a full page now ...
  EXPECT_EQ(std::memcmp(&page[2], &lines[0][4 * 62], 62), 0);
  device.Read(&file, 10240, PAVRINO_DATA_PAGE_BYTES, page.data(), 100.0 + 40.5 * block);
  EXPECT_EQ(valid(), 32);  // ... and the rest next time, nothing lost
  EXPECT_EQ(std::memcmp(&page[2], &lines[0][36 * 62], 62), 0);
}

TEST(EmulatedDeviceStatus, LineStateShowsTheEventsSoundingNow) {
  // Pages end at samples 1983 and 3967 of every channel (32 blocks each); the
  // noise lasts to 3199, channel 2's tone to 4799, its ring starts at 16000.
  emu::Scenario s = Parse("2 0 tone 450Hz 20 0.3s\n2 1 ring 25Hz 1s on\n* 0 noise 40dB 0.2s\n");
  const auto lines = emu::RenderScenario(s);
  const auto spans = emu::ScenarioSpans(s);
  emu::EmulatedDevice device(0, &lines, &spans, false);
  emu::OpenFile file;
  std::vector<std::uint8_t> page(PAVRINO_DATA_PAGE_BYTES);
  std::uint8_t status[PAVRINO_STATUS_PAGE_BYTES];
  device.Read(&file, 10240, PAVRINO_DATA_PAGE_BYTES, page.data(), 0);
  device.Read(&file, 64512, PAVRINO_STATUS_PAGE_BYTES, status, 0);
  const std::uint8_t tone = emu::LineEventBit(emu::ScenarioEventKind::Tone), noise = emu::LineEventBit(emu::ScenarioEventKind::Noise);
  EXPECT_EQ(tone, 1 << 3);
  EXPECT_EQ(noise, 1 << 4);
  for (int c = 0; c < 8; ++c) EXPECT_EQ(status[64 + 8 * c], c == 2 ? tone | noise : noise) << c;
  device.Read(&file, 10240, PAVRINO_DATA_PAGE_BYTES, page.data(), 0);  // to sample 3967: past the noise, in the tone
  device.Read(&file, 64512, PAVRINO_STATUS_PAGE_BYTES, status, 0);
  for (int c = 0; c < 8; ++c) EXPECT_EQ(status[64 + 8 * c], c == 2 ? tone : 0) << c;
}
