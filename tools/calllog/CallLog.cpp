#include "CallLog.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "Sql.h"

namespace pavrino::calllog {

namespace {

// Ended calls kept in memory while the database cannot be written; past this
// the oldest are given up (and named), so a log that stays broken cannot grow
// the monitor without bound.
constexpr std::size_t kMaxPendingEnded = 1000;
// How long the writer waits before it tries a failed write again.
constexpr auto kRetryInterval = std::chrono::seconds(1);

const char* EventKindName(tools::EventKind k) {
  switch (k) {
    case tools::EventKind::Ring: return "ring";
    case tools::EventKind::Tone: return "tone";
    case tools::EventKind::Dtmf: return "dtmf";
    case tools::EventKind::CallerId: return "callerid";
    case tools::EventKind::Unparsed: break;
  }
  return "unparsed";
}

std::string UtcText(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Describe(const LoggedCall& c) {
  return "call " + std::to_string(c.id) + " (dev" + std::to_string(c.device) + " ch " + std::to_string(c.channel) +
         ", started " + UtcText(c.record.wallStartMs) + ")";
}

// Makes the folders above `path` (as mkdir -p), so that the default path works on a new account.
bool MakeParents(const std::string& path, std::string* error) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = dir + ": cannot create the folder: " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

int UserVersion(sqlite3* db, std::string* error) {
  Statement st(db, "PRAGMA user_version");
  if (!st.Step()) {
    *error = st.error();
    return -1;
  }
  return static_cast<int>(st.Int(0));
}

}  // namespace

const char* StatusName(CallStatus s) {
  switch (s) {
    case CallStatus::Open: return "open";
    case CallStatus::Ended: return "ended";
    case CallStatus::Interrupted: break;
  }
  return "interrupted";
}

// Version 1: the calls and their indices. Version 2: the phone book's flags,
// the recording's size and the calls' events. Version 3: the records waiting
// for a broker (CallLogQueue), oldest first by an id that never comes again
// (AUTOINCREMENT), so that they outlive a stop or a crash. Version 4: the
// host a call came from and its id there (NULL for the monitor's own lines).
const std::vector<std::vector<std::string>>& SchemaSteps() {
  static const std::vector<std::vector<std::string>> steps = {
      {R"(CREATE TABLE calls (
            id INTEGER PRIMARY KEY,
            status TEXT NOT NULL CHECK (status IN ('open', 'ended', 'interrupted')),
            line INTEGER NOT NULL,
            device INTEGER NOT NULL,
            channel INTEGER NOT NULL,
            device_path TEXT NOT NULL DEFAULT '',
            label TEXT NOT NULL DEFAULT '',
            start_utc INTEGER NOT NULL,
            end_utc INTEGER NOT NULL,
            line_start INTEGER NOT NULL,
            line_end INTEGER NOT NULL,
            direction TEXT NOT NULL,
            outcome TEXT NOT NULL,
            ring_ms INTEGER NOT NULL DEFAULT 0,
            answer_ms INTEGER,
            talk_ms INTEGER NOT NULL DEFAULT 0,
            far_end_heard INTEGER NOT NULL DEFAULT 0,
            digits TEXT NOT NULL DEFAULT '',
            cid_date TEXT NOT NULL DEFAULT '',
            number TEXT NOT NULL DEFAULT '',
            name TEXT NOT NULL DEFAULT '',
            cid_text TEXT NOT NULL DEFAULT '',
            cid_errors TEXT NOT NULL DEFAULT '',
            book_name TEXT NOT NULL DEFAULT '',
            rings INTEGER NOT NULL DEFAULT 0,
            tones INTEGER NOT NULL DEFAULT 0,
            events INTEGER NOT NULL DEFAULT 0,
            recording TEXT NOT NULL DEFAULT ''))",
       "CREATE INDEX calls_number ON calls (number)", "CREATE INDEX calls_line ON calls (line, start_utc)",
       "CREATE INDEX calls_start ON calls (start_utc)"},
      {"ALTER TABLE calls ADD COLUMN book_flags TEXT NOT NULL DEFAULT ''",
       "ALTER TABLE calls ADD COLUMN recording_bytes INTEGER NOT NULL DEFAULT 0",
       R"(CREATE TABLE events (
            call_id INTEGER NOT NULL REFERENCES calls (id) ON DELETE CASCADE,
            seq INTEGER NOT NULL,
            at_ms INTEGER NOT NULL,
            kind TEXT NOT NULL,
            value INTEGER NOT NULL,
            text TEXT NOT NULL,
            PRIMARY KEY (call_id, seq)) WITHOUT ROWID)"},
      {R"(CREATE TABLE outbound (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            topic TEXT NOT NULL,
            payload BLOB NOT NULL,
            queued_utc INTEGER NOT NULL))"},
      {"ALTER TABLE calls ADD COLUMN host TEXT", "ALTER TABLE calls ADD COLUMN host_call_id TEXT",
       "CREATE INDEX calls_host ON calls (host, host_call_id)"},
  };
  static_assert(kSchemaVersion == 4, "SchemaSteps holds one step per version");
  return steps;
}

