#include "CallModel.h"

#include <algorithm>

namespace pavrino::calls {

using tools::EventKind;

namespace {

bool IsIncomingSignal(EventKind k) { return k == EventKind::Ring || k == EventKind::CallerId; }
bool IsOutgoingSignal(EventKind k) { return k == EventKind::Dtmf || k == EventKind::Tone; }

// How much of a signal can sound before its report: the ring detector's
// first count comes after 17 transitions (0.34 s at 25 Hz, more at lower
// rates), a caller-ID message is reported at its end (seizure, marks and up
// to about 60 bytes), a digit at its release, a tone window at once.
std::int64_t LeadSamples(EventKind k) {
  switch (k) {
    case EventKind::Ring: return kLineRate;
    case EventKind::CallerId: return 2 * kLineRate;
    default: return kReportLagSamples;
  }
}

// A span that could be the part of a signal before its report, and lies at
// most kReportLagSamples before it (or around it), is that signal's sound.
// The events are in the order reported, so their times only grow.
bool IsSignalSound(const Span& s, const std::vector<TimedEvent>& events) {
  auto e = std::lower_bound(events.begin(), events.end(), s.begin,
                            [](const TimedEvent& t, std::int64_t at) { return t.at < at; });
  for (; e != events.end() && e->at <= s.end + kReportLagSamples; ++e)
    if (e->event.kind != EventKind::Unparsed && s.end - s.begin <= LeadSamples(e->event.kind)) return true;
  return false;
}

}  // namespace

void AddVoice(CallInput* input, std::int64_t begin, std::int64_t end) {
  if (end <= begin) return;
  if (!input->voice.empty() && input->voice.back().end == begin) {
    input->voice.back().end = end;
    return;
  }
  ++input->voiceSpans;
  if (input->voice.size() < kKeptVoiceSpans) input->voice.push_back({begin, end});
}

void AddPageVoice(CallInput* input, std::int64_t begin, const std::uint8_t* samples, std::size_t count,
                  bool reportedEvent) {
  if (reportedEvent) return;
  constexpr std::size_t kBlock = 62;
  for (std::size_t at = 0; at < count; at += kBlock) {
    const std::size_t n = count - at < kBlock ? count - at : kBlock;
    bool silent = true;
    for (std::size_t i = 0; i < n && silent; ++i) {
      const int d = static_cast<int>(samples[at + i]) - 128;
      silent = d >= -kSilenceDistance && d <= kSilenceDistance;
    }
    const std::int64_t from = begin + static_cast<std::int64_t>(at);
    if (!silent) AddVoice(input, from, from + static_cast<std::int64_t>(n));
  }
}

const char* DirectionName(Direction d) {
  switch (d) {
    case Direction::Incoming: return "incoming";
    case Direction::Outgoing: return "outgoing";
    case Direction::Unknown: break;
  }
  return "unknown";
}

const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::Answered: return "answered";
    case Outcome::Missed: return "missed";
    case Outcome::Unanswered: return "unanswered";
    case Outcome::Unknown: break;
  }
  return "unknown";
}

bool DirectionFromName(const std::string& name, Direction* d) {
  for (Direction each : {Direction::Unknown, Direction::Incoming, Direction::Outgoing})
    if (name == DirectionName(each)) return *d = each, true;
  return false;
}

bool OutcomeFromName(const std::string& name, Outcome* o) {
  for (Outcome each : {Outcome::Unknown, Outcome::Answered, Outcome::Missed, Outcome::Unanswered})
    if (name == OutcomeName(each)) return *o = each, true;
  return false;
}

std::string NumberOrAbsence(const std::string& data) {
  if (data == "P") return "private";
  if (data == "O") return "unavailable";
  return data;
}

