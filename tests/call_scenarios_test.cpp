// The emulator's call scenarios, one per kind of call, played through the
// poll's walk as the device would deliver them; the line's events and voice
// filled into the call model's input as the line monitor fills it (a page's
// blocks are voice when they are not silent and the poll reported nothing on
// the line), and the model's verdict compared with the kind the scenario
// plays.
#include <gtest/gtest.h>

#include "CallModel.h"
#include "EmulatedDevice.h"
#include "ReportText.h"
#include "Scenario.h"
#include "pavrino/PavrinoDevice.h"
#include "pavrino/PavrinoPoll.h"

namespace {

using namespace pavrino;
using calls::Direction;
using calls::Outcome;

// Channel 0's call in the scenario, from its first sound to its last.
calls::CallInput PlayChannel0(const std::string& file) {
  emulator::Scenario scenario;
  std::string error;
  EXPECT_TRUE(emulator::LoadScenario(file, &scenario, &error)) << error;
  const auto lines = emulator::RenderScenario(scenario);
  const auto spans = emulator::ScenarioSpans(scenario);
  emulator::EmulatedDevice device(0, &lines, &spans, false);
  emulator::OpenFile open;
  PavrinoResetDetectors();

  calls::CallInput in;
  bool started = false;
  std::int64_t now = 0;
  std::vector<std::uint8_t> page(PAVRINO_DATA_PAGE_BYTES);
  std::vector<char> report(PAVRINO_REPORT_BYTES);
  // The scenario and two seconds of silence after it.
  const std::size_t pages = emulator::ScenarioSamples(scenario) / calls::kPageSamples + 17;
  for (std::size_t p = 0; p < pages; ++p) {
    device.Read(&open, 10240, page.size(), page.data(), 0.0);
    const int records = PavrinoWalkPage(0, page.data(), PAVRINO_PAGE_RECORDS, report.data());
    std::vector<std::uint8_t> audio;
    for (int r = 0; r < records; ++r) {
      const std::uint8_t* record = page.data() + r * PAVRINO_RECORD_BYTES;
      if (record[0] == 0) audio.insert(audio.end(), record + 2, record + PAVRINO_RECORD_BYTES);
    }
    const std::int64_t begin = now;
    now += static_cast<std::int64_t>(audio.size());
    bool reported = false;
    for (const tools::Event& e : tools::ParseReport(report.data())) {
      if (e.channel != 0) continue;
      reported = true;
      if (!started) in.start = begin;
      started = true;
      in.events.push_back({now, e});
    }
    for (std::size_t b = 0; b < audio.size(); b += 62) {
      bool silent = true;
      for (std::size_t i = b; i < b + 62; ++i) silent = silent && std::abs(audio[i] - 128) <= calls::kSilenceDistance;
      if (silent) continue;
      if (!started) in.start = begin + static_cast<std::int64_t>(b);
      started = true;
      in.end = begin + static_cast<std::int64_t>(b) + 62;
    }
    calls::AddPageVoice(&in, begin, audio.data(), audio.size(), reported);
  }
  return in;
}

TEST(CallScenarios, EachKindOfCallIsTakenForWhatItIs) {
  struct Case {
    const char* file;
    Direction direction;
    Outcome outcome;
    std::string digits, number;
    double talkSeconds;  // about
  };
  const Case cases[] = {
      {"call-incoming-answered.scn", Direction::Incoming, Outcome::Answered, "", "5550100", 4.0},
      {"call-incoming-missed.scn", Direction::Incoming, Outcome::Missed, "", "5550199", 0},
      {"call-outgoing-answered.scn", Direction::Outgoing, Outcome::Answered, "5551234", "", 4.0},
      {"call-outgoing-unanswered.scn", Direction::Outgoing, Outcome::Unanswered, "911", "", 0},
      {"call-unknown.scn", Direction::Unknown, Outcome::Unknown, "", "", 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const calls::CallInput in = PlayChannel0(std::string(PAVRINO_SCENARIOS) + "/" + c.file);
    const calls::CallRecord r = calls::ModelCall(in);
    std::string spans;
    for (const calls::Span& s : in.voice) spans += " " + std::to_string(s.begin) + ".." + std::to_string(s.end);
    SCOPED_TRACE("voice:" + spans + "  events " + std::to_string(in.events.size()));
    EXPECT_EQ(r.direction, c.direction);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.digits, c.digits);
    EXPECT_EQ(r.number, c.number);
    EXPECT_NEAR(r.talkMs / 1000.0, c.talkSeconds, 0.3);
    if (c.direction == Direction::Incoming) {
      // From the first ring count to the last one before the answer.
      EXPECT_GT(r.ringMs, 3000);
    }
  }
}

}  // namespace