bool Migrate(sqlite3* db, std::string* error) {
  int version = UserVersion(db, error);
  if (version < 0) return false;
  if (version > kSchemaVersion) {
    *error = "schema version " + std::to_string(version) + " is newer than this program's (" +
             std::to_string(kSchemaVersion) + "); nothing was changed";
    return false;
  }
  const auto& steps = SchemaSteps();
  for (; version < kSchemaVersion; ++version) {
    if (!Exec(db, "BEGIN IMMEDIATE", error)) return false;
    bool ok = true;
    for (const std::string& sql : steps[static_cast<std::size_t>(version)]) ok = ok && Exec(db, sql.c_str(), error);
    // The version is one of this program's constants, never outside input.
    const std::string setVersion = "PRAGMA user_version = " + std::to_string(version + 1);
    ok = ok && Exec(db, setVersion.c_str(), error) && Exec(db, "COMMIT", error);
    if (!ok) {
      Exec(db, "ROLLBACK", nullptr);
      *error = "cannot bring the schema to version " + std::to_string(version + 1) + ": " + *error;
      return false;
    }
  }
  return true;
}

std::unique_ptr<Database> Database::Open(const std::string& path, Mode mode, int busyTimeoutMs, std::string* error) {
  std::string why;
  if (mode == Mode::ReadWrite && !MakeParents(path, &why)) {
    *error = why;
    return nullptr;
  }
  sqlite3* db = nullptr;
  const int flags = mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    *error = path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<Database> d(new Database(db, path));
  sqlite3_busy_timeout(db, busyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  if (mode == Mode::ReadWrite) {
    if (sqlite3_db_readonly(db, "main") == 1) {
      *error = path + ": the database is read-only";
      return nullptr;
    }
    // A database it cannot use is left exactly as it is: the version is
    // looked at before anything is written.
    const int version = UserVersion(db, &why);
    if (version < 0 || version > kSchemaVersion) {
      *error = path + ": " + (version < 0 ? why : "schema version " + std::to_string(version) +
                                                      " is newer than this program's (" +
                                                      std::to_string(kSchemaVersion) + "); nothing was changed");
      return nullptr;
    }
    // A database of something else is not made into a call log.
    if (version == 0) {
      Statement tables(db, "SELECT count(*) FROM sqlite_master");
      if (!tables.Step() || tables.Int(0) != 0) {
        *error = path + ": " + (tables.ok() ? "not a call log (it holds tables of its own); nothing was changed"
                                            : tables.error());
        return nullptr;
      }
    }
    // WAL: readers (pavrino-calls, the panel) never block the writer; NORMAL
    // syncs at checkpoints, which a killed process cannot undo.
    {
      Statement wal(db, "PRAGMA journal_mode = WAL");
      if (!wal.Step() || wal.Text(0) != "wal") {
        *error = path + ": " + (wal.ok() ? "cannot use write-ahead logging" : wal.error());
        return nullptr;
      }
    }
    if (!Exec(db, "PRAGMA synchronous = NORMAL", &why) || !Exec(db, "PRAGMA foreign_keys = ON", &why) ||
        !Migrate(db, &why)) {
      *error = path + ": " + why;
      return nullptr;
    }
    return d;
  }
  const int version = UserVersion(db, &why);
  if (version < 0) {
    *error = path + ": " + why;
    return nullptr;
  }
  if (version == 0) {
    *error = path + ": not a call log";
    return nullptr;
  }
  if (version != kSchemaVersion) {
    *error = path + ": schema version " + std::to_string(version) +
             (version > kSchemaVersion ? " is newer than this program's" : ", not this program's") + " (" +
             std::to_string(kSchemaVersion) + ")" +
             (version < kSchemaVersion ? "; open it once with write access to bring it up to date" : "");
    return nullptr;
  }
  return d;
}

Database::~Database() { sqlite3_close(db_); }

std::string DefaultLogPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/pavrino/calls.sqlite";
  const char* home = std::getenv("HOME");
  return std::string(home && home[0] ? home : ".") + "/.local/state/pavrino/calls.sqlite";
}

