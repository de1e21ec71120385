#include "Output.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "ReportText.h"

namespace pavrino::callscli {

using calllog::CallRow;

namespace {

std::string Hex(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02X", c);
  return buf;
}

// The length of the UTF-8 sequence at s[i] (1 to 4), or 0 when none starts there.
std::size_t Utf8Length(const std::string& s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  return tools::IsUtf8(s.substr(i, n)) ? n : 0;
}

std::string Pad(const std::string& s, std::size_t width) {
  // Width in characters: UTF-8 continuation bytes take no column.
  std::size_t columns = 0;
  for (unsigned char c : s) columns += (c & 0xC0) != 0x80;
  return columns >= width ? s : s + std::string(width - columns, ' ');
}

// A column of `width` characters with a space after its text: a longer text
// is cut short and ends in "~".
std::string Column(const std::string& s, std::size_t width) {
  std::size_t columns = 0, cut = s.size();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (columns == width - 2 && cut == s.size()) cut = i;
    ++columns;
  }
  if (columns < width) return Pad(s, width);
  return s.substr(0, cut) + "~ ";
}

std::string Json(const std::string& s) { return tools::JsonText(s); }

}  // namespace

std::string TerminalText(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = Utf8Length(s, i);
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
    if (n == 0 || c < 0x20 || c == 0x7F || c == '\\' || c1) {
      out += Hex(c);
      ++i;
      continue;
    }
    out += s.substr(i, n);
    i += n;
  }
  return out;
}

std::string LocalTime(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string UtcTime(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms % 1000));
  return out;
}

std::string Seconds(std::int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64 ".%03" PRId64, ms / 1000, ms % 1000);
  return buf;
}

// A line of another host (--subscribe) is named with its host: "front-desk dev0 ch 3".
std::string LineName(const CallRow& c) {
  const std::string host = c.host.empty() ? "" : c.host + " ";
  if (!c.label.empty()) return host + c.label;
  return host + "dev" + std::to_string(c.device) + " ch " + std::to_string(c.channel);
}

std::string ListHeader() {
  return Pad("ID", 6) + Pad("START", 20) + Pad("LINE", 22) + Pad("DIRECTION", 10) + Pad("OUTCOME", 12) +
         Pad("RING", 8) + Pad("TALK", 9) + Pad("NUMBER", 14) + Pad("NAME", 19) + "DIGITS\n";
}

std::string ListLine(const CallRow& c) {
  const std::string outcome = c.status == "ended" ? c.outcome : c.status;
  std::string name = c.bookName.empty() ? c.name : c.bookName;
  if (!c.bookFlags.empty()) name += " [" + c.bookFlags + "]";
  const std::string ring = Seconds(c.ringMs), talk = Seconds(c.talkMs);
  return Pad(std::to_string(c.id) + " ", 6) + Pad(LocalTime(c.startMs), 20) + Column(TerminalText(LineName(c)), 22) +
         Pad(c.direction, 10) + Pad(outcome, 12) + Column(ring.substr(0, ring.size() - 2), 8) +
         Column(talk.substr(0, talk.size() - 2), 9) + Column(c.number.empty() ? "-" : TerminalText(c.number), 14) +
         Column(name.empty() ? "-" : TerminalText(name), 19) + (c.digits.empty() ? "-" : TerminalText(c.digits)) +
         "\n";
}

std::string ShowText(const CallRow& c, const std::vector<calllog::EventRow>& events) {
  std::string out;
  auto field = [&](const char* key, const std::string& value) { out += Pad(key, 16) + value + "\n"; };
  field("id", std::to_string(c.id));
  field("status", c.status);
  field("line", TerminalText(LineName(c)) + " (line " + std::to_string(c.line) + ", dev" + std::to_string(c.device) +
                    " ch " + std::to_string(c.channel) + (c.devicePath.empty() ? "" : ", " + TerminalText(c.devicePath)) +
                    ")");
  field("start", LocalTime(c.startMs) + "  (" + UtcTime(c.startMs) + ")");
  field("end", LocalTime(c.endMs) + "  (" + UtcTime(c.endMs) + ")");
  field("length", Seconds(c.endMs - c.startMs) + " s");
  field("direction", c.direction);
  field("outcome", c.outcome);
  field("ring time", Seconds(c.ringMs) + " s");
  field("time to answer", c.answerMs ? Seconds(*c.answerMs) + " s" : "-");
  field("talk time", Seconds(c.talkMs) + " s");
  if (c.direction == "outgoing") field("far end heard", c.farEndHeard ? "yes" : "no");
  field("digits", c.digits.empty() ? "-" : TerminalText(c.digits));
  field("number", c.number.empty() ? "-" : TerminalText(c.number));
  field("name", c.name.empty() ? "-" : TerminalText(c.name));
  field("date", c.cidDate.empty() ? "-" : TerminalText(tools::CallerIdDate(c.cidDate)));
  if (!c.bookName.empty() || !c.bookFlags.empty())
    field("phone book", TerminalText(c.bookName) + (c.bookFlags.empty() ? "" : " [" + TerminalText(c.bookFlags) + "]"));
  if (!c.cidText.empty()) field("caller ID text", TerminalText(c.cidText));
  if (!c.cidErrors.empty()) field("caller ID errors", TerminalText(c.cidErrors));
  field("rings", std::to_string(c.rings));
  field("tones", std::to_string(c.tones));
  field("recording", c.recording.empty() ? "-" : TerminalText(c.recording));
  field("events", std::to_string(c.events));
  for (const calllog::EventRow& e : events) {
    char at[32];
    std::snprintf(at, sizeof at, "  %10s s  ", Seconds(e.atMs).c_str());
    out += at + Pad(e.kind, 9);
    if (e.kind == "dtmf") out += e.text + "  held " + std::to_string(e.value);
    else if (e.kind == "callerid" || e.kind == "unparsed") out += TerminalText(e.text);
    else out += std::to_string(e.value);
    out += "\n";
  }
  return out;
}

