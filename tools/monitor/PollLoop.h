// The poll loop: one poll per device each round, each round followed by a
// wait of --interval when no device had a full page. The pages are read by
// each device's own reader (DeviceReader.h), outside any lock; a round waits
// for a read at most kSlowReadMs, so a device that stalls holds up only
// itself, and its page is taken in the round in which it arrives. Each page
// is walked and handled under the lock the stop path shares, and its text is
// written to standard output only after that lock is released, so that a
// reader of standard output that does not read never holds up a stop.
//
// A failed read is tried again in the next round; a device whose reads fail
// three times in a row is lost: it is named, its calls are ended and the
// other devices go on. The loop ends when every device is lost.
#ifndef PAVRINO_TOOLS_MONITOR_POLL_LOOP_H
#define PAVRINO_TOOLS_MONITOR_POLL_LOOP_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceReader.h"
#include "LineMonitor.h"

namespace pavrino::monitor {

// Standard output, written with write(2): a stop can give up on it without
// waiting for a blocked writer.
class StdoutWriter {
 public:
  explicit StdoutWriter(int fd = 1) : fd_(fd) {}
  // Writes all of `text`, waiting as long as it takes.
  void Write(const std::string& text);
  // Writes `text` if it can be done within `limit`; false when it gave up
  // (another write is blocked, or the reader takes nothing).
  bool WriteWithin(const std::string& text, std::chrono::milliseconds limit);
  bool writing() const { return writing_; }

 private:
  int fd_;
  std::timed_mutex mutex_;
  std::atomic<bool> writing_{false};
  bool broken_ = false;  // the reader has gone (EPIPE): nothing more is written
};

struct PollSettings {
  long long polls = -1;     // rounds; -1: until stopped
  long long intervalMs = 2;
};

class PollLoop {
 public:
  // `readers` (one per device, opened) read the pages of `devices`.
  PollLoop(PollSettings settings, std::vector<std::int32_t> devices, std::vector<DeviceReader*> readers,
           LineMonitor* monitor, std::string* text, StdoutWriter* out);

  // The loop, on the poll thread; returns when the rounds are done, when it
  // was stopped or when every device is lost, after ending the calls and
  // closing the devices.
  void Run();
  // From any thread: ends a wait at once, and the loop after the read in
  // progress.
  void Stop();
  // When Run has not returned in time after Stop (a write to standard output
  // that does not return): ends the calls without the poll thread and writes
  // their text if standard output takes it within `limit`; nothing is
  // closed. Says on standard error what it stopped without.
  void Abandon(std::chrono::milliseconds limit);

  int status();                      // 0, or 1 when a device was lost
  double Wall() const;               // seconds since start
  long long lastRecordsMs(std::size_t device) const { return lastRecordsMs_[device]; }

 private:
  Moment Now() const;
  // Waits for the reads asked for, each at most kSlowReadMs from its start
  // (or `grace` from now), and says which device is slow once.
  void AwaitReads(std::chrono::milliseconds grace);
  // Walks and handles device i's page if its read has ended; false when the
  // stop path has ended the calls without it.
  bool TakePage(std::size_t device, std::vector<char>* report, bool* fullPage);
  void Flush();  // writes the gathered text; the lock is not held

  PollSettings settings_;
  std::vector<std::int32_t> devices_;
  std::vector<DeviceReader*> readers_;
  std::vector<int> failures_;  // failed reads in a row
  std::vector<bool> slow_;     // named as not answering its read in progress
  LineMonitor* monitor_;
  std::string* text_;  // what the outputs gathered, under mutex_
  StdoutWriter* out_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();

  std::mutex mutex_;  // the lines, the text, the status, the devices' closing
  int status_ = 0;
  std::vector<bool> lost_;

  std::mutex stopMutex_;
  std::condition_variable stopSignal_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<std::atomic<long long>[]> lastRecordsMs_;
};

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_MONITOR_POLL_LOOP_H
