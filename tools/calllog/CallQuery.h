// Reading the call log: calls found by filters, one call with its events, the
// figures per line and day, and pruning old calls with their recordings. For
// pavrino-calls (and whatever else shows the history). Every value reaches
// SQLite as a bound parameter.
#ifndef PAVRINO_TOOLS_CALL_QUERY_H
#define PAVRINO_TOOLS_CALL_QUERY_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace pavrino::calllog {

struct CallFilter {
  std::optional<std::int64_t> sinceMs, untilMs;  // start within [since, until), UTC ms
  std::optional<int> line;                       // device * 8 + channel
  std::string label;                             // or the line's label (any case)
  std::string host;                              // the host a call came from (--subscribe), exactly
  std::string number;                            // part of the caller's number
  std::string name;                              // part of the caller-ID or phone-book name (any case)
  std::string direction;                         // "incoming", "outgoing", "unknown"
  std::string outcome;                           // of calls no longer open: "answered", "missed", "unanswered",
                                                 // "unknown"; or "interrupted"
  bool endedOnly = false;                        // only calls no longer open
  std::int64_t afterId = 0;                      // only ids above
  std::int64_t limit = 0;                        // the latest so many; 0 all
};

struct CallRow {
  std::int64_t id = 0;
  std::string status;
  int line = 0, device = 0, channel = 0;
  std::string devicePath, label;
  std::int64_t startMs = 0, endMs = 0;  // UTC
  std::string direction, outcome;
  std::int64_t ringMs = 0;
  std::optional<std::int64_t> answerMs;
  std::int64_t talkMs = 0;
  bool farEndHeard = false;
  std::string digits, cidDate, number, name, cidText, cidErrors, bookName, bookFlags;
  std::int64_t rings = 0, tones = 0, events = 0;
  std::string recording;
  std::int64_t recordingBytes = 0;
  std::string host;  // the host a call came from; empty for the monitor's own lines
};

struct EventRow {
  std::int64_t seq = 0, atMs = 0, value = 0;
  std::string kind, text;
};

// Calls in order of start (then id).
bool ListCalls(sqlite3* db, const CallFilter& filter, std::vector<CallRow>* rows, std::string* error);

class Statement;
// The calls of ListCalls one at a time, for a list too long to hold at once
// (an export sent as it is read). The database stays open meanwhile.
class CallCursor {
 public:
  CallCursor(sqlite3* db, const CallFilter& filter);
  ~CallCursor();
  CallCursor(const CallCursor&) = delete;
  CallCursor& operator=(const CallCursor&) = delete;
  // The next call; false at the end or on an error (then error() is not empty).
  bool Next(CallRow* row);
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<Statement> st_;
  std::string error_;
};

// A page of the calls the filter finds (its limit aside), newest first:
// `limit` calls from the `offset`-th on; *total is how many it finds in all.
bool ListCallsPage(sqlite3* db, const CallFilter& filter, std::int64_t offset, std::int64_t limit,
                   std::vector<CallRow>* rows, std::int64_t* total, std::string* error);
// One call and its events; *found false when there is no such id.
bool GetCall(sqlite3* db, std::int64_t id, CallRow* row, std::vector<EventRow>* events, bool* found,
             std::string* error);

// Whether a call no longer open has a recording of this file name; false also on an error.
bool IsCallRecording(sqlite3* db, const std::string& recording, std::string* error);

struct DayStats {
  int line = 0;
  std::string label;
  std::string day;  // YYYY-MM-DD in local time
  std::int64_t calls = 0, answered = 0, missed = 0, talkMs = 0;
};
// Per line and local day, in that order, over the calls the filter finds (its limit aside);
// a call still open is not yet missed.
bool CallStats(sqlite3* db, const CallFilter& filter, std::vector<DayStats>* stats, std::string* error);

struct PruneRequest {
  std::optional<std::int64_t> olderThanMs;  // calls that started before now minus this
  std::optional<std::int64_t> maxBytes;     // the database's pages in use and the recordings within this
  std::string recordingsDir;                // where the recordings are; empty: recordings are left alone
  std::int64_t nowMs = 0;
};
struct PruneResult {
  std::int64_t calls = 0;           // calls removed
  std::int64_t recordings = 0;      // recordings removed, each with all its files
  std::int64_t files = 0;           // their files: first files and the parts of long WAV recordings
  std::int64_t recordingBytes = 0;  // the bytes of these files
  std::int64_t leftInPlace = 0;     // recordings of removed calls not deleted (no folder, or a name refused)
  std::vector<std::string> problems;
};
// Removes calls that are not open (oldest first) and their recordings; a
// call still open and its recording are never touched.
bool PruneCalls(sqlite3* db, const PruneRequest& request, PruneResult* result, std::string* error);
// The recordings a prune removed, as both pavrino-calls and the monitor say
// it: "1 recordings (1000 bytes)", or "1 recordings in 3 files (3000 bytes)"
// when long WAV recordings had parts.
std::string PrunedRecordings(const PruneResult& result);

// Bytes of the database's pages in use (its size less the free pages).
bool DatabaseBytesInUse(sqlite3* db, std::int64_t* bytes, std::string* error);

}  // namespace pavrino::calllog

#endif  // PAVRINO_TOOLS_CALL_QUERY_H
