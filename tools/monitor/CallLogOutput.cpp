#include "CallLogOutput.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "CallQuery.h"

namespace pavrino::monitor {
namespace {

std::int64_t UtcMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t FileBytes(const std::string& dir, const std::string& name) {
  struct stat st {};
  if (dir.empty() || name.empty() || ::stat((dir + "/" + name).c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

CallLogOutput::CallLogOutput(calllog::CallLog* log, config::Settings settings, std::string recordDir)
    : settings_(std::move(settings)), feed_(log, &settings_), recordDir_(std::move(recordDir)) {}

void CallLogOutput::CallStarted(Line& line, const Moment& at) {
  const int device = line.place.device, channel = line.place.channel;
  feed_.CallStarted(device, channel, line.place.path, line.calls.call().start, UtcMs(at.utc));
  if (!line.place.recording.empty()) feed_.RecordingStarted(device, channel, line.place.recording);
}

void CallLogOutput::Audio(Line& line, const std::uint8_t*, std::size_t count, bool silent) {
  // The line's time has already moved past this block.
  const std::int64_t begin = line.calls.now() - static_cast<std::int64_t>(count);
  feed_.Audio(line.place.device, line.place.channel, begin, count, silent);
}

void CallLogOutput::Event(const DeviceName&, const Line* line, const Moment&, double, const tools::Event& e) {
  if (!line || !line->calls.inCall()) return;
  feed_.Event(line->place.device, line->place.channel, line->calls.now(), e);
}

void CallLogOutput::CallEnded(Line& line, const Moment&, const Call& call) {
  // The recording output comes first: its files are complete and named.
  std::int64_t bytes = FileBytes(recordDir_, line.place.recording);
  for (const std::string& part : line.place.recordingParts) bytes += FileBytes(recordDir_, part);
  feed_.CallEnded(line.place.device, line.place.channel, call.end, line.place.recording, bytes);
  if (retention_) retention_->CallEnded();
}

void CallLogOutput::LineSettled(const Line& line) { feed_.PageDone(line.place.device, line.place.channel); }

void CallLogOutput::PageDone() {
  {
    std::lock_guard<std::mutex> lock(replaceMutex_);
    if (replacement_) {
      settings_ = std::move(*replacement_);
      replacement_.reset();
    }
  }
  feed_.Tick(UtcMs(std::chrono::system_clock::now()));
}

void CallLogOutput::Replace(config::Settings settings) {
  std::lock_guard<std::mutex> lock(replaceMutex_);
  replacement_ = std::move(settings);
}

Retention::Retention(std::string dbPath, std::string recordDir, std::optional<std::int64_t> keepDays,
                     std::optional<std::int64_t> maxBytes)
    : dbPath_(std::move(dbPath)), recordDir_(std::move(recordDir)), keepDays_(keepDays), maxBytes_(maxBytes),
      thread_([this] { Run(); }) {}

Retention::~Retention() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Retention::CallEnded() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (due_) return;
    due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAfterCallMs);
  }
  wake_.notify_all();
}

void Retention::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    due_.reset();
    lock.unlock();
    PruneOnce();
    lock.lock();
    const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(kIntervalSeconds);
    // Until the interval is over, or a call's end is due sooner.
    while (!stop_ && std::chrono::steady_clock::now() < std::min(next, due_.value_or(next)))
      wake_.wait_until(lock, std::min(next, due_.value_or(next)));
  }
}

void Retention::PruneOnce() {
  std::string error;
  auto db = calllog::Database::Open(dbPath_, calllog::Database::Mode::ReadWrite, 2000, &error);
  calllog::PruneResult result;
  if (db) {
    calllog::PruneRequest request;
    if (keepDays_) request.olderThanMs = *keepDays_ * 86400000LL;
    request.maxBytes = maxBytes_;
    request.recordingsDir = recordDir_;
    request.nowMs = UtcMs(std::chrono::system_clock::now());
    if (!calllog::PruneCalls(db->handle(), request, &result, &error)) error = dbPath_ + ": " + error;
  }
  // A trouble is named once, until it is gone.
  if (error != lastProblem_ && !error.empty())
    std::fprintf(stderr, "pavrino-monitor: retention: cannot prune the call log %s; nothing was removed\n",
                 error.c_str());
  lastProblem_ = error;
  if (result.calls > 0)
    std::fprintf(stderr, "pavrino-monitor: retention: removed %lld calls and %s\n",
                 static_cast<long long>(result.calls), calllog::PrunedRecordings(result).c_str());
  for (const std::string& p : result.problems) std::fprintf(stderr, "pavrino-monitor: retention: %s\n", p.c_str());
}

}  // namespace pavrino::monitor
