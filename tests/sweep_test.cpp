// Seeded trials of the datasheet sweep with answers known beforehand: the
// 450 Hz band edges and the DTMF level floor from the detectors' documented
// scales, and second caller-ID messages from spandsp's transmitter decoding
// as they do on a fresh line. Each failure names its seed.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Peers.h"
#include "Sweep.h"

namespace {

namespace ds = pavrino::datasheet;
namespace ts = pavrino::testsupport;

constexpr std::uint32_t kSeed = 20261225;

// The tone detector's power for a steady sine of peak `amplitude` steps at
// `hz`: (1487 A / 2)^2 / 1550 at 450 Hz, times the window's response to an
// offset of hz - 450 over its 1487 samples (the Dirichlet kernel).
double TonePower(double hz, double amplitude) {
  const double pi = 3.14159265358979323846, n = 1487.0;
  const double x = pi * (hz - 450.0) / 16000.0;
  const double response = x == 0.0 ? 1.0 : std::sin(n * x) / (n * std::sin(x));
  return std::pow(n * amplitude / 2.0, 2) / 1550.0 * response * response;
}

// The upper band edge: where the power falls to the smallest reported, 100,000.
double UpperEdge(double amplitude) {
  double inside = 450.0, outside = 460.75;  // the response's first zero lies at 450 + 16000/1487
  for (int i = 0; i < 60; ++i) {
    const double mid = (inside + outside) / 2.0;
    (TonePower(mid, amplitude) >= 100000.0 ? inside : outside) = mid;
  }
  return inside;
}

TEST(Sweep, ToneBandEdgesFollowTheWindowResponse) {
  for (double amplitude : {20.0, 30.0, 50.0}) {
    const double edge = UpperEdge(amplitude);
    for (double side : {+1.0, -1.0}) {  // the response is symmetric about 450 Hz
      for (std::uint32_t trial = 0; trial < 4; ++trial) {
        const std::uint32_t seed = ds::TrialSeed(kSeed, static_cast<std::uint32_t>(amplitude), trial);
        SCOPED_TRACE("amplitude " + std::to_string(amplitude) + " steps, edge 450 " + (side > 0 ? "+ " : "- ") +
                     std::to_string(edge - 450.0) + " Hz, seed " + std::to_string(seed));
        ds::ToneCase in, out;
        in.amplitude = out.amplitude = amplitude;
        in.hz = 450.0 + side * (edge - 450.0 - 1.0);
        out.hz = 450.0 + side * (edge - 450.0 + 1.0);
        ds::ToneOutcome reported, missed;
        std::string error;
        ASSERT_TRUE(ds::ToneTrial(in, seed, &reported, &error)) << error;
        ASSERT_TRUE(ds::ToneTrial(out, seed, &missed, &error)) << error;
        EXPECT_GT(reported.windows, 10);
        EXPECT_EQ(reported.oursReported, reported.windows) << in.hz << " Hz";
        EXPECT_EQ(missed.oursReported, 0) << out.hz << " Hz";
      }
    }
  }
}

// After the reset both peaks must exceed 12000, 40 % of the threshold 30000.
// A tone of peak a steps over the window's 247 samples has the power
// (247 a / 2)^2 / 248, so the floor lies at a = 13.97 steps, -16.05 dBm0.
TEST(Sweep, DtmfLevelFloorAfterReset) {
  const double floorSteps = std::sqrt(12000.0 * 248.0) / (247.0 / 2.0);
  const double floorDbm0 = 20.0 * std::log10(floorSteps / ds::kZeroDbm0Steps);
  ASSERT_NEAR(floorDbm0, -16.05, 0.01);
  const struct {
    double dbm0;
    bool heard;
  } cases[] = {{floorDbm0 + 1.0, true}, {floorDbm0 + 3.0, true}, {floorDbm0 - 1.0, false}, {floorDbm0 - 3.0, false}};
  for (const auto& c : cases) {
    for (std::uint32_t trial = 0; trial < 16; ++trial) {
      const std::uint32_t seed = ds::TrialSeed(kSeed, 100 + static_cast<std::uint32_t>(c.heard), trial);
      SCOPED_TRACE(std::to_string(c.dbm0) + " dBm0 per tone, seed " + std::to_string(seed));
      ds::DtmfCase digit;
      digit.lowDbm0 = digit.highDbm0 = c.dbm0;
      ds::DtmfOutcome o;
      std::string error;
      ASSERT_TRUE(ds::DtmfTrial(digit, seed, &o, &error)) << error;
      EXPECT_EQ(o.oursCorrect, c.heard ? 1 : 0);
      EXPECT_EQ(o.oursWrong, 0);
      EXPECT_EQ(o.spandspCorrect, 1);  // far above spandsp's floor: the audio holds the digit
    }
  }
}

// The caller-ID texts reported from line time `from` (samples) on.
std::vector<std::string> CallerIdTexts(const ts::Signal& line, std::size_t from) {
  std::vector<std::string> texts;
  for (const pavrino::tools::TimedEvent& t : ds::RunPoll(ts::Quantize(line)))
    if (t.event.kind == pavrino::tools::EventKind::CallerId && t.at >= static_cast<std::int64_t>(from))
      texts.push_back(t.event.text);
  return texts;
}

// A quiet line (white noise of 0.5 steps RMS): 0.2 s, then each burst
// followed by 0.6 s. Each stretch has noise of its own seed, from `seeds`,
// so a burst and what follows it sound the same wherever they stand.
ts::Signal Line(const std::vector<ts::Signal>& bursts, const std::vector<std::uint32_t>& seeds) {
  std::vector<ts::Signal> stretches = {ts::Silence(ts::SamplesFor(0.2))};
  for (const ts::Signal& b : bursts) {
    stretches.push_back(b);
    stretches.push_back(ts::Silence(ts::SamplesFor(0.6)));
  }
  ts::Signal line;
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    ts::MixInto(stretches[i], ts::Noise(0.5, stretches[i].size(), seeds[i]), 0);
    ts::Append(line, stretches[i]);
  }
  return line;
}