namespace {

// "-5", "+15551234", "12.0": a spreadsheet reads such a field as a number,
// which computes nothing, and a quote in front would change the number.
bool PlainNumber(const std::string& s) {
  std::size_t i = s.size() > 1 && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  bool digits = false, point = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') digits = true;
    else if (s[i] == '.' && !point) point = true;
    else return false;
  }
  return digits && s.back() != '.';
}

// A field that a spreadsheet would take for a formula: it starts with one of
// the characters that begin one (a tab or CR is dropped first by some).
bool FormulaLike(const std::string& s) {
  if (s.empty() || std::string("=+-@\t\r").find(s[0]) == std::string::npos) return false;
  return !PlainNumber(s);
}

}  // namespace

std::string CsvField(const std::string& s) {
  const bool formula = FormulaLike(s);
  bool quote = formula;
  for (unsigned char c : s) quote = quote || c == ',' || c == '"' || c < 0x20 || c == 0x7F;
  if (!quote) return s;
  std::string out = formula ? "\"'" : "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string CsvHeader() {
  return "id,status,line,device,channel,label,start,end,direction,outcome,ring_s,answer_s,talk_s,far_end_heard,"
         "digits,date,number,name,book_name,book_flags,callerid_text,callerid_errors,rings,tones,events,recording,host\r\n";
}

std::string CsvLine(const CallRow& c) {
  const std::vector<std::string> fields = {
      std::to_string(c.id), c.status, std::to_string(c.line), std::to_string(c.device), std::to_string(c.channel),
      c.label, UtcTime(c.startMs), UtcTime(c.endMs), c.direction, c.outcome, Seconds(c.ringMs),
      c.answerMs ? Seconds(*c.answerMs) : "", Seconds(c.talkMs), c.farEndHeard ? "1" : "0", c.digits, c.cidDate,
      c.number, c.name, c.bookName, c.bookFlags, c.cidText, c.cidErrors, std::to_string(c.rings),
      std::to_string(c.tones), std::to_string(c.events), c.recording, c.host};
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "," : "") + CsvField(fields[i]);
  return out + "\r\n";
}

std::string JsonObject(const CallRow& c) {
  std::string o = "{\"id\":" + std::to_string(c.id) + ",\"status\":" + Json(c.status) +
                  ",\"line\":" + std::to_string(c.line) + ",\"device\":" + std::to_string(c.device) +
                  ",\"channel\":" + std::to_string(c.channel) + ",\"label\":" + Json(c.label) +
                  ",\"host\":" + (c.host.empty() ? "null" : Json(c.host)) + ",\"device_path\":" + Json(c.devicePath) + ",\"start\":" + Json(UtcTime(c.startMs)) +
                  ",\"end\":" + Json(UtcTime(c.endMs)) + ",\"direction\":" + Json(c.direction) +
                  ",\"outcome\":" + Json(c.outcome) + ",\"ring_s\":" + Seconds(c.ringMs) +
                  ",\"answer_s\":" + (c.answerMs ? Seconds(*c.answerMs) : "null") + ",\"talk_s\":" + Seconds(c.talkMs) +
                  ",\"far_end_heard\":" + (c.farEndHeard ? "true" : "false") + ",\"digits\":" + Json(c.digits) +
                  ",\"date\":" + Json(c.cidDate) + ",\"number\":" + Json(c.number) + ",\"name\":" + Json(c.name) +
                  ",\"book_name\":" + Json(c.bookName) + ",\"book_flags\":" + Json(c.bookFlags) +
                  ",\"callerid_text\":" + Json(c.cidText) + ",\"callerid_errors\":" + Json(c.cidErrors) +
                  ",\"rings\":" + std::to_string(c.rings) + ",\"tones\":" + std::to_string(c.tones) +
                  ",\"events\":" + std::to_string(c.events) + ",\"recording\":" +
                  (c.recording.empty() ? "null" : Json(c.recording)) + "}";
  return o;
}

std::string StatsHeader() {
  return Pad("LINE", 16) + Pad("DAY", 12) + Pad("CALLS", 7) + Pad("ANSWERED", 10) + Pad("MISSED", 8) + "TALK\n";
}

std::string StatsLine(const calllog::DayStats& s) {
  const std::int64_t t = s.talkMs / 1000;
  char talk[32];
  std::snprintf(talk, sizeof talk, "%" PRId64 ":%02d:%02d", t / 3600, static_cast<int>(t / 60 % 60),
                static_cast<int>(t % 60));
  const std::string line = s.label.empty() ? "dev" + std::to_string(s.line / 8) + " ch " + std::to_string(s.line % 8)
                                           : TerminalText(s.label);
  return Column(line, 16) + Pad(s.day, 12) + Pad(std::to_string(s.calls), 7) + Pad(std::to_string(s.answered), 10) +
         Pad(std::to_string(s.missed), 8) + talk + "\n";
}

}  // namespace pavrino::callscli
