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
