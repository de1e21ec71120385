#include "EventFormat.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace pavrino::monitor {
namespace {

using tools::CallerIdError;
using tools::CallerIdField;
using tools::CallerIdFields;
using tools::Event;
using tools::EventKind;
using tools::HoldMilliseconds;
using tools::JsonString;
using tools::PrintableText;

// The number and name fields carry "O" (unavailable) or "P" (private) when absent.
std::string NumberOrAbsence(const std::string& data) {
  if (data == "O") return "unavailable (O)";
  if (data == "P") return "private (P)";
  return PrintableText(data);
}

}  // namespace

std::string Formatted(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// "date 12-25 10:30  number 5550100  name CITY LIBRARY"
std::string DescribeFields(const std::vector<CallerIdField>& fields) {
  std::string out;
  for (const CallerIdField& f : fields) {
    std::string part;
    switch (f.tag) {
      case 'T': part = "date " + PrintableText(tools::CallerIdDate(f.data)); break;
      case 'R': part = "number " + NumberOrAbsence(f.data); break;
      case 'L': part = "directory number " + PrintableText(f.data); break;
      case 'N': part = "name " + NumberOrAbsence(f.data); break;
      default: part = PrintableText(std::string(1, f.tag)) + " " + PrintableText(f.data);
    }
    out += (out.empty() ? "" : "  ") + part;
  }
  return out;
}

std::string DescribeEvent(int device, const Event& e) {
  std::string out = Formatted("dev%d ", device);
  switch (e.kind) {
    case EventKind::Dtmf:
      return out + Formatted("ch %d  DTMF %s  held %" PRId64 " windows (%" PRId64 " ms)", e.channel,
                          PrintableText(std::string(1, e.digit)).c_str(), e.value,
                          static_cast<std::int64_t>(HoldMilliseconds(e.value)));
    case EventKind::Ring: return out + Formatted("ch %d  RING count %" PRId64, e.channel, e.value);
    case EventKind::Tone: return out + Formatted("ch %d  TONE 450 Hz power %" PRId64, e.channel, e.value);
    case EventKind::CallerId: return out + Formatted("ch %d  CALLER ID ", e.channel) + DescribeCallerId(e.text);
    case EventKind::Unparsed: break;
  }
  return out + "UNPARSED " + PrintableText(e.text);
}

std::string DescribeCallerId(const std::string& text) {
  const std::string error = CallerIdError(text);
  if (!error.empty()) return "error: " + error + " (" + text + ")";
  const auto fields = CallerIdFields(text);
  return fields.empty() ? PrintableText(text) : PrintableText(text) + "  " + DescribeFields(fields);
}

std::string FormatHuman(double seconds, int device, const Event& e) {
  return Formatted("%7.3fs  ", seconds) + DescribeEvent(device, e);
}

std::string FormatHuman(double seconds, double lineSeconds, int device, const Event& e) {
  return Formatted("%7.3fs  line %7.3fs  ", seconds, lineSeconds) + DescribeEvent(device, e);
}

std::string EventJson(const Event& e) {
  std::string o;
  if (e.kind != EventKind::Unparsed) o += Formatted("\"channel\":%d,", e.channel);
  switch (e.kind) {
    case EventKind::Dtmf:
      o += "\"kind\":\"dtmf\",\"digit\":" + JsonString(std::string(1, e.digit)) +
           Formatted(",\"hold\":%" PRId64 ",\"ms\":%.1f", e.value, HoldMilliseconds(e.value));
      break;
    case EventKind::Ring: o += Formatted("\"kind\":\"ring\",\"count\":%" PRId64, e.value); break;
    case EventKind::Tone: o += Formatted("\"kind\":\"tone\",\"hz\":450,\"power\":%" PRId64, e.value); break;
    case EventKind::CallerId: {
      o += "\"kind\":\"callerid\",\"text\":" + JsonString(e.text);
      const std::string error = CallerIdError(e.text);
      if (!error.empty()) o += ",\"error\":" + JsonString(error);
      const auto fields = CallerIdFields(e.text);
      if (!fields.empty()) o += ",\"fields\":" + FieldsJson(fields);
      break;
    }
    case EventKind::Unparsed: o += "\"kind\":\"unparsed\",\"text\":" + JsonString(e.text); break;
  }
  return o;
}

std::string FieldsJson(const std::vector<CallerIdField>& fields) {
  std::string o = "[";
  for (std::size_t i = 0; i < fields.size(); ++i)
    o += std::string(i ? "," : "") + "{\"tag\":" + JsonString(std::string(1, fields[i].tag)) + ",\"key\":\"" +
         tools::CallerIdFieldKey(fields[i].tag) + "\",\"value\":" + JsonString(fields[i].data) + "}";
  return o + "]";
}

std::string FormatJson(double seconds, int device, const std::string& path, const Event& e) {
  return Formatted("{\"time\":%.3f,\"device\":%d,\"path\":", seconds, device) + JsonText(path) + "," +
         EventJson(e) + "}";
}

std::string FormatJson(double seconds, double lineSeconds, int device, const std::string& path, const Event& e) {
  return Formatted("{\"time\":%.3f,\"line_time\":%.4f,\"device\":%d,\"path\":", seconds, lineSeconds, device) +
         JsonText(path) + "," + EventJson(e) + "}";
}

}  // namespace pavrino::monitor

