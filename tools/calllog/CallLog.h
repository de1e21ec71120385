// The call log: every call in an SQLite database, written by a thread of its
// own so that the poll never waits for the disk.
//
// A call is written when it starts (status "open"), again whenever the
// monitor updates it (about once a second), and when it ends ("ended"). Each
// write is an upsert of the whole row, so a write that failed is made good by
// the next one. A monitor killed mid-call leaves its open calls as they were
// at the last update; the next Open marks them "interrupted".
//
// The database is never recreated or repaired: one that is locked, read-only,
// corrupt, made by a newer version, or on a full disk is reported through the
// message callback (once per trouble, and when writing works again) and
// nothing in it is changed; the caller goes on.
#ifndef PAVRINO_TOOLS_CALL_LOG_H
#define PAVRINO_TOOLS_CALL_LOG_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CallModel.h"

struct sqlite3;

namespace pavrino::calllog {

// The schema version this program writes (PRAGMA user_version).
constexpr int kSchemaVersion = 4;

enum class CallStatus { Open, Ended, Interrupted };
const char* StatusName(CallStatus s);  // "open", "ended", "interrupted"

// A call as the log keeps it: the model's record and where it was heard.
struct LoggedCall {
  std::int64_t id = 0;              // given by CallLog::Begin
  CallStatus status = CallStatus::Open;
  int device = 0;                   // device index
  int channel = 0;                  // 0..7
  std::string devicePath;
  std::string label;                // the line's label from the settings
  std::string bookName;             // the caller's name from the phone book
  std::string bookFlags;            // its flags, comma-separated ("vip,blocked")
  std::string recording;            // the recording's file name (no folder), or empty
  std::int64_t recordingBytes = 0;
  // A call another host published (--subscribe): its host, and its id
  // there, by which a call that arrives twice is logged once. Both empty
  // for a call of this monitor's own lines.
  std::string host;
  std::string remoteId;
  calls::CallRecord record;
  std::vector<calls::TimedEvent> events;  // the call's events so far; only new ones are written
};

struct LogOptions {
  int busyTimeoutMs = 2000;        // how long a write waits for another writer's lock
  std::int64_t maxPages = 0;       // PRAGMA max_page_count when not 0: a size limit
  // Where messages go (from the writer thread); standard error when empty.
  std::function<void(const std::string&)> onMessage;
};

// Opens (and creates, or migrates forward) the database without a writer:
// for readers and for the tools. Returns nullptr and sets *error otherwise.
class Database {
 public:
  enum class Mode { ReadOnly, ReadWrite };
  static std::unique_ptr<Database> Open(const std::string& path, Mode mode, int busyTimeoutMs, std::string* error);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  Database(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_;
  std::string path_;
};

// The schema's statements for each version: the first version's tables, then
// what each later version adds. Migrate applies those above user_version.
const std::vector<std::vector<std::string>>& SchemaSteps();
bool Migrate(sqlite3* db, std::string* error);

class CallLog {
 public:
  // Opens the log, marks calls left open as interrupted and starts the writer.
  static std::unique_ptr<CallLog> Open(const std::string& path, LogOptions options, std::string* error);
  ~CallLog();  // writes what is queued, then stops the writer
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

  // A new call: its id is given at once; the row is written off this thread.
  std::int64_t Begin(LoggedCall call);
  // The call as it stands; `call.id` names it. Only the latest state of a call
  // waiting to be written is kept.
  void Update(LoggedCall call);
  void End(LoggedCall call);
  // Waits until everything queued so far has been tried once.
  void Flush();
  // Whether a call that ended is not in the database yet: queued, being
  // written, or held back by a write that failed.
  bool EndsWaiting() const;
  // Calls marked interrupted by Open.
  std::int64_t interruptedAtOpen() const { return interrupted_; }
  // Empty while writes succeed; else what is not being logged and why.
  std::string trouble() const;

 private:
  struct Writer;
  explicit CallLog(std::unique_ptr<Writer> w);
  std::unique_ptr<Writer> w_;
  std::int64_t interrupted_ = 0;
};

// $XDG_STATE_HOME/pavrino/calls.sqlite, or ~/.local/state/pavrino/calls.sqlite.
std::string DefaultLogPath();

// Text for the database: bytes 0x80..0xFF that do not form UTF-8 taken as
// Latin-1 characters (caller-ID names come as the decoder copied them).
std::string ToUtf8(const std::string& s);

}  // namespace pavrino::calllog

#endif  // PAVRINO_TOOLS_CALL_LOG_H