std::string ToUtf8(const std::string& s) {
  if (tools::IsUtf8(s)) return s;
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The writer: a queue of the calls' latest states, written by one thread in
// one transaction per batch.
struct CallLog::Writer {
  std::string path;
  LogOptions options;
  std::unique_ptr<Database> db;

  std::mutex m;
  std::condition_variable wake, tried;
  std::map<std::int64_t, LoggedCall> pending;  // by id: the latest state of each call not yet written
  std::uint64_t queued = 0;                    // states handed in
  std::uint64_t done = 0;                      // of them, tried at least once
  bool stopping = false;
  std::string trouble;                         // why the last batch failed; empty when it succeeded
  bool writingEnds = false;                    // the batch being written holds an ended call
  std::int64_t nextId = 1;

  // Writer thread only: how many of each open call's events are in the database.
  std::map<std::int64_t, std::size_t> eventsWritten;
  std::thread thread;

  void Say(const std::string& text) {
    if (options.onMessage) options.onMessage(text);
    else std::fprintf(stderr, "%s\n", text.c_str());
  }

  static bool HoldsEnded(const std::map<std::int64_t, LoggedCall>& calls) {
    for (const auto& [id, c] : calls)
      if (c.status != CallStatus::Open) return true;
    return false;
  }

  void Queue(LoggedCall call) {
    std::lock_guard<std::mutex> lock(m);
    pending[call.id] = std::move(call);
    ++queued;
    wake.notify_one();
  }

  bool WriteBatch(const std::map<std::int64_t, LoggedCall>& batch, std::string* error);
  void Run();
};

bool CallLog::Writer::WriteBatch(const std::map<std::int64_t, LoggedCall>& batch, std::string* error) {
  sqlite3* h = db->handle();
  if (!Exec(h, "BEGIN IMMEDIATE", error)) return false;
  Statement up(h, R"(INSERT INTO calls (id, status, line, device, channel, device_path, label, start_utc, end_utc,
        line_start, line_end, direction, outcome, ring_ms, answer_ms, talk_ms, far_end_heard, digits, cid_date,
        number, name, cid_text, cid_errors, book_name, book_flags, rings, tones, events, recording, recording_bytes,
        host, host_call_id)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22,
              ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32)
      ON CONFLICT (id) DO UPDATE SET status = excluded.status, label = excluded.label,
        end_utc = excluded.end_utc, line_end = excluded.line_end, direction = excluded.direction,
        outcome = excluded.outcome, ring_ms = excluded.ring_ms, answer_ms = excluded.answer_ms,
        talk_ms = excluded.talk_ms, far_end_heard = excluded.far_end_heard, digits = excluded.digits,
        cid_date = excluded.cid_date, number = excluded.number, name = excluded.name, cid_text = excluded.cid_text,
        cid_errors = excluded.cid_errors, book_name = excluded.book_name, book_flags = excluded.book_flags,
        rings = excluded.rings, tones = excluded.tones, events = excluded.events, recording = excluded.recording,
        recording_bytes = excluded.recording_bytes)");
  // A host's call that is in the log already (under another id: a copy
  // that came again, also before a restart) is not logged twice.
  Statement seen(h, "SELECT 1 FROM calls WHERE host = ?1 AND host_call_id = ?2 AND id != ?3");
  Statement ev(h, "INSERT OR IGNORE INTO events (call_id, seq, at_ms, kind, value, text) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  bool ok = up.ok() && ev.ok() && seen.ok();
  if (!ok) *error = !up.ok() ? up.error() : !ev.ok() ? ev.error() : seen.error();
  for (auto it = batch.begin(); ok && it != batch.end(); ++it) {
    const LoggedCall& c = it->second;
    if (!c.remoteId.empty()) {
      seen.Reset();
      seen.Bind(1, c.host).Bind(2, c.remoteId).Bind(3, c.id);
      if (seen.Step()) continue;
      if (!seen.ok()) {
        *error = seen.error();
        ok = false;
        break;
      }
    }
    const calls::CallRecord& r = c.record;
    std::string errors;
    for (const std::string& e : r.errors) errors += (errors.empty() ? "" : " ") + ToUtf8(e);
    up.Reset();
    up.Bind(1, c.id).Bind(2, std::string(StatusName(c.status))).Bind(3, c.device * 8 + c.channel).Bind(4, c.device)
        .Bind(5, c.channel).Bind(6, ToUtf8(c.devicePath)).Bind(7, c.label).Bind(8, r.wallStartMs).Bind(9, r.wallEndMs)
        .Bind(10, r.start).Bind(11, r.end).Bind(12, std::string(calls::DirectionName(r.direction)))
        .Bind(13, std::string(calls::OutcomeName(r.outcome))).Bind(14, r.ringMs);
    if (r.answerMs >= 0) up.Bind(15, r.answerMs);
    else up.BindNull(15);
    up.Bind(16, r.talkMs).Bind(17, r.farEndHeard ? 1 : 0).Bind(18, r.digits).Bind(19, ToUtf8(r.date))
        .Bind(20, ToUtf8(r.number)).Bind(21, ToUtf8(r.name)).Bind(22, ToUtf8(r.callerIdText)).Bind(23, errors)
        .Bind(24, c.bookName).Bind(25, c.bookFlags).Bind(26, r.rings).Bind(27, r.tones).Bind(28, r.events)
        .Bind(29, c.recording).Bind(30, c.recordingBytes);
    if (c.host.empty()) up.BindNull(31).BindNull(32);
    else up.Bind(31, c.host).Bind(32, c.remoteId);
    if (!up.Run()) {
      *error = up.error();
      ok = false;
      break;
    }
    auto w = eventsWritten.find(c.id);
    for (std::size_t i = w == eventsWritten.end() ? 0 : w->second; ok && i < c.events.size(); ++i) {
      const calls::TimedEvent& te = c.events[i];
      ev.Reset();
      const std::string text = te.event.kind == tools::EventKind::Dtmf ? std::string(1, te.event.digit) : ToUtf8(te.event.text);
      ev.Bind(1, c.id).Bind(2, static_cast<std::int64_t>(i)).Bind(3, calls::SamplesToMs(te.at - r.start))
          .Bind(4, std::string(EventKindName(te.event.kind))).Bind(5, te.event.value).Bind(6, text);
      if (!ev.Run()) {
        *error = ev.error();
        ok = false;
      }
    }
  }
  if (ok && !Exec(h, "COMMIT", error)) ok = false;
  if (!ok) {
    Exec(h, "ROLLBACK", nullptr);
    return false;
  }
  for (const auto& [id, c] : batch) {
    if (c.status == CallStatus::Open) eventsWritten[id] = c.events.size();
    else eventsWritten.erase(id);
  }
  return true;
}

