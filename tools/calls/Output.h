// pavrino-calls' output: calls as terminal lines, CSV (RFC 4180: comma
// separated, CR LF line ends, a field quoted when it holds a comma, a quote, a
// line break or another control character, quotes doubled) and JSON, all in
// UTF-8; times in local time on the terminal and UTC (ISO 8601) in exports.
// A CSV field that a spreadsheet would run as a formula (it starts with =, +,
// -, @, a tab or CR and is not a plain number such as -5 or +15551234) is
// quoted with a ' in front, which makes it text there.
#ifndef PAVRINO_TOOLS_CALLS_OUTPUT_H
#define PAVRINO_TOOLS_CALLS_OUTPUT_H

#include <cstdint>
#include <string>
#include <vector>

#include "CallQuery.h"

namespace pavrino::callscli {

// Text for a terminal: valid UTF-8 as it stands but for control characters
// (C0, DEL, C1) and backslashes, which are written \xNN, as is every byte
// that is not UTF-8; a caller's name cannot steer the terminal.
std::string TerminalText(const std::string& s);

std::string LocalTime(std::int64_t ms);  // "2026-12-25 10:30:00"
std::string UtcTime(std::int64_t ms);    // "2026-12-25T10:30:00.000Z"
std::string Seconds(std::int64_t ms);    // "12.3"
std::string LineName(const calllog::CallRow& c);  // "Front desk" or "dev0 ch 2"

std::string ListHeader();
std::string ListLine(const calllog::CallRow& c);
std::string ShowText(const calllog::CallRow& c, const std::vector<calllog::EventRow>& events);

std::string CsvField(const std::string& s);
std::string CsvHeader();
std::string CsvLine(const calllog::CallRow& c);
std::string JsonObject(const calllog::CallRow& c);

std::string StatsHeader();
std::string StatsLine(const calllog::DayStats& s);

}  // namespace pavrino::callscli

#endif  // PAVRINO_TOOLS_CALLS_OUTPUT_H
