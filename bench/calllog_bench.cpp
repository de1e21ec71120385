// pavrino-bench-calllog: what the call log costs. Calls per second written
// to a database on disk (Begin and End of each call, then a wait until the
// writer has committed them), the same with ten updates per call as an open
// call gets in its first ten seconds, and what Begin and End cost the
// calling thread (the poll's), which never waits for the disk.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "CallLog.h"

namespace {

using namespace pavrino;

// An answered incoming call with its caller ID, as the monitor logs it.
calllog::LoggedCall SampleCall(std::int64_t n) {
  calls::CallInput in;
  in.end = 16000 * 30;
  in.wallStartMs = 1798192800000 + n * 60000;
  for (int i = 0; i < 20; ++i) in.events.push_back({800 * i, {tools::EventKind::Ring, 0, 0, 17 + i, ""}});
  in.events.push_back({40000, {tools::EventKind::CallerId, 0, 0, 0, "|T12251030|R5550100|NCITY LIBRARY"}});
  calls::AddVoice(&in, 16000 * 8, in.end);
  calllog::LoggedCall c;
  c.device = 0;
  c.channel = static_cast<int>(n % 8);
  c.label = "Front desk";
  c.record = calls::ModelCall(in);
  c.events = in.events;
  return c;
}

struct TempLog {
  std::string dir, path;
  std::unique_ptr<calllog::CallLog> log;
  TempLog() {
    char templ[] = "/tmp/pavrino-bench-calllog-XXXXXX";
    dir = mkdtemp(templ);
    path = dir + "/calls.sqlite";
    std::string error;
    log = calllog::CallLog::Open(path, calllog::LogOptions{}, &error);
    if (!log) std::abort();
  }
  ~TempLog() {
    log.reset();
    std::system(("rm -rf '" + dir + "'").c_str());
  }
};

// Each iteration logs `batch` calls and waits until they are committed.
void LogCalls(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const int updates = static_cast<int>(state.range(1));
  TempLog t;
  std::int64_t n = 0;
  const calllog::LoggedCall sample = SampleCall(0);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      calllog::LoggedCall c = sample;
      c.record.wallStartMs += ++n * 60000;
      c.id = t.log->Begin(c);
      for (int u = 0; u < updates; ++u) {
        t.log->Update(c);
        if (updates > 1) t.log->Flush();  // an update a second: each one its own batch
      }
      t.log->End(c);
    }
    t.log->Flush();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(LogCalls)->ArgNames({"batch", "updates"})->Args({1, 0})->Args({100, 0})->Args({1000, 0})->Args({10, 10})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// The calling thread's cost of Begin and End: what a poll spends on the log.
void CallerCost(benchmark::State& state) {
  TempLog t;
  const calllog::LoggedCall sample = SampleCall(0);
  for (auto _ : state) {
    calllog::LoggedCall c = sample;
    c.id = t.log->Begin(c);
    t.log->End(std::move(c));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CallerCost)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