void CallLog::Writer::Run() {
  std::unique_lock<std::mutex> lock(m);
  for (;;) {
    if (pending.empty()) {
      if (stopping) return;
      wake.wait(lock, [&] { return stopping || !pending.empty(); });
      continue;
    }
    std::map<std::int64_t, LoggedCall> batch;
    batch.swap(pending);
    const std::uint64_t upTo = queued;
    writingEnds = HoldsEnded(batch);
    lock.unlock();
    std::string error;
    const bool ok = WriteBatch(batch, &error);
    lock.lock();
    writingEnds = false;  // written, or back in `pending`
    std::vector<std::string> said;  // told once the lock is released
    if (ok) {
      if (!trouble.empty()) said.push_back("call log " + path + ": writing again; the calls held back are logged");
      trouble.clear();
    } else {
      // Keep each call's state unless a newer one came meanwhile, and try again.
      for (auto& [id, c] : batch) pending.emplace(id, std::move(c));
      std::size_t ended = 0;
      for (const auto& [id, c] : pending) ended += c.status != CallStatus::Open;
      for (auto it = pending.begin(); ended > kMaxPendingEnded && it != pending.end();) {
        if (it->second.status == CallStatus::Open) {
          ++it;
          continue;
        }
        said.push_back("call log " + path + ": " + Describe(it->second) + " not logged");
        it = pending.erase(it);
        --ended;
      }
      if (trouble != error) {
        said.push_back("call log " + path + ": cannot write (" + error + "); monitoring goes on, " +
            std::to_string(pending.size()) + " calls held back and tried again each second");
      }
      trouble = error;
    }
    if (!ok && stopping) {
      for (const auto& [id, c] : pending) said.push_back("call log " + path + ": " + Describe(c) + " not logged");
      pending.clear();
    }
    if (!said.empty()) {
      lock.unlock();
      for (const std::string& text : said) Say(text);
      lock.lock();
    }
    done = upTo;
    tried.notify_all();
    if (!ok) {
      if (stopping) return;
      wake.wait_for(lock, kRetryInterval, [&] { return stopping; });
    }
  }
}