// spandsp's CLASS transmitter at 1200 bit/s: the runs are not whole numbers
// of the demodulator's 13 samples per bit, so each message leaves a rounding
// carry; the message after it decodes as it does first on a line.
TEST(Sweep, SecondMessagesDecodeLikeTheFirst) {
  int decoded = 0;
  for (std::uint32_t trial = 0; trial < 24; ++trial) {
    const std::uint32_t seed = ds::TrialSeed(kSeed, 200, trial);
    SCOPED_TRACE("seed " + std::to_string(seed));
    ds::Random rnd(seed);
    const ds::Format format = trial % 2 ? ds::Format::Mdmf : ds::Format::Sdmf;
    const std::vector<std::uint8_t> earlier = ds::RandomMessage(format, rnd), message = ds::RandomMessage(format, rnd);
    ts::Signal burst, earlierBurst;
    std::string error;
    ASSERT_TRUE(ds::AdsiBurst(message, 50.0, &burst, &error)) << error;
    ASSERT_TRUE(ds::AdsiBurst(earlier, 50.0, &earlierBurst, &error)) << error;
    const std::uint32_t lead = seed + 1, gap = seed + 2, b = seed + 3, tail = seed + 4;
    const ts::Signal alone = Line({burst}, {gap, b, tail}), second = Line({earlierBurst, burst}, {lead, seed, gap, b, tail});
    // Reports from 50 ms into the second burst on are its own.
    const std::size_t secondStart = ts::SamplesFor(0.2 + 0.6 + 0.05) + earlierBurst.size();

    // spandsp's receiver takes every message from the same audio.
    ds::HeardMessages heard;
    ASSERT_TRUE(ds::SpandspMessages(ts::Quantize(second), &heard, &error)) << error;
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].second, std::vector<std::uint8_t>(message.begin(), message.end() - 1));

    const std::vector<std::string> first = CallerIdTexts(alone, 0), after = CallerIdTexts(second, secondStart);
    ASSERT_LE(first.size(), 1u);
    ASSERT_LE(after.size(), 1u);
    const std::string text = first.empty() ? "" : first[0];
    EXPECT_EQ(after.empty() ? "" : after[0], text) << "after " << ds::ExpectedText(earlier);
    decoded += text == ds::ExpectedText(message);
  }
  // Most decode at all (the others lose a bit to the drift of 1200 against
  // 1230.8 bit/s); those that do not, fail alike in both places.
  EXPECT_GE(decoded, 16);
}

}  // namespace
