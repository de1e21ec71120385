// EventReports split into events, caller-ID texts read, and JSON strings:
// the text handling the tools share, as C++ values over the host's report
// parser (include/pavrino/PavrinoReport.h, which holds the report's grammar
// and the rule for where a caller-ID text ends).
#ifndef PAVRINO_TOOLS_REPORT_TEXT_H
#define PAVRINO_TOOLS_REPORT_TEXT_H

#include <cstdint>
#include <string>
#include <vector>

namespace pavrino::tools {

enum class EventKind { CallerId, Dtmf, Ring, Tone, Unparsed };

struct Event {
  EventKind kind = EventKind::Unparsed;
  int channel = -1;        // 0..7; -1 for Unparsed
  char digit = 0;          // Dtmf: the digit character
  std::int64_t value = 0;  // Ring: count; Tone: power; Dtmf: hold count in windows
  std::string text;        // CallerId: the text as reported; Unparsed: the rest of the report
  bool operator==(const Event& o) const {
    return kind == o.kind && channel == o.channel && digit == o.digit && value == o.value && text == o.text;
  }
};

// An event with its line time: the samples its channel had delivered (16000
// a second) when the entry was reported. The walk over single records gives
// the end of the entry's own record; the monitor, which reads whole pages,
// the end of the poll that reported it.
struct TimedEvent {
  std::int64_t at = 0;  // line time in samples
  Event event;
};

constexpr int kLineRate = 16000;  // samples per second of every line channel
inline double LineSeconds(std::int64_t samples) { return static_cast<double>(samples) / kLineRate; }

// Where a caller-ID text ends: at the next well-formed entry (a poll's
// report, entries of many records), or at the end (one record's report).
enum class CallerIdEnd { NextEntry, ReportEnd };

std::vector<Event> ParseReport(const std::string& report, CallerIdEnd callerIdEnd = CallerIdEnd::NextEntry);

// A caller-ID field: a bar, a tag letter ("T" date, "R" number, "L"
// directory number, "N" name) and its data.
struct CallerIdField {
  char tag;
  std::string data;
  bool operator==(const CallerIdField& o) const { return tag == o.tag && data == o.data; }
};

// The fields of a text that starts with a bar; empty for any other text.
std::vector<CallerIdField> CallerIdFields(const std::string& text);

// A field's name, the same in every tool's JSON: "date" (T), "number" (R),
// "directory_number" (L), "name" (N), "other" for any other tag. Text for a
// person writes it with a blank for the underscore ("directory number").
const char* CallerIdFieldKey(char tag);

// A date field as every tool shows it to a person: "MMDDHHMM" as
// "MM-DD HH:MM" ("12251030" is "12-25 10:30"); any other data as it stands.
std::string CallerIdDate(const std::string& data);

// The meaning of the decoder's error texts ("CID1" length below 5, "CID2-<n>"
// unknown message type n, "CID3" checksum error); empty for any other text.
std::string CallerIdError(const std::string& text);

// Hold counts are numbers of 15.5 ms windows.
inline double HoldMilliseconds(std::int64_t windows) { return static_cast<double>(windows) * 15.5; }

// Text for a terminal: printable ASCII as it stands, a backslash and every
// other byte as \xNN, so that a caller-ID text (sent by whoever places the
// call) cannot carry escape sequences to the terminal.
std::string PrintableText(const std::string& s);

// A JSON string literal; bytes 0x80..0xFF are taken as Latin-1 characters.
std::string JsonString(const std::string& s);

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(const std::string& s);
// A JSON string literal of a text (a path) that is UTF-8 as it stands when it
// is valid UTF-8 (control characters escaped); otherwise as JsonString writes it.
std::string JsonText(const std::string& s);

}  // namespace pavrino::tools

#endif  // PAVRINO_TOOLS_REPORT_TEXT_H