namespace pavrino::monitor {

std::string DescribeBurst(int device, int channel, const RingBurst& burst) {
  return Formatted("dev%d ch %d  RING burst  counts %lld to %lld  %.2f s", device, channel,
                static_cast<long long>(burst.firstCount), static_cast<long long>(burst.lastCount),
                static_cast<double>(burst.end - burst.start) / kLineRate);
}

std::string DescribeCall(const CallPlace& place, const Call& call) {
  std::string out = Formatted("dev%d ch %d  CALL  %.2f s  ", place.device, place.channel,
                           static_cast<double>(call.end - call.start) / kLineRate);
  if (!call.callerId.empty()) out += DescribeFields(call.callerId);
  else if (!call.callerIdError.empty()) out += "caller ID " + DescribeCallerId(call.callerIdError);
  else out += "no caller ID";
  out += "  digits " + (call.digits.empty() ? std::string("-") : PrintableText(call.digits));
  out += Formatted("  rings %d  tones %d", call.rings, call.tones);
  if (!place.recording.empty()) {
    out += "  recording " + PrintableText(place.recording);
    for (const std::string& part : place.recordingParts) out += " and " + PrintableText(part);
    if (place.recordingIncomplete) out += " (incomplete)";
  }
  return out;
}

std::string CallJson(double seconds, const CallPlace& place, const Call& call) {
  const double start = static_cast<double>(call.start) / kLineRate, end = static_cast<double>(call.end) / kLineRate;
  std::string o = Formatted("{\"time\":%.3f,\"line_time\":%.4f,\"device\":%d,\"path\":", seconds, start, place.device) +
                  JsonText(place.path) +
                  Formatted(",\"channel\":%d,\"kind\":\"call\",\"start\":%.4f,\"end\":%.4f,\"length\":%.4f", place.channel,
                         start, end, end - start) +
                  ",\"wall_start\":" + JsonString(place.wallStart) + ",\"fields\":" + FieldsJson(call.callerId);
  if (!call.callerIdError.empty())
    o += ",\"callerid_error\":" + JsonString(tools::CallerIdError(call.callerIdError));
  o += ",\"digits\":" + JsonString(call.digits) + Formatted(",\"rings\":%d,\"tones\":%d,\"events\":%lld", call.rings,
                                                         call.tones, static_cast<long long>(call.eventCount));
  o += ",\"recording\":" + (place.recording.empty() ? std::string("null") : JsonText(place.recording));
  if (!place.recording.empty() && !place.recordingParts.empty()) {
    o += ",\"recording_parts\":[";
    for (std::size_t i = 0; i < place.recordingParts.size(); ++i)
      o += (i ? "," : "") + JsonText(place.recordingParts[i]);
    o += "]";
  }
  if (!place.recording.empty() && place.recordingIncomplete) o += ",\"recording_incomplete\":true";
  return o + "}";
}

}  // namespace pavrino::monitor
