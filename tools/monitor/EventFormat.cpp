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

std::string Format(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// The number and name fields carry "O" (unavailable) or "P" (private) when absent.
std::string NumberOrAbsence(const std::string& data) {
  if (data == "O") return "unavailable (O)";
  if (data == "P") return "private (P)";
  return Printable(data);
}

// "date 12-25 10:30  number 5550100  name CITY LIBRARY"
std::string DescribeFields(const std::vector<CallerIdField>& fields) {
  std::string out;
  for (const CallerIdField& f : fields) {
    std::string part;
    switch (f.tag) {
      case 'T':
        part = "date " + (f.data.size() == 8 ? f.data.substr(0, 2) + "-" + f.data.substr(2, 2) + " " +
                                                   f.data.substr(4, 2) + ":" + f.data.substr(6, 2)
                                             : Printable(f.data));
        break;
      case 'R': part = "number " + NumberOrAbsence(f.data); break;
      case 'L': part = "directory number " + Printable(f.data); break;
      case 'N': part = "name " + NumberOrAbsence(f.data); break;
      default: part = Printable(std::string(1, f.tag)) + " " + Printable(f.data);
    }
    out += (out.empty() ? "" : "  ") + part;
  }
  return out;
}

const char* FieldKey(char tag) {
  switch (tag) {
    case 'T': return "date";
    case 'R': return "number";
    case 'L': return "directory_number";
    case 'N': return "name";
    default: return "other";
  }
}

}  // namespace

std::string Printable(const std::string& s) { return pavrino::tools::PrintableText(s); }

std::string FormatHuman(double seconds, int device, const Event& e) {
  std::string out = Format("%7.3fs  dev%d ", seconds, device);
  switch (e.kind) {
    case EventKind::Dtmf:
      return out + Format("ch %d  DTMF %s  held %" PRId64 " windows (%" PRId64 " ms)", e.channel,
                          Printable(std::string(1, e.digit)).c_str(), e.value,
                          static_cast<std::int64_t>(HoldMilliseconds(e.value)));
    case EventKind::Ring: return out + Format("ch %d  RING count %" PRId64, e.channel, e.value);
    case EventKind::Tone: return out + Format("ch %d  TONE 450 Hz power %" PRId64, e.channel, e.value);
    case EventKind::CallerId: {
      out += Format("ch %d  CALLER ID ", e.channel);
      const std::string error = CallerIdError(e.text);
      if (!error.empty()) return out + "error: " + error + " (" + e.text + ")";
      const auto fields = CallerIdFields(e.text);
      out += Printable(e.text);
      return fields.empty() ? out : out + "  " + DescribeFields(fields);
    }
    case EventKind::Unparsed: break;
  }
  return out + "UNPARSED " + Printable(e.text);
}

std::string FormatJson(double seconds, int device, const std::string& path, const Event& e) {
  std::string o = Format("{\"time\":%.3f,\"device\":%d,\"path\":", seconds, device) + JsonString(path);
  if (e.kind != EventKind::Unparsed) o += Format(",\"channel\":%d", e.channel);
  switch (e.kind) {
    case EventKind::Dtmf:
      o += ",\"kind\":\"dtmf\",\"digit\":" + JsonString(std::string(1, e.digit)) +
           Format(",\"hold\":%" PRId64 ",\"ms\":%.1f", e.value, HoldMilliseconds(e.value));
      break;
    case EventKind::Ring: o += Format(",\"kind\":\"ring\",\"count\":%" PRId64, e.value); break;
    case EventKind::Tone: o += Format(",\"kind\":\"tone\",\"hz\":450,\"power\":%" PRId64, e.value); break;
    case EventKind::CallerId: {
      o += ",\"kind\":\"callerid\",\"text\":" + JsonString(e.text);
      const std::string error = CallerIdError(e.text);
      if (!error.empty()) o += ",\"error\":" + JsonString(error);
      const auto fields = CallerIdFields(e.text);
      if (!fields.empty()) {
        o += ",\"fields\":[";
        for (std::size_t i = 0; i < fields.size(); ++i)
          o += std::string(i ? "," : "") + "{\"tag\":" + JsonString(std::string(1, fields[i].tag)) + ",\"key\":\"" +
               FieldKey(fields[i].tag) + "\",\"value\":" + JsonString(fields[i].data) + "}";
        o += "]";
      }
      break;
    }
    case EventKind::Unparsed: o += ",\"kind\":\"unparsed\",\"text\":" + JsonString(e.text); break;
  }
  return o + "}";
}

}  // namespace pavrino::monitor
