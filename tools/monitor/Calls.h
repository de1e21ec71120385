// Calls on one line: the monitor groups a line's audio and events into calls
// and its ring counts into bursts. Times are line time, the samples the line
// has delivered (16000 per second), so the grouping does not depend on how
// fast the device is polled.
//
// A call starts at the first ring, caller-ID or DTMF event (any event), or at
// the first block of audio that is not silent after silence. It ends once the
// line has been silent, with no event, for the call gap. The call's end is
// the end of its last block that was not silent (its last event's time when
// it had none), so that its length is that of its sound. A block is
// silent when every sample lies within kSilenceDistance of the zero level 128:
// line noise of about 30 dB below full scale or less is silence.
//
// An event's time is the line time at the end of the poll that reported it:
// the report does not say which record an event came from. A digit's
// release is reported in the silence after it, so its time can lie past the
// call's end.
#ifndef PAVRINO_TOOLS_CALLS_H
#define PAVRINO_TOOLS_CALLS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ReportText.h"

namespace pavrino::monitor {

constexpr int kLineRate = 16000;        // samples per second
constexpr int kSilenceDistance = 4;     // |sample - 128| <= 4 is silence
// A ring burst ends when the count starts again, or once the line has run this
// long past the burst's last count (the ring detector reports a count for
// every level change, dozens a second while it rings).
constexpr std::int64_t kBurstGapSamples = kLineRate / 4;
// The ring detector's report caps its count here: a ring that lasts past
// 127 transitions goes on reporting 127, which is no new burst.
constexpr std::int64_t kRingCountCap = 127;

// A call keeps this many of its events (for its JSON file); a line that is
// never silent for the call gap stays in one call, and the monitor's memory
// must not grow with it. Later events are counted only.
constexpr std::size_t kKeptCallEvents = 10000;

bool IsSilent(const std::uint8_t* samples, std::size_t count);

using tools::TimedEvent;

struct RingBurst {
  std::int64_t firstCount = 0, lastCount = 0;
  std::int64_t start = 0, end = 0;  // line times of the first and the last count
};

struct Call {
  std::int64_t start = 0, end = 0;  // line times; end exclusive
  std::vector<TimedEvent> events;   // the call's first kKeptCallEvents events, in order
  std::int64_t eventCount = 0;      // all of them
  std::int64_t lastEventAt = -1;    // line time of the last event; -1: none
  std::vector<tools::CallerIdField> callerId;  // fields of the last caller-ID text with fields
  std::string callerIdError;        // the last caller-ID error text, if any
  std::string digits;
  int rings = 0;  // ring bursts
  int tones = 0;  // tone power reports
};

struct Note {
  enum Kind { CallStarted, BurstEnded, CallEnded } kind;
  RingBurst burst;  // BurstEnded
  Call call;        // CallEnded: the whole call; CallStarted: its start
};

class LineCalls {
 public:
  explicit LineCalls(std::int64_t gapSamples) : gap_(gapSamples) {}

  // The line's next block of audio.
  void Audio(const std::uint8_t* samples, std::size_t count, std::vector<Note>* notes);
  // An event of the line, reported now (at the present line time).
  void OnEvent(const tools::Event& e, std::vector<Note>* notes);
  // At the end of each poll: ends a ring burst or the call whose time is up.
  void Settle(std::vector<Note>* notes);
  // When monitoring stops: ends the open burst and call.
  void Finish(std::vector<Note>* notes);

  std::int64_t now() const { return now_; }
  bool inCall() const { return inCall_; }
  const Call& call() const { return call_; }
  bool burstOpen() const { return burstOpen_; }
  const RingBurst& burst() const { return burst_; }

 private:
  void Start(std::int64_t at, std::vector<Note>* notes);
  void EndBurst(std::vector<Note>* notes);
  void End(std::vector<Note>* notes);

  std::int64_t gap_;
  std::int64_t now_ = 0;
  std::int64_t lastActivity_ = 0;  // audio or event, for the gap
  std::int64_t lastAudio_ = 0;     // the end of the last block that was not silent
  bool hasAudio_ = false;
  bool inCall_ = false;
  Call call_;
  bool burstOpen_ = false;
  RingBurst burst_;
};

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_CALLS_H