CallLog::CallLog(std::unique_ptr<Writer> w) : w_(std::move(w)) {}

std::unique_ptr<CallLog> CallLog::Open(const std::string& path, LogOptions options, std::string* error) {
  auto db = Database::Open(path, Database::Mode::ReadWrite, options.busyTimeoutMs, error);
  if (!db) return nullptr;
  sqlite3* h = db->handle();
  std::string why;
  if (options.maxPages > 0) {
    const std::string limit = "PRAGMA max_page_count = " + std::to_string(options.maxPages);
    Exec(h, limit.c_str(), nullptr);
  }
  // Calls left open by a monitor that was killed: they end where their last update put them.
  Statement close(h, "UPDATE calls SET status = 'interrupted' WHERE status = 'open'");
  if (!close.Run()) {
    *error = path + ": " + close.error();
    return nullptr;
  }
  const std::int64_t interrupted = sqlite3_changes(h);
  Statement maxId(h, "SELECT COALESCE(MAX(id), 0) FROM calls");
  if (!maxId.Step()) {
    *error = path + ": " + maxId.error();
    return nullptr;
  }
  auto w = std::make_unique<Writer>();
  w->path = path;
  w->nextId = maxId.Int(0) + 1;
  w->options = std::move(options);
  w->db = std::move(db);
  std::unique_ptr<CallLog> log(new CallLog(std::move(w)));
  log->interrupted_ = interrupted;
  Writer* writer = log->w_.get();
  writer->thread = std::thread([writer] { writer->Run(); });
  return log;
}

CallLog::~CallLog() {
  {
    std::lock_guard<std::mutex> lock(w_->m);
    w_->stopping = true;
  }
  w_->wake.notify_all();
  w_->thread.join();
}

std::int64_t CallLog::Begin(LoggedCall call) {
  {
    std::lock_guard<std::mutex> lock(w_->m);
    call.id = w_->nextId++;
  }
  const std::int64_t id = call.id;
  call.status = CallStatus::Open;
  w_->Queue(std::move(call));
  return id;
}

void CallLog::Update(LoggedCall call) {
  call.status = CallStatus::Open;
  w_->Queue(std::move(call));
}

void CallLog::End(LoggedCall call) {
  if (call.status == CallStatus::Open) call.status = CallStatus::Ended;
  w_->Queue(std::move(call));
}

void CallLog::Flush() {
  std::unique_lock<std::mutex> lock(w_->m);
  const std::uint64_t target = w_->queued;
  w_->tried.wait(lock, [&] { return w_->done >= target; });
}

bool CallLog::EndsWaiting() const {
  std::lock_guard<std::mutex> lock(w_->m);
  return w_->writingEnds || Writer::HoldsEnded(w_->pending);
}

std::string CallLog::trouble() const {
  std::lock_guard<std::mutex> lock(w_->m);
  if (w_->trouble.empty()) return {};
  return std::to_string(w_->pending.size()) + " calls not logged yet: " + w_->trouble;
}

}  // namespace pavrino::calllog
