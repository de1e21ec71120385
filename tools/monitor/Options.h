// The monitor's command line: what to watch, how to print it, what to keep.
// Parsing returns its outcome instead of exiting, so that every option and
// every mistake can be checked as a table.
#ifndef PAVRINO_TOOLS_MONITOR_OPTIONS_H
#define PAVRINO_TOOLS_MONITOR_OPTIONS_H

#include <string>
#include <vector>

namespace pavrino::monitor {

enum class Format { Human, Raw, Json };

struct Options {
  std::vector<std::string> paths;  // the devices, in the order given
  long long polls = -1;            // rounds; -1 = until stopped
  long long intervalMs = 2;        // sleep after a round without a full page
  Format format = Format::Human;
  double callGap = 8.0;            // seconds of silence without an event that end a call
  double duration = -1.0;          // seconds of wall time; < 0: until stopped
  std::string recordDir;           // empty: no recording
  bool serve = false;
  std::string serveHost = "127.0.0.1";
  int servePort = 0;
  bool anyAddress = false;         // --serve may listen beyond the loopback
};

enum class ParseOutcome {
  Run,      // *options holds what to do
  Help,     // print kMonitorHelp, exit 0
  Version,  // print the version, exit 0
  Error,    // *error says what is wrong: exit 2
};

extern const char kMonitorHelp[];

ParseOutcome ParseOptions(int argc, const char* const* argv, Options* options, std::string* error);

// Whether `host` names the loopback ("localhost", "::1", "127.x.y.z").
bool IsLoopback(const std::string& host);

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_MONITOR_OPTIONS_H
