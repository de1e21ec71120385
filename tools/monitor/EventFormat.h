// The monitor's output lines for one event: a line a person reads, and one
// JSON object.
#ifndef PAVRINO_TOOLS_EVENT_FORMAT_H
#define PAVRINO_TOOLS_EVENT_FORMAT_H

#include <string>

#include "ReportText.h"

namespace pavrino::monitor {

// "  0.123s  dev0 ch 2  DTMF 5  held 7 windows (108 ms)"; no line feed.
std::string FormatHuman(double seconds, int device, const tools::Event& e);
// {"time":0.123,"device":0,"path":"/dev/sdb","channel":2,"kind":"dtmf",...}; no line feed.
std::string FormatJson(double seconds, int device, const std::string& path, const tools::Event& e);

// Printable ASCII as it stands, a backslash and every other byte as \xNN.
std::string Printable(const std::string& s);

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_EVENT_FORMAT_H
