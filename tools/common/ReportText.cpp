#include "ReportText.h"

#include <cstdio>

#include "pavrino/PavrinoReport.h"

namespace pavrino::tools {

std::vector<Event> ParseReport(const std::string& report, CallerIdEnd callerIdEnd) {
  std::vector<Event> events;
  PavrinoReportCursor cursor;
  PavrinoReportBeginLength(&cursor, report.data(), report.size(),
                           callerIdEnd == CallerIdEnd::ReportEnd ? PAVRINO_TEXT_TO_END : PAVRINO_TEXT_TO_NEXT_ENTRY);
  PavrinoReportEvent parsed;
  while (PavrinoReportNext(&cursor, &parsed)) {
    Event e;
    switch (parsed.kind) {
      case PAVRINO_EVENT_CALLER_ID: e.kind = EventKind::CallerId; break;
      case PAVRINO_EVENT_DTMF: e.kind = EventKind::Dtmf; break;
      case PAVRINO_EVENT_RING: e.kind = EventKind::Ring; break;
      case PAVRINO_EVENT_TONE: e.kind = EventKind::Tone; break;
      case PAVRINO_EVENT_UNPARSED: e.kind = EventKind::Unparsed; break;
    }
    e.channel = parsed.channel;
    e.digit = parsed.digit;
    e.value = parsed.value;
    if (parsed.text != nullptr) e.text.assign(parsed.text, parsed.textLength);
    events.push_back(e);
  }
  return events;
}

std::vector<CallerIdField> CallerIdFields(const std::string& text) {
  std::vector<CallerIdField> fields;
  PavrinoCallerIdFieldCursor cursor;
  PavrinoCallerIdFieldsBegin(&cursor, text.data(), text.size());
  PavrinoCallerIdField field;
  while (PavrinoCallerIdNextField(&cursor, &field)) fields.push_back({field.tag, std::string(field.data, field.length)});
  return fields;
}

const char* CallerIdFieldKey(char tag) {
  switch (tag) {
    case 'T': return "date";
    case 'R': return "number";
    case 'L': return "directory_number";
    case 'N': return "name";
    default: return "other";
  }
}

std::string CallerIdDate(const std::string& data) {
  if (data.size() != 8) return data;
  for (char c : data)
    if (c < '0' || c > '9') return data;
  return data.substr(0, 2) + "-" + data.substr(2, 2) + " " + data.substr(4, 2) + ":" + data.substr(6, 2);
}

std::string CallerIdError(const std::string& text) {
  switch (PavrinoCallerIdErrorOf(text.data(), text.size())) {
    case PAVRINO_CALLER_ID_SHORT: return "length below 5";
    case PAVRINO_CALLER_ID_UNKNOWN_TYPE: return "unknown message type " + text.substr(5);
    case PAVRINO_CALLER_ID_CHECKSUM: return "checksum error";
    case PAVRINO_CALLER_ID_OK: break;
  }
  return "";
}

std::string PrintableText(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

namespace {

// A JSON string literal: quote and backslash escaped, control characters and
// DEL as \u00XX, bytes 0x80..0xFF kept as they are or (Latin-1) escaped.
std::string JsonLiteral(const std::string& s, bool keepHighBytes) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if ((c >= 0x20 && c < 0x7F) || (c >= 0x80 && keepHighBytes)) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

std::string JsonString(const std::string& s) { return JsonLiteral(s, false); }

bool IsUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::string JsonText(const std::string& s) { return JsonLiteral(s, IsUtf8(s)); }

}  // namespace pavrino::tools
