// The panel's call history from the call log, read on the server's thread
// through a read-only connection of its own (the monitor's log writes on
// another; WAL lets both go on):
//   /calls?offset=&limit=&FILTERS      a page of calls, newest first, as JSON:
//        {"total":N,"offset":O,"limit":L,"calls":[<as pavrino-calls export --json>]}
//        with "recording_parts":[...] in a call whose recording goes on in further files,
//        and "writing":true after the calls while a call that ended is not in the log yet
//   /calls.csv?FILTERS                 every call found, as pavrino-calls export --csv
// FILTERS are those of pavrino-calls, by the option's name without its
// dashes: number, name, line, since, until, direction, outcome. Both hold
// only calls that are over (not "open"). Every value reaches SQLite as a
// bound parameter.
#ifndef PAVRINO_TOOLS_PANEL_CALLS_H
#define PAVRINO_TOOLS_PANEL_CALLS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pavrino::monitor {

// A body sent a piece at a time: each call appends the next piece to *out
// and says whether there is more; false with *failed set on an error.
using BodyPieces = std::function<bool(std::string* out, bool* failed)>;

class PanelCalls {
 public:
  PanelCalls();
  ~PanelCalls();
  PanelCalls(const PanelCalls&) = delete;
  PanelCalls& operator=(const PanelCalls&) = delete;

  // The call log's file; empty: none. Opened when first asked for, and again
  // after a failure.
  void SetPath(const std::string& path);
  bool enabled() const { return !path_.empty(); }

  // The further files of a recording, named by its first.
  using PartsOf = std::function<std::vector<std::string>(const std::string& recording)>;
  // The answer to /calls: 200 with *body the JSON, or the status of the
  // failure (400 a bad parameter, 503 the call log cannot be read) with
  // *body the reason. `partsOf`, when given, lists each recording's parts;
  // `writing` says that a call that ended is still on its way into the log.
  int Page(const std::string& target, std::string* body, const PartsOf& partsOf = nullptr, bool writing = false);
  // The answer to /calls.csv: 200 with *pieces giving the CSV, or as Page.
  int Csv(const std::string& target, BodyPieces* pieces, std::string* body);
  // Whether the call log names `recording` (a file name) as a call's.
  bool NamesRecording(const std::string& recording);

 private:
  struct Db;
  bool Ready(std::string* error);
  std::string path_;
  std::shared_ptr<Db> db_;
};

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_PANEL_CALLS_H
