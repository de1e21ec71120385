// What the monitor tells the call log, line by line: a call's start, its
// blocks of audio and its events as they come, the end of each page, its end.
// The feed fills each open call's CallInput (a page's blocks that are not
// silent are voice unless the poll reported an event on the line for that
// page), gives the line its label and the caller its phone-book entry from
// the settings, and hands the call to the log when it starts, about once a
// second while it goes on (Tick), and when it ends. Nothing here waits for
// the disk: the log writes on its own thread.
#ifndef PAVRINO_TOOLS_CALL_FEED_H
#define PAVRINO_TOOLS_CALL_FEED_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CallLog.h"
#include "Settings.h"

namespace pavrino::calllog {

// A call keeps its first so many events, as the monitor's calls do.
constexpr std::size_t kFeedKeptEvents = 10000;
// An open call is written again once this much wall time has passed.
constexpr std::int64_t kUpdateIntervalMs = 1000;

class CallFeed {
 public:
  // `settings` may be null (no labels, no phone book); both outlive the
  // feed. Without a log (null) the feed only models the calls, for what
  // CallEnded returns.
  CallFeed(CallLog* log, const config::Settings* settings) : log_(log), settings_(settings) {}

  void CallStarted(int device, int channel, const std::string& devicePath, std::int64_t lineStart,
                   std::int64_t wallStartMs);
  // The open call's recording (file name, no folder), from its next write on,
  // so that the log names it, and counts it against a disk limit, while the
  // call goes on.
  void RecordingStarted(int device, int channel, const std::string& recording);
  // One block of the call's audio, from line time `begin`.
  void Audio(int device, int channel, std::int64_t begin, std::size_t count, bool silent);
  void Event(int device, int channel, std::int64_t at, const tools::Event& e);
  // After each page of the line's device: the page's blocks become voice or not.
  void PageDone(int device, int channel);
  // The call's end (line time) and its recording's file name (no folder) and size.
  // Returns the call as it ended; nothing when no call was open there.
  std::optional<LoggedCall> CallEnded(int device, int channel, std::int64_t end, const std::string& recording,
                       std::int64_t recordingBytes);
  // Writes the open calls whose last write is kUpdateIntervalMs old.
  void Tick(std::int64_t wallNowMs);

  // The call as it stands on a line (for tests and the panel); null when none is open.
  const LoggedCall* OpenCall(int device, int channel);

 private:
  struct LineState {
    LoggedCall call;
    calls::CallInput input;
    std::vector<calls::Span> pageBlocks;  // this page's blocks that were not silent
    bool pageHadEvent = false;
    std::int64_t lastSound = -1;          // end of the last block that was not silent
    std::int64_t lastEvent = -1;
    std::int64_t lastWriteMs = 0;
  };
  void Snapshot(LineState* s);

  CallLog* log_;
  const config::Settings* settings_;
  std::map<int, LineState> open_;  // by line: device * 8 + channel
};

}  // namespace pavrino::calllog

#endif  // PAVRINO_TOOLS_CALL_FEED_H
