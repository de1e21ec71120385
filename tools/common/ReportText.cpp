#include "ReportText.h"

#include <cstdio>
#include <cstring>

namespace pavrino::tools {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsDtmfDigit(char c) { return c != 0 && std::strchr("0123456789*#ABCD", c) != nullptr; }

// End of the decimal number starting at `at`, or `at` when there is none.
std::size_t NumberEnd(const std::string& s, std::size_t at) {
  while (at < s.size() && IsDigit(s[at])) ++at;
  return at;
}

bool EntryEndsAt(const std::string& s, std::size_t at) { return at == s.size() || s[at] == '.'; }

// Whether a well-formed entry starts at `at`; *end receives where a number
// entry ends (a caller-ID entry's end is found by the next entry).
bool EntryAt(const std::string& s, std::size_t at, std::size_t* end) {
  if (at + 3 > s.size() || s[at] != '.' || s[at + 1] < '0' || s[at + 1] > '7') return false;
  const char code = s[at + 2];
  if (code == '3' || code == '4') {
    const std::size_t e = NumberEnd(s, at + 3);
    *end = e;
    return e > at + 3 && EntryEndsAt(s, e);
  }
  if (code == '2') {
    if (at + 3 >= s.size() || !IsDtmfDigit(s[at + 3])) return false;
    const std::size_t e = NumberEnd(s, at + 4);
    *end = e;
    return e > at + 4 && EntryEndsAt(s, e);
  }
  if (code == '1') {
    *end = s.size();
    return s.compare(at + 3, 1, "|") == 0 || s.compare(at + 3, 3, "CID") == 0;
  }
  return false;
}

std::int64_t Number(const std::string& s, std::size_t from, std::size_t to) {
  std::int64_t v = 0;
  for (std::size_t i = from; i < to; ++i) v = v > (INT64_MAX - 9) / 10 ? INT64_MAX : v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

std::vector<Event> ParseReport(const std::string& report, CallerIdEnd callerIdEnd) {
  std::vector<Event> events;
  std::size_t at = 0;
  while (at < report.size()) {
    std::size_t end = 0;
    if (!EntryAt(report, at, &end)) {
      Event e;
      e.text = report.substr(at);
      events.push_back(e);
      break;
    }
    Event e;
    e.channel = report[at + 1] - '0';
    switch (report[at + 2]) {
      case '3':
        e.kind = EventKind::Ring;
        e.value = Number(report, at + 3, end);
        break;
      case '4':
        e.kind = EventKind::Tone;
        e.value = Number(report, at + 3, end);
        break;
      case '2':
        e.kind = EventKind::Dtmf;
        e.digit = report[at + 3];
        e.value = Number(report, at + 4, end);
        break;
      default: {  // '1': the text runs to the next entry, or to the end
        e.kind = EventKind::CallerId;
        std::size_t next = at + 4, ignored = 0;
        if (callerIdEnd == CallerIdEnd::ReportEnd) next = report.size();
        while (next < report.size() && !EntryAt(report, next, &ignored)) ++next;
        e.text = report.substr(at + 3, next - (at + 3));
        end = next;
      }
    }
    events.push_back(e);
    at = end;
  }
  return events;
}

std::vector<CallerIdField> CallerIdFields(const std::string& text) {
  std::vector<CallerIdField> fields;
  if (text.size() < 2 || text[0] != '|') return fields;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t next = text.find('|', at + 1);
    if (next == std::string::npos) next = text.size();
    if (next - at >= 2) fields.push_back({text[at + 1], text.substr(at + 2, next - at - 2)});
    at = next;
  }
  return fields;
}

std::string CallerIdError(const std::string& text) {
  if (text == "CID1") return "length below 5";
  if (text == "CID3") return "checksum error";
  if (text.size() > 5 && text.compare(0, 5, "CID2-") == 0 && NumberEnd(text, 5) == text.size())
    return "unknown message type " + text.substr(5);
  return "";
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace pavrino::tools
