// The emulator's call scenarios, one per kind of call, played through the
// poll's walk as the device would deliver them and handed to the call log's
// feed block by block and event by event, as the monitor hands them over;
// the call the log holds (read back by the sqlite3 program) compared with the
// kind the scenario plays, and a process killed mid-call.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "FileText.h"
#include "CallFeed.h"
#include "CallModel.h"
#include "EmulatedDevice.h"
#include "ReportText.h"
#include "Scenario.h"
#include "pavrino/PavrinoDevice.h"
#include "pavrino/PavrinoPoll.h"

namespace {

using namespace pavrino;

using pavrino::testfiles::Slurp;

// Plays channel 0 of the scenario into the feed as the monitor would: the
// call starts at the line's first sound or event and ends at its last sound;
// wall time keeps pace with line time. With `killAtPage`, `kill` is called
// after that page.
void PlayChannel0(const std::string& file, calllog::CallFeed* feed, std::size_t killAtPage = 0,
                  const std::function<void()>& kill = {}) {
  emulator::Scenario scenario;
  std::string error;
  ASSERT_TRUE(emulator::LoadScenario(file, &scenario, &error)) << error;
  const auto lines = emulator::RenderScenario(scenario);
  const auto spans = emulator::ScenarioSpans(scenario);
  emulator::EmulatedDevice device(0, &lines, &spans, false);
  emulator::OpenFile open;
  PavrinoResetDetectors();

  constexpr std::int64_t kWallStart = 1798192800000;  // 2026-12-25T10:00:00Z
  bool started = false;
  std::int64_t now = 0, lastSound = 0;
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
    std::vector<tools::Event> events;
    for (const tools::Event& e : tools::ParseReport(report.data()))
      if (e.channel == 0) events.push_back(e);
    const std::int64_t begin = now;
    now += static_cast<std::int64_t>(audio.size());
    for (std::size_t b = 0; b < audio.size(); b += 62) {
      bool silent = true;
      for (std::size_t i = b; i < b + 62; ++i) silent = silent && std::abs(audio[i] - 128) <= calls::kSilenceDistance;
      const std::int64_t at = begin + static_cast<std::int64_t>(b);
      if (!started && !silent) {
        feed->CallStarted(0, 0, "/dev/emu0", at, kWallStart + at / 16);
        started = true;
      }
      if (!silent) lastSound = at + 62;
      feed->Audio(0, 0, at, 62, silent);
    }
    for (const tools::Event& e : events) {
      if (!started) feed->CallStarted(0, 0, "/dev/emu0", now, kWallStart + now / 16);
      started = true;
      feed->Event(0, 0, now, e);
    }
    feed->PageDone(0, 0);
    feed->Tick(kWallStart + now / 16);
    if (killAtPage && p == killAtPage) kill();
  }
  if (started) feed->CallEnded(0, 0, lastSound, "", 0);
}

class CallScenarios : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/pavrino-callscn-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    db_ = dir_ + "/calls.sqlite";
    settings_.labels[0] = "Front desk";
    settings_.phoneBook["5550100"] = {"City Library", {"vip"}};
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Sqlite(const std::string& sql) {
    const std::string out = dir_ + "/q.out";
    EXPECT_EQ(std::system(("sqlite3 -batch '" + db_ + "' \"" + sql + "\" >'" + out + "' 2>&1").c_str()), 0);
    return Slurp(out);
  }

  std::string dir_, db_;
  config::Settings settings_;
};

// The model's verdict on each kind of call, as the log holds it.
TEST_F(CallScenarios, EachKindOfCallIsLoggedForWhatItIs) {
  struct Case {
    const char* file;
    std::string row;  // direction|outcome|digits|number|label|book_name|book_flags|status
    double talkSeconds;  // about
  };
  const Case cases[] = {
      {"call-incoming-answered.scn", "incoming|answered||5550100|Front desk|City Library|vip|ended", 4.0},
      {"call-incoming-missed.scn", "incoming|missed||5550199|Front desk|||ended", 0},
      {"call-outgoing-answered.scn", "outgoing|answered|5551234||Front desk|||ended", 4.0},
      {"call-outgoing-unanswered.scn", "outgoing|unanswered|911||Front desk|||ended", 0},
      {"call-unknown.scn", "unknown|unknown|||Front desk|||ended", 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::remove(db_.c_str());
    {
      std::string error;
      auto log = calllog::CallLog::Open(db_, calllog::LogOptions{}, &error);
      ASSERT_TRUE(log) << error;
      calllog::CallFeed feed(log.get(), &settings_);
      PlayChannel0(std::string(PAVRINO_SCENARIOS) + "/" + c.file, &feed);
    }
    EXPECT_EQ(Sqlite("SELECT direction, outcome, digits, number, label, book_name, book_flags, status FROM calls"),
              c.row + "\n");
    const double talk = std::stod(Sqlite("SELECT talk_ms FROM calls")) / 1000;
    EXPECT_NEAR(talk, c.talkSeconds, 0.3);
    if (c.row.rfind("incoming", 0) == 0) {
      // From the first ring count to the last one before the answer.
      EXPECT_GT(std::stoi(Sqlite("SELECT ring_ms FROM calls")), 3000);
    }
  }
}

// Killed in the middle of the answered call's talk (line time 6.9 s), the
// log holds the call as of its last update, at most a second before.
TEST_F(CallScenarios, AMonitorKilledMidCallLosesAtMostTheLastSecond) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    auto log = calllog::CallLog::Open(db_, calllog::LogOptions{}, &error);
    if (!log) _exit(3);
    calllog::CallFeed feed(log.get(), &settings_);
    // Once the writer has had its turn with what was handed over.
    PlayChannel0(std::string(PAVRINO_SCENARIOS) + "/call-incoming-answered.scn", &feed, 55, [&] {
      log->Flush();
      raise(SIGKILL);
    });
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(Sqlite("SELECT status, direction, outcome, number FROM calls"), "open|incoming|answered|5550100\n");
  // Page 55 ends at 6.944 s of line time; the call started with the block
  // that holds 0.3 s (from 0.298 s on).
  const double length = std::stod(Sqlite("SELECT (end_utc - start_utc) / 1000.0 FROM calls"));
  EXPECT_GT(length, 6.944 - 0.298 - 1.0);
  EXPECT_LE(length, 6.944 - 0.298);
  std::string error;
  auto log = calllog::CallLog::Open(db_, calllog::LogOptions{}, &error);
  ASSERT_TRUE(log) << error;
  EXPECT_EQ(log->interruptedAtOpen(), 1);
  EXPECT_EQ(Sqlite("SELECT status FROM calls"), "interrupted\n");
}

}  // namespace
