// The call log output: every call the lines hear goes into the call log
// (tools/calllog), block by block and event by event through the log's feed.
// It runs on the poll thread and never waits for the disk: the log writes on
// a thread of its own, and so does the retention (Retention), which removes
// old calls and their recordings as the monitor runs.
#ifndef PAVRINO_TOOLS_MONITOR_CALL_LOG_OUTPUT_H
#define PAVRINO_TOOLS_MONITOR_CALL_LOG_OUTPUT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "CallFeed.h"
#include "CallLog.h"
#include "LineMonitor.h"
#include "Settings.h"

namespace pavrino::monitor {

class CallLogOutput : public Output {
 public:
  // `log` outlives the output; `recordDir` (empty: none) holds the recordings
  // whose sizes are logged.
  CallLogOutput(calllog::CallLog* log, config::Settings settings, std::string recordDir);

  void CallStarted(Line& line, const Moment& at) override;
  void Audio(Line& line, const std::uint8_t* samples, std::size_t count, bool silent) override;
  void Event(const DeviceName& device, const Line* line, const Moment& at, double lineSeconds,
             const tools::Event& e) override;
  void CallEnded(Line& line, const Moment& at, const Call& call) override;
  void LineSettled(const Line& line) override;
  void PageDone() override;  // the open calls' updates, once a second each

  // From any thread: the labels and the phone book to use from the next
  // page on (SIGHUP).
  void Replace(config::Settings settings);
  // Told of each call's end; null: none.
  void SetRetention(class Retention* retention) { retention_ = retention; }

 private:
  class Retention* retention_ = nullptr;
  config::Settings settings_;  // the poll thread's; the feed reads it
  calllog::CallFeed feed_;
  std::string recordDir_;
  std::mutex replaceMutex_;
  std::optional<config::Settings> replacement_;
};

// Retention: removes the calls that are over, oldest first, with their
// recordings, when older than `keepDays` or past `maxBytes` of call log and
// recordings together, with the prune of pavrino-calls. A call still open and
// its recording are never touched. Runs at start, kAfterCallMs after a call
// ended (the log has written its end by then) and at least every
// kIntervalSeconds, on a thread and a database connection of its own.
class Retention {
 public:
  static constexpr int kIntervalSeconds = 60;
  static constexpr int kAfterCallMs = 1000;
  Retention(std::string dbPath, std::string recordDir, std::optional<std::int64_t> keepDays,
            std::optional<std::int64_t> maxBytes);
  ~Retention();  // stops the thread
  // A call ended: a prune follows soon. Never waits for the disk.
  void CallEnded();

 private:
  void Run();
  void PruneOnce();

  std::string dbPath_, recordDir_;
  std::optional<std::int64_t> keepDays_, maxBytes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::optional<std::chrono::steady_clock::time_point> due_;  // the next prune after a call's end
  std::string lastProblem_;
  std::thread thread_;
};

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_MONITOR_CALL_LOG_OUTPUT_H
