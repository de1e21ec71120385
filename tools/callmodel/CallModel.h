// What a finished call was: its direction, its outcome, its times and its
// caller, worked out from the call's timed events and the spans of line audio
// that were heard, with no I/O. The line monitor fills a CallInput while the
// call goes on; the call log stores the CallRecord. docs/calls.md gives the
// rules with worked examples.
//
// All times in the input are line times: samples the line has delivered, at
// 16000 a second. An event's time is the line time at the end of the poll that
// reported it, so it comes after its sound (up to kReportLagSamples).
#ifndef PAVRINO_TOOLS_CALL_MODEL_H
#define PAVRINO_TOOLS_CALL_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ReportText.h"

namespace pavrino::calls {

using tools::kLineRate;  // samples per second
using tools::TimedEvent;  // an event at the line time of the poll that reported it
// One page of a line's audio: 32 blocks of 62 samples (124 ms). An event is
// reported at the end of the poll whose page held its last record; a digit
// is reported at its release, which may lie in the page after its tone.
constexpr std::int64_t kPageSamples = 32 * 62;
// How long before its report a signal's sound can end: two pages.
constexpr std::int64_t kReportLagSamples = 2 * kPageSamples;
// A block is silent when every sample lies within this of the zero level 128.
constexpr int kSilenceDistance = 4;
// A ring burst ends when the count starts again or this long after its last count.
constexpr std::int64_t kBurstGapSamples = kLineRate / 4;
// The input keeps this many voice spans and caller-ID error texts; later ones
// are counted only, so that a line that never goes quiet cannot grow them.
constexpr std::size_t kKeptVoiceSpans = 256;
constexpr std::size_t kKeptErrorTexts = 16;

// Audio that was neither silence nor a detector's signal.
struct Span {
  std::int64_t begin;  // line time of its first sample
  std::int64_t end;    // line time after its last sample
};

// What the line monitor knows of a call, filled as it goes on.
struct CallInput {
  std::int64_t start = 0;             // line time of its first sound or event
  std::int64_t end = 0;               // line time after its last sound (its last event when it had none)
  std::int64_t wallStartMs = 0;       // its start in UTC, milliseconds since 1970
  std::vector<TimedEvent> events;     // its events in the order reported (times never decrease)
  // Voice: the blocks that were not silent in the pages for which the poll
  // reported no event on the line (AddPageVoice), in order; blocks that
  // follow on merged into one span. A span no longer than a signal's sound
  // before its report (ring 1 s, caller ID 2 s, digit and tone two pages)
  // that holds such an event or ends at most kReportLagSamples before one is
  // taken as that signal's sound: the ring detector counts only from the 17th
  // transition, the caller-ID decoder reports at the message's end and a digit
  // at its release.
  std::vector<Span> voice;            // the first kKeptVoiceSpans spans
  std::int64_t voiceSpans = 0;        // all of them
};

// Adds a block [begin, end) of voice to the input, merging it with the last
// span when it follows on directly.
void AddVoice(CallInput* input, std::int64_t begin, std::int64_t end);

// A page's audio of the line, `count` samples from line time `begin`: its
// blocks (62 samples) that are not silent are voice unless the poll of that
// page reported an event on the line (`reportedEvent`).
void AddPageVoice(CallInput* input, std::int64_t begin, const std::uint8_t* samples, std::size_t count,
                  bool reportedEvent);

enum class Direction { Unknown, Incoming, Outgoing };
// Answered: an incoming call answered, or an outgoing one whose far end was
// heard. Missed: an incoming call that rang and was not answered. Unanswered:
// an outgoing call whose far end was never heard. Unknown: neither direction.
enum class Outcome { Unknown, Answered, Missed, Unanswered };

const char* DirectionName(Direction d);  // "incoming", "outgoing", "unknown"
const char* OutcomeName(Outcome o);      // "answered", "missed", "unanswered", "unknown"
// The direction or outcome of one of those names; false for any other text.
bool DirectionFromName(const std::string& name, Direction* d);
bool OutcomeFromName(const std::string& name, Outcome* o);

// A caller-ID number or name field as a call keeps it: "private" for P,
// "unavailable" for O (the exchange withholds it or does not have it).
std::string NumberOrAbsence(const std::string& data);

struct CallRecord {
  Direction direction = Direction::Unknown;
  Outcome outcome = Outcome::Unknown;
  std::int64_t start = 0, end = 0;        // line times
  std::int64_t wallStartMs = 0;           // UTC, milliseconds since 1970
  std::int64_t wallEndMs = 0;             // wallStartMs plus the call's length
  std::int64_t ringMs = 0;                // first ring count to the last one before the answer
  std::int64_t answerMs = -1;             // start to answer (incoming) or to the far end (outgoing); -1 none
  std::int64_t talkMs = 0;                // answer (or far end) to the call's end
  bool farEndHeard = false;               // outgoing: voice after the dialling
  std::string digits;                     // DTMF digits in order
  int rings = 0;                          // ring bursts
  int tones = 0;                          // 450 Hz tone reports
  std::int64_t events = 0;                // events in the input
  // Caller ID: the fields of the last text that had fields. Number and name
  // read "private" for P and "unavailable" for O; bytes as the decoder gave them.
  std::string date;                       // MMDDhhmm as sent
  std::string number;
  std::string name;
  std::string callerIdText;               // that text as reported
  std::vector<std::string> errors;        // the decoder's error texts ("CID3"), the first kKeptErrorTexts
};

// The record of a call (finished or still going on) from what the monitor knows of it.
CallRecord ModelCall(const CallInput& input);

// Line samples as whole milliseconds, rounded down.
inline std::int64_t SamplesToMs(std::int64_t samples) { return samples * 1000 / kLineRate; }

}  // namespace pavrino::calls

#endif  // PAVRINO_TOOLS_CALL_MODEL_H
