#include "Calls.h"

#include <algorithm>
#include <cstdlib>

namespace pavrino::monitor {

using tools::EventKind;

bool IsSilent(const std::uint8_t* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (std::abs(static_cast<int>(samples[i]) - 128) > kSilenceDistance) return false;
  return true;
}

void LineCalls::Audio(const std::uint8_t* samples, std::size_t count, std::vector<Note>* notes) {
  const std::int64_t begin = now_;
  now_ += static_cast<std::int64_t>(count);
  if (IsSilent(samples, count)) return;
  if (!inCall_) Start(begin, notes);
  lastAudio_ = now_;
  hasAudio_ = true;
  lastActivity_ = now_;
}

void LineCalls::OnEvent(const tools::Event& e, std::vector<Note>* notes) {
  if (!inCall_) Start(now_, notes);
  lastActivity_ = std::max(lastActivity_, now_);
  if (call_.events.size() < kKeptCallEvents) call_.events.push_back({now_, e});
  ++call_.eventCount;
  call_.lastEventAt = now_;
  switch (e.kind) {
    case EventKind::Ring:
      if (burstOpen_ && e.value <= burst_.lastCount && !(e.value == kRingCountCap && burst_.lastCount == kRingCountCap))
        EndBurst(notes);
      if (!burstOpen_) {
        burstOpen_ = true;
        burst_ = RingBurst{e.value, e.value, now_, now_};
        ++call_.rings;
      }
      burst_.lastCount = e.value;
      burst_.end = now_;
      break;
    case EventKind::Tone: ++call_.tones; break;
    case EventKind::Dtmf:
      if (call_.digits.size() < kKeptCallEvents) call_.digits += e.digit;
      break;
    case EventKind::CallerId: {
      auto fields = tools::CallerIdFields(e.text);
      if (!fields.empty()) call_.callerId = std::move(fields);
      else if (!tools::CallerIdError(e.text).empty()) call_.callerIdError = e.text;
      break;
    }
    case EventKind::Unparsed: break;
  }
}

void LineCalls::Settle(std::vector<Note>* notes) {
  if (burstOpen_ && now_ - burst_.end >= kBurstGapSamples) EndBurst(notes);
  if (inCall_ && now_ - lastActivity_ >= gap_) End(notes);
}

void LineCalls::Finish(std::vector<Note>* notes) {
  if (inCall_) End(notes);
}

void LineCalls::Start(std::int64_t at, std::vector<Note>* notes) {
  inCall_ = true;
  call_ = Call{};
  call_.start = at;
  lastActivity_ = at;
  hasAudio_ = false;
  Note n{Note::CallStarted, {}, {}};
  n.call.start = at;
  notes->push_back(std::move(n));
}

void LineCalls::EndBurst(std::vector<Note>* notes) {
  burstOpen_ = false;
  notes->push_back(Note{Note::BurstEnded, burst_, {}});
}

void LineCalls::End(std::vector<Note>* notes) {
  if (burstOpen_) EndBurst(notes);
  inCall_ = false;
  call_.end = hasAudio_ ? lastAudio_ : lastActivity_;
  notes->push_back(Note{Note::CallEnded, {}, std::move(call_)});
  call_ = Call{};
}

}  // namespace pavrino::monitor
