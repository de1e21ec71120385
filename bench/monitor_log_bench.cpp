// pavrino-bench-monitor-log: whether the call log holds up the poll. One
// device's pages, every line in a call with voice and a digit now and then,
// are handed to the monitor's line handling as the poll loop does, with the
// call log's output on a database in /tmp, without it, and with the
// database locked by another connection (the log's writer then waits out its
// busy timeout again and again). Per page: the mean time (the benchmark's)
// and the slowest page (counter max_page_us). The poll's share must be the
// same in all three: the log writes on its own thread.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CallLog.h"
#include "CallLogOutput.h"
#include "LineMonitor.h"
#include "pavrino/PavrinoDevice.h"

namespace {

using namespace pavrino;

// A page of eight lines of speech-like audio (two tones), each line's blocks
// in turn, as the device delivers them.
std::vector<std::uint8_t> VoicePage(int page) {
  std::vector<std::uint8_t> bytes(PAVRINO_DATA_PAGE_BYTES, 128);
  for (int r = 0; r < PAVRINO_PAGE_RECORDS; ++r) {
    std::uint8_t* rec = bytes.data() + r * PAVRINO_RECORD_BYTES;
    rec[0] = static_cast<std::uint8_t>(r % 8);
    rec[1] = 255;
    for (int k = 0; k < PAVRINO_BLOCK_SAMPLES; ++k) {
      const double t = ((page * 32 + r / 8) * PAVRINO_BLOCK_SAMPLES + k) / 16000.0;
      rec[2 + k] = static_cast<std::uint8_t>(128 + 30 * std::sin(2 * M_PI * 300 * t) + 20 * std::sin(2 * M_PI * 1100 * t));
    }
  }
  return bytes;
}

struct TempDb {
  std::string dir, path;
  TempDb() {
    char templ[] = "/tmp/pavrino-bench-monitor-log-XXXXXX";
    dir = mkdtemp(templ);
    path = dir + "/calls.sqlite";
  }
  ~TempDb() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

enum Mode { kNoLog = 0, kLog = 1, kLocked = 2 };

void PollWithCallLog(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  TempDb db;
  std::unique_ptr<calllog::CallLog> log;
  std::unique_ptr<monitor::CallLogOutput> output;
  sqlite3* locker = nullptr;
  monitor::LineMonitor lines({monitor::DeviceName{0, "/dev/bench"}}, 8.0);
  if (mode != kNoLog) {
    std::string error;
    calllog::LogOptions options;
    options.onMessage = [](const std::string&) {};  // the lock's messages are expected here
    log = calllog::CallLog::Open(db.path, std::move(options), &error);
    if (!log) {
      state.SkipWithError(error.c_str());
      return;
    }
    output = std::make_unique<monitor::CallLogOutput>(log.get(), config::Settings{}, "");
    lines.AddOutput(output.get());
  }
  if (mode == kLocked) {
    sqlite3_open(db.path.c_str(), &locker);
    sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  }
  std::vector<std::vector<std::uint8_t>> pages;
  for (int p = 0; p < 16; ++p) pages.push_back(VoicePage(p));
  const char* reports[] = {"", ".2257", "", ".74100000"};
  int page = 0;
  double slowest = 0;
  const auto t0 = std::chrono::system_clock::now();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The log's output writes each open call again once a second of real
    // time, as in a run: make bench runs each mode for 3 s.
    const monitor::Moment at{page * 0.124, t0 + std::chrono::milliseconds(124LL * page)};
    lines.Page(0, PAVRINO_PAGE_RECORDS, pages[static_cast<std::size_t>(page % 16)].data(), reports[page % 4], at);
    ++page;
    slowest = std::max(slowest, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["max_page_us"] = slowest;
  state.SetItemsProcessed(state.iterations());
  lines.Finish(monitor::Moment{page * 0.124, std::chrono::system_clock::now()});
  if (locker) {
    sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(locker);
  }
}
BENCHMARK(PollWithCallLog)->ArgName("mode")->Arg(kNoLog)->Arg(kLog)->Arg(kLocked)->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
