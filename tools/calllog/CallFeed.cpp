#include "CallFeed.h"

#include <algorithm>

namespace pavrino::calllog {

void CallFeed::CallStarted(int device, int channel, const std::string& devicePath, std::int64_t lineStart,
                           std::int64_t wallStartMs) {
  LineState& s = open_[device * 8 + channel];
  s = LineState{};
  s.call.device = device;
  s.call.channel = channel;
  s.call.devicePath = devicePath;
  s.input.start = lineStart;
  s.input.end = lineStart;
  s.input.wallStartMs = wallStartMs;
  s.lastWriteMs = wallStartMs;
  Snapshot(&s);
  if (log_) s.call.id = log_->Begin(s.call);
}

void CallFeed::RecordingStarted(int device, int channel, const std::string& recording) {
  auto it = open_.find(device * 8 + channel);
  if (it != open_.end()) it->second.call.recording = recording;
}

void CallFeed::Audio(int device, int channel, std::int64_t begin, std::size_t count, bool silent) {
  auto it = open_.find(device * 8 + channel);
  if (it == open_.end() || silent) return;
  const std::int64_t end = begin + static_cast<std::int64_t>(count);
  it->second.pageBlocks.push_back({begin, end});
  it->second.lastSound = std::max(it->second.lastSound, end);
}

void CallFeed::Event(int device, int channel, std::int64_t at, const tools::Event& e) {
  auto it = open_.find(device * 8 + channel);
  if (it == open_.end()) return;
  LineState& s = it->second;
  s.pageHadEvent = true;
  s.lastEvent = std::max(s.lastEvent, at);
  if (s.input.events.size() < kFeedKeptEvents) s.input.events.push_back({at, e});
}

void CallFeed::PageDone(int device, int channel) {
  auto it = open_.find(device * 8 + channel);
  if (it == open_.end()) return;
  LineState& s = it->second;
  if (!s.pageHadEvent)
    for (const calls::Span& b : s.pageBlocks) calls::AddVoice(&s.input, b.begin, b.end);
  s.pageBlocks.clear();
  s.pageHadEvent = false;
}

std::optional<LoggedCall> CallFeed::CallEnded(int device, int channel, std::int64_t end, const std::string& recording,
                               std::int64_t recordingBytes) {
  auto it = open_.find(device * 8 + channel);
  if (it == open_.end()) return std::nullopt;
  PageDone(device, channel);
  LineState& s = it->second;
  s.input.end = end;
  s.call.recording = recording;
  s.call.recordingBytes = recordingBytes;
  Snapshot(&s);
  if (log_) log_->End(s.call);
  std::optional<LoggedCall> ended = std::move(s.call);
  open_.erase(it);
  return ended;
}

void CallFeed::Tick(std::int64_t wallNowMs) {
  for (auto& [line, s] : open_) {
    if (wallNowMs - s.lastWriteMs < kUpdateIntervalMs) continue;
    s.lastWriteMs = wallNowMs;
    // So far: up to its last sound (its last event when it had none).
    s.input.end = std::max(s.input.start, s.lastSound >= 0 ? s.lastSound : s.lastEvent);
    Snapshot(&s);
    if (log_) log_->Update(s.call);
  }
}

const LoggedCall* CallFeed::OpenCall(int device, int channel) {
  auto it = open_.find(device * 8 + channel);
  return it == open_.end() ? nullptr : &it->second.call;
}

void CallFeed::Snapshot(LineState* s) {
  s->call.record = calls::ModelCall(s->input);
  s->call.events = s->input.events;
  s->call.label.clear();
  s->call.bookName.clear();
  s->call.bookFlags.clear();
  if (!settings_) return;
  const auto label = settings_->labels.find(s->call.device * 8 + s->call.channel);
  if (label != settings_->labels.end()) s->call.label = label->second;
  if (const config::PhoneBookEntry* entry = config::LookUpNumber(*settings_, s->call.record.number)) {
    s->call.bookName = entry->name;
    for (const std::string& f : entry->flags) s->call.bookFlags += (s->call.bookFlags.empty() ? "" : ",") + f;
  }
}

}  // namespace pavrino::calllog
