#include "Outputs.h"

#include <cmath>
#include <cstdio>

#include "EventFormat.h"
#include "Panel.h"

namespace pavrino::monitor {
namespace {

using tools::EventKind;
using tools::JsonString;

double LineSeconds(std::int64_t samples) { return static_cast<double>(samples) / kLineRate; }

}  // namespace

void TextOutput::Report(const DeviceName& device, std::size_t devices, const std::string& report) {
  if (format_ != Format::Raw || report.empty()) return;
  if (devices > 1) *out_ += "dev" + std::to_string(device.index) + " ";
  *out_ += report + "\n";
}

void TextOutput::Event(const DeviceName& device, const Line*, const Moment& at, double lineSeconds,
                       const tools::Event& e) {
  if (format_ == Format::Json)
    *out_ += FormatJson(at.wall, lineSeconds, device.index, device.path, e) + "\n";
  else if (format_ == Format::Human && e.kind != EventKind::Ring)
    *out_ += FormatHuman(at.wall, lineSeconds, device.index, e) + "\n";
}

void TextOutput::BurstEnded(const Line& line, const Moment& at, const RingBurst& burst) {
  if (format_ != Format::Human) return;
  *out_ += Formatted("%7.3fs", at.wall) + "  line " + Formatted("%7.3fs", LineSeconds(burst.start)) + "  " +
           DescribeBurst(line.place.device, line.place.channel, burst) + "\n";
}

void TextOutput::CallEnded(Line& line, const Moment& at, const Call& call) {
  if (format_ == Format::Human)
    *out_ += Formatted("%7.3fs", at.wall) + "  line " + Formatted("%7.3fs", LineSeconds(call.start)) + "  " +
             DescribeCall(line.place, call) + "\n";
  else if (format_ == Format::Json)
    *out_ += CallJson(at.wall, line.place, call) + "\n";
}

std::string LineStateOf(const Line& l) {
  if (!l.calls.inCall()) return "idle";
  const std::int64_t since = l.calls.now() - l.lastEventAt;
  if (l.lastEventAt < 0 || since > 3 * kLineRate || l.calls.call().events.empty()) return "call";
  switch (l.calls.call().events.back().event.kind) {
    case EventKind::Ring: return "ringing";
    case EventKind::Tone: return "tone";
    case EventKind::Dtmf: return "dtmf";
    case EventKind::CallerId: return "callerid";
    case EventKind::Unparsed: break;
  }
  return "call";
}

std::string LineJson(const Line& l) {
  const Call& c = l.calls.call();
  std::string number, name, date;
  for (const auto& f : c.callerId) {
    if (f.tag == 'R') number = f.data;
    if (f.tag == 'N') name = f.data;
    if (f.tag == 'T') date = f.data;
  }
  const bool in = l.calls.inCall();
  std::string o = "{\"line\":" + std::to_string(l.index) + ",\"device\":" + std::to_string(l.place.device) +
                  ",\"path\":" + JsonText(l.place.path) + ",\"channel\":" + std::to_string(l.place.channel) +
                  ",\"state\":\"" + LineStateOf(l) + "\",\"in_call\":" + (in ? "true" : "false");
  if (in) {
    o += ",\"call_start\":" + Formatted("%.3f", LineSeconds(c.start)) + ",\"fields\":" + FieldsJson(c.callerId) +
         ",\"number\":" + JsonString(number) + ",\"name\":" + JsonString(name) + ",\"date\":" + JsonString(date) +
         ",\"digits\":" + JsonString(c.digits) + ",\"rings\":" + std::to_string(c.rings) +
         ",\"ring_count\":" + std::to_string(l.ringCount);
    if (!c.callerIdError.empty()) o += ",\"callerid_error\":" + JsonString(tools::CallerIdError(c.callerIdError));
  }
  if (l.lastEventAt >= 0)
    o += ",\"last_event\":" + Formatted("%.3f", LineSeconds(l.lastEventAt)) +
         ",\"last_event_wall\":" + JsonString(l.lastEventWall);
  return o + "}";  // no running line time: a line is sent again only when it changed
}

void PanelOutput::Setup(bool recording, double callGap) {
  std::string setup = "{\"devices\":[";
  const auto& devices = monitor_->devices();
  for (std::size_t i = 0; i < devices.size(); ++i)
    setup += std::string(i ? "," : "") + "{\"device\":" + std::to_string(devices[i].index) +
             ",\"path\":" + JsonText(devices[i].path) + "}";
  setup += "],\"recording\":" + std::string(recording ? "true" : "false") + ",\"call_gap\":" + Formatted("%.3f", callGap) +
           "}";
  panel_->SetSetup(setup);
  for (std::size_t index = 0; index < monitor_->lineCount(); ++index) LineSettled(monitor_->line(index));
}

void PanelOutput::Event(const DeviceName& device, const Line* line, const Moment& at, double lineSeconds,
                        const tools::Event& e) {
  if (!line) return;
  std::string json = FormatJson(at.wall, lineSeconds, device.index, device.path, e);
  json.insert(json.size() - 1, ",\"line\":" + std::to_string(line->index));
  panel_->Event(json);
}

void PanelOutput::CallEnded(Line& line, const Moment& at, const Call& call) {
  panel_->Call(CallJson(at.wall, line.place, call), line.place.recording, line.place.recordingParts);
}

void PanelOutput::LineSettled(const Line& line) { panel_->Line(static_cast<int>(line.index), LineJson(line)); }

void PanelOutput::PageDone() {
  const auto now = std::chrono::steady_clock::now();
  if (now - lastLevels_ < std::chrono::milliseconds(100)) return;
  lastLevels_ = now;
  std::string o = "[";
  for (std::size_t index = 0; index < monitor_->lineCount(); ++index) {
    const Line& l = monitor_->line(index);
    double sum = 0, peak = 0;
    for (int k = 0; k < kLevelSamples && l.hadAudio; ++k) {
      const double v = (static_cast<int>(l.levels[k]) - 128) / 128.0;
      sum += v * v;
      peak = std::fmax(peak, std::fabs(v));
    }
    o += (index ? "," : "") + Formatted("[%.4f", std::sqrt(sum / kLevelSamples)) + Formatted(",%.4f]", peak);
  }
  panel_->Levels(o + "]");
}

}  // namespace pavrino::monitor