CallRecord ModelCall(const CallInput& in) {
  CallRecord r;
  r.start = in.start;
  r.end = std::max(in.end, in.start);
  r.wallStartMs = in.wallStartMs;
  r.wallEndMs = in.wallStartMs + SamplesToMs(r.end - r.start);
  r.events = static_cast<std::int64_t>(in.events.size());

  // What the detectors reported: digits, ring bursts, tones, caller ID.
  const TimedEvent* firstIncoming = nullptr;
  const TimedEvent* firstOutgoing = nullptr;
  const TimedEvent* lastDigit = nullptr;
  const TimedEvent* firstTone = nullptr;
  std::int64_t lastCount = 0, lastCountAt = 0;
  for (const TimedEvent& te : in.events) {
    const tools::Event& e = te.event;
    if (IsIncomingSignal(e.kind) && !firstIncoming) firstIncoming = &te;
    if (IsOutgoingSignal(e.kind) && !firstOutgoing) firstOutgoing = &te;
    switch (e.kind) {
      case EventKind::Ring:
        if (r.rings == 0 || e.value <= lastCount || te.at - lastCountAt >= kBurstGapSamples) ++r.rings;
        lastCount = e.value;
        lastCountAt = te.at;
        break;
      case EventKind::Tone:
        ++r.tones;
        if (!firstTone) firstTone = &te;
        break;
      case EventKind::Dtmf:
        r.digits += e.digit;
        lastDigit = &te;
        break;
      case EventKind::CallerId: {
        const auto fields = tools::CallerIdFields(e.text);
        if (!fields.empty()) {
          r.callerIdText = e.text;
          r.date.clear();
          r.number.clear();
          r.name.clear();
          for (const tools::CallerIdField& f : fields) {
            if (f.tag == 'T') r.date = f.data;
            if (f.tag == 'R') r.number = NumberOrAbsence(f.data);
            if (f.tag == 'N') r.name = NumberOrAbsence(f.data);
          }
        } else if (!tools::CallerIdError(e.text).empty() && r.errors.size() < kKeptErrorTexts) {
          r.errors.push_back(e.text);
        }
        break;
      }
      case EventKind::Unparsed: break;
    }
  }

  // Voice heard: the spans that are no detector signal's sound.
  std::vector<Span> heard;
  for (const Span& s : in.voice)
    if (!IsSignalSound(s, in.events)) heard.push_back(s);

  // Direction: whichever came first. An event's sound may lie up to a page
  // before its time, so voice comes first only when it began before that.
  enum class First { Nothing, Incoming, Outgoing, Voice } first = First::Nothing;
  std::int64_t firstAt = 0;
  if (firstIncoming) first = First::Incoming, firstAt = firstIncoming->at;
  if (firstOutgoing && (first == First::Nothing || firstOutgoing->at < firstAt))
    first = First::Outgoing, firstAt = firstOutgoing->at;
  if (!heard.empty() && (first == First::Nothing || heard.front().begin < firstAt - kReportLagSamples))
    first = First::Voice;

  // The first heard span ending after `after`; its start, or `after` when it began earlier.
  auto voiceAfter = [&](std::int64_t after, std::int64_t* at) {
    for (const Span& s : heard)
      if (s.end > after) {
        *at = std::max(s.begin, after);
        return true;
      }
    return false;
  };

  std::int64_t answerAt = 0;
  switch (first) {
    case First::Incoming: {
      r.direction = Direction::Incoming;
      const bool answered = voiceAfter(firstIncoming->at, &answerAt);
      r.outcome = answered ? Outcome::Answered : Outcome::Missed;
      // Ringing: the first count to the last one before the answer.
      std::int64_t firstRing = -1, lastRing = -1;
      for (const TimedEvent& te : in.events) {
        if (te.event.kind != EventKind::Ring || (answered && te.at > answerAt)) continue;
        if (firstRing < 0) firstRing = te.at;
        lastRing = te.at;
      }
      if (firstRing >= 0) r.ringMs = SamplesToMs(lastRing - firstRing);
      break;
    }
    case First::Outgoing: {
      r.direction = Direction::Outgoing;
      // The far end: voice after the last digit, or after the dial tone began.
      const std::int64_t dialled = lastDigit ? lastDigit->at : firstTone->at;
      r.farEndHeard = voiceAfter(dialled, &answerAt);
      r.outcome = r.farEndHeard ? Outcome::Answered : Outcome::Unanswered;
      break;
    }
    case First::Voice:
      answerAt = heard.front().begin;  // talk from the first voice on
      break;
    case First::Nothing: break;
  }
  const bool talked = r.outcome == Outcome::Answered || first == First::Voice;
  if (talked) {
    answerAt = std::clamp(answerAt, r.start, r.end);
    if (r.outcome == Outcome::Answered) r.answerMs = SamplesToMs(answerAt - r.start);
    r.talkMs = SamplesToMs(r.end - answerAt);
  }
  return r;
}

}  // namespace pavrino::calls
