#include "LineMonitor.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "pavrino/PavrinoDevice.h"

namespace pavrino::monitor {

using tools::EventKind;

std::string WallTime(std::chrono::system_clock::time_point t, bool compact) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, compact ? "%Y%m%dT%H%M%S" : "%Y-%m-%dT%H:%M:%S", &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms % 1000));
  return out;
}

LineMonitor::LineMonitor(std::vector<DeviceName> devices, double callGapSeconds) : devices_(std::move(devices)) {
  const std::int64_t gap = static_cast<std::int64_t>(std::llround(callGapSeconds * kLineRate));
  for (std::size_t d = 0; d < devices_.size(); ++d) {
    for (int c = 0; c < 8; ++c) {
      lines_.push_back(std::make_unique<Line>(gap));
      Line& l = *lines_.back();
      l.index = lines_.size() - 1;
      l.device = d;
      l.place.device = devices_[d].index;
      l.place.path = devices_[d].path;
      l.place.channel = c;
      std::memset(l.levels, 128, sizeof l.levels);
    }
  }
}

void LineMonitor::HandleNotes(Line& l, std::vector<Note>* notes, const Moment& at) {
  for (Note& n : *notes) {
    switch (n.kind) {
      case Note::CallStarted:
        l.place.wallStart = WallTime(at.utc, false);
        l.place.recording.clear();
        l.place.recordingIncomplete = false;
        l.place.recordingParts.clear();
        l.ringCount = 0;
        for (Output* o : outputs_) o->CallStarted(l, at);
        break;
      case Note::BurstEnded:
        for (Output* o : outputs_) o->BurstEnded(l, at, n.burst);
        break;
      case Note::CallEnded:
        for (Output* o : outputs_) o->CallEnded(l, at, n.call);
        l.place.recording.clear();
        l.place.recordingIncomplete = false;
        l.place.recordingParts.clear();
        break;
    }
  }
  notes->clear();
}

void LineMonitor::Page(std::size_t i, std::int32_t records, const std::uint8_t* page, const char* report,
                       const Moment& at) {
  const std::string text(report);
  for (Output* o : outputs_) o->Report(devices_[i], devices_.size(), text);
  std::int32_t walked = 0;
  for (int r = 0; r < PAVRINO_PAGE_RECORDS && walked < records; ++r) {
    const std::uint8_t* rec = page + r * PAVRINO_RECORD_BYTES;
    if (rec[0] >= 8) continue;
    ++walked;
    Line& l = *lines_[i * 8 + rec[0]];
    const std::uint8_t* samples = rec + 2;
    const bool silent = IsSilent(samples, PAVRINO_BLOCK_SAMPLES);
    l.calls.Audio(samples, PAVRINO_BLOCK_SAMPLES, &notes_);
    HandleNotes(l, &notes_, at);
    if (l.calls.inCall())
      for (Output* o : outputs_) o->Audio(l, samples, PAVRINO_BLOCK_SAMPLES, silent);
    for (int k = 0; k < PAVRINO_BLOCK_SAMPLES; ++k) {
      l.levels[l.levelAt] = samples[k];
      l.levelAt = (l.levelAt + 1) % kLevelSamples;
    }
    l.hadAudio = true;
  }
  for (const tools::Event& e : tools::ParseReport(text)) {
    const bool onLine = e.kind != EventKind::Unparsed && e.channel >= 0 && e.channel < 8;
    if (!onLine) {
      for (Output* o : outputs_) o->Event(devices_[i], nullptr, at, 0.0, e);
      continue;
    }
    Line& l = *lines_[i * 8 + static_cast<std::size_t>(e.channel)];
    l.calls.OnEvent(e, &notes_);
    HandleNotes(l, &notes_, at);
    l.lastEventAt = l.calls.now();
    l.lastEventWall = WallTime(at.utc, false);
    if (e.kind == EventKind::Ring) l.ringCount = e.value;
    const double lineSeconds = static_cast<double>(l.calls.now()) / kLineRate;
    for (Output* o : outputs_) o->Event(devices_[i], &l, at, lineSeconds, e);
  }
  for (std::size_t c = 0; c < 8; ++c) {
    Line& l = *lines_[i * 8 + c];
    l.calls.Settle(&notes_);
    HandleNotes(l, &notes_, at);
    for (Output* o : outputs_) o->LineSettled(l);
  }
  for (Output* o : outputs_) o->PageDone();
}

void LineMonitor::FinishDevice(std::size_t device, const Moment& at) {
  for (std::size_t c = 0; c < 8; ++c) {
    Line& l = *lines_[device * 8 + c];
    l.calls.Finish(&notes_);
    HandleNotes(l, &notes_, at);
    for (Output* o : outputs_) o->LineSettled(l);
  }
}

void LineMonitor::Finish(const Moment& at) {
  if (finished_) return;
  finished_ = true;
  for (auto& line : lines_) {
    line->calls.Finish(&notes_);
    HandleNotes(*line, &notes_, at);
    for (Output* o : outputs_) o->LineSettled(*line);
  }
}

}  // namespace pavrino::monitor
