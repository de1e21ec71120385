#include "CallQuery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Sql.h"

namespace pavrino::calllog {

namespace {

constexpr const char* kColumns =
    "id, status, line, device, channel, device_path, label, start_utc, end_utc, direction, outcome, ring_ms, "
    "answer_ms, talk_ms, far_end_heard, digits, cid_date, number, name, cid_text, cid_errors, book_name, "
    "book_flags, rings, tones, events, recording, recording_bytes, host";

CallRow ReadRow(const Statement& st) {
  CallRow r;
  r.id = st.Int(0);
  r.status = st.Text(1);
  r.line = static_cast<int>(st.Int(2));
  r.device = static_cast<int>(st.Int(3));
  r.channel = static_cast<int>(st.Int(4));
  r.devicePath = st.Text(5);
  r.label = st.Text(6);
  r.startMs = st.Int(7);
  r.endMs = st.Int(8);
  r.direction = st.Text(9);
  r.outcome = st.Text(10);
  r.ringMs = st.Int(11);
  if (!st.IsNull(12)) r.answerMs = st.Int(12);
  r.talkMs = st.Int(13);
  r.farEndHeard = st.Int(14) != 0;
  r.digits = st.Text(15);
  r.cidDate = st.Text(16);
  r.number = st.Text(17);
  r.name = st.Text(18);
  r.cidText = st.Text(19);
  r.cidErrors = st.Text(20);
  r.bookName = st.Text(21);
  r.bookFlags = st.Text(22);
  r.rings = st.Int(23);
  r.tones = st.Int(24);
  r.events = st.Int(25);
  r.recording = st.Text(26);
  r.recordingBytes = st.Int(27);
  r.host = st.Text(28);  // NULL for the monitor's own lines: empty
  return r;
}

// The WHERE clause of a filter: fixed SQL fragments, each with its value bound
// in order by BindFilter.
struct Where {
  std::string sql;
  std::vector<std::string> texts;  // parameters in order: text or integer
  std::vector<std::int64_t> ints;
  std::vector<bool> isInt;
  void Add(const char* fragment, std::int64_t v) {
    sql += sql.empty() ? " WHERE " : " AND ";
    sql += fragment;
    ints.push_back(v);
    texts.emplace_back();
    isInt.push_back(true);
  }
  void Add(const char* fragment, const std::string& v, int uses = 1) {
    sql += sql.empty() ? " WHERE " : " AND ";
    sql += fragment;
    for (int i = 0; i < uses; ++i) {
      ints.push_back(0);
      texts.push_back(v);
      isInt.push_back(false);
    }
  }
  void Bind(Statement* st) const {
    for (std::size_t i = 0; i < isInt.size(); ++i) {
      const int n = static_cast<int>(i) + 1;
      if (isInt[i]) st->Bind(n, ints[i]);
      else st->Bind(n, texts[i]);
    }
  }
};

Where FilterWhere(const CallFilter& f) {
  Where w;
  if (f.sinceMs) w.Add("start_utc >= ?", *f.sinceMs);
  if (f.untilMs) w.Add("start_utc < ?", *f.untilMs);
  if (f.line) w.Add("line = ?", static_cast<std::int64_t>(*f.line));
  if (!f.label.empty()) w.Add("lower(label) = lower(?)", f.label);
  if (!f.host.empty()) w.Add("host = ?", f.host);
  if (!f.number.empty()) w.Add("instr(number, ?) > 0", f.number);
  if (!f.name.empty()) w.Add("(instr(lower(name), lower(?)) > 0 OR instr(lower(book_name), lower(?)) > 0)", f.name, 2);
  if (!f.direction.empty()) w.Add("direction = ?", f.direction);
  if (f.outcome == "interrupted") w.Add("status = ?", f.outcome);
  else if (!f.outcome.empty()) w.Add("outcome = ? AND status != 'open'", f.outcome);
  if (f.endedOnly) w.Add("status != ?", std::string("open"));
  if (f.afterId > 0) w.Add("id > ?", f.afterId);
  return w;
}

bool Fail(const Statement& st, std::string* error) {
  *error = st.error();
  return false;
}

}  // namespace

namespace {

// The SQL of ListCalls: the latest `limit` calls, shown oldest first.
std::string ListSql(const CallFilter& filter, const Where& w) {
  std::string sql = std::string("SELECT ") + kColumns + " FROM calls" + w.sql + " ORDER BY start_utc DESC, id DESC";
  if (filter.limit > 0) sql += " LIMIT " + std::to_string(filter.limit);  // a number of ours, not text
  return std::string("SELECT * FROM (") + sql + ") ORDER BY start_utc, id";
}

}  // namespace

bool ListCalls(sqlite3* db, const CallFilter& filter, std::vector<CallRow>* rows, std::string* error) {
  CallCursor cursor(db, filter);
  rows->clear();
  for (CallRow row; cursor.Next(&row);) rows->push_back(std::move(row));
  if (cursor.error().empty()) return true;
  *error = cursor.error();
  return false;
}

CallCursor::CallCursor(sqlite3* db, const CallFilter& filter) {
  const Where w = FilterWhere(filter);
  st_ = std::make_unique<Statement>(db, ListSql(filter, w).c_str());
  if (st_->ok()) w.Bind(st_.get());
  if (!st_->ok()) error_ = st_->error();
}

CallCursor::~CallCursor() = default;

bool CallCursor::Next(CallRow* row) {
  if (!error_.empty()) return false;
  if (st_->Step()) {
    *row = ReadRow(*st_);
    return true;
  }
  if (!st_->ok()) error_ = st_->error();
  return false;
}

bool ListCallsPage(sqlite3* db, const CallFilter& filter, std::int64_t offset, std::int64_t limit,
                   std::vector<CallRow>* rows, std::int64_t* total, std::string* error) {
  const Where w = FilterWhere(filter);
  Statement count(db, ("SELECT COUNT(*) FROM calls" + w.sql).c_str());
  if (!count.ok()) return Fail(count, error);
  w.Bind(&count);
  if (!count.Step()) return Fail(count, error);
  *total = count.Int(0);
  // Offset and limit are numbers of ours, bound after the filter's values.
  const int n = static_cast<int>(w.isInt.size());
  const std::string sql = std::string("SELECT ") + kColumns + " FROM calls" + w.sql +
                          " ORDER BY start_utc DESC, id DESC LIMIT ?" + std::to_string(n + 1) + " OFFSET ?" +
                          std::to_string(n + 2);
  Statement st(db, sql.c_str());
  if (!st.ok()) return Fail(st, error);
  w.Bind(&st);
  st.Bind(n + 1, limit);
  st.Bind(n + 2, offset);
  rows->clear();
  while (st.Step()) rows->push_back(ReadRow(st));
  return st.ok() || Fail(st, error);
}

bool GetCall(sqlite3* db, std::int64_t id, CallRow* row, std::vector<EventRow>* events, bool* found,
             std::string* error) {
  Statement st(db, (std::string("SELECT ") + kColumns + " FROM calls WHERE id = ?1").c_str());
  if (!st.ok()) return Fail(st, error);
  st.Bind(1, id);
  *found = st.Step();
  if (!st.ok()) return Fail(st, error);
  if (!*found) return true;
  *row = ReadRow(st);
  Statement ev(db, "SELECT seq, at_ms, kind, value, text FROM events WHERE call_id = ?1 ORDER BY seq");
  if (!ev.ok()) return Fail(ev, error);
  ev.Bind(1, id);
  events->clear();
  while (ev.Step()) events->push_back({ev.Int(0), ev.Int(1), ev.Int(3), ev.Text(2), ev.Text(4)});
  return ev.ok() || Fail(ev, error);
}

bool IsCallRecording(sqlite3* db, const std::string& recording, std::string* error) {
  Statement st(db, "SELECT 1 FROM calls WHERE recording = ?1 AND status != 'open' LIMIT 1");
  if (!st.ok()) return Fail(st, error);
  st.Bind(1, recording);
  return st.Step();
}

bool CallStats(sqlite3* db, const CallFilter& filter, std::vector<DayStats>* stats, std::string* error) {
  const Where w = FilterWhere(filter);
  const std::string sql =
      "SELECT line, MAX(label), date(start_utc / 1000, 'unixepoch', 'localtime') AS day, COUNT(*), "
      "SUM(outcome = 'answered'), SUM(outcome = 'missed' AND status != 'open'), SUM(talk_ms) FROM calls" +
      w.sql + " GROUP BY line, day ORDER BY line, day";
  Statement st(db, sql.c_str());
  if (!st.ok()) return Fail(st, error);
  w.Bind(&st);
  stats->clear();
  while (st.Step())
    stats->push_back({static_cast<int>(st.Int(0)), st.Text(1), st.Text(2), st.Int(3), st.Int(4), st.Int(5), st.Int(6)});
  return st.ok() || Fail(st, error);
}

bool DatabaseBytesInUse(sqlite3* db, std::int64_t* bytes, std::string* error) {
  Statement st(db, "SELECT (page_count - freelist_count) * page_size FROM pragma_page_count, pragma_freelist_count, "
                   "pragma_page_size");
  if (!st.Step()) return Fail(st, error);
  *bytes = st.Int(0);
  return true;
}

namespace {

// A recording's name as the monitor writes it: a plain file name, nothing
// that could lead out of the recordings' folder.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Removes a call's recording and the JSON file beside it; counts what it did.
void RemoveRecording(const std::string& dir, const std::string& name, PruneResult* result) {
  if (dir.empty() || !IsPlainFileName(name)) {
    ++result->leftInPlace;
    return;
  }
  const std::string path = dir + "/" + name;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (errno != ENOENT) result->problems.push_back(path + ": not a plain file, left in place");
    return;
  }
  if (unlink(path.c_str()) != 0) {
    result->problems.push_back(path + ": " + std::strerror(errno));
    ++result->leftInPlace;
    return;
  }
  ++result->recordings;
  result->recordingBytes += st.st_size;
  const std::size_t dot = name.rfind('.');
  const std::string json = dir + "/" + (dot == std::string::npos ? name : name.substr(0, dot)) + ".json";
  struct stat js {};
  if (lstat(json.c_str(), &js) == 0 && S_ISREG(js.st_mode)) unlink(json.c_str());
}

std::int64_t RecordingSize(const std::string& dir, const CallRow& c) {
  if (c.recording.empty()) return 0;
  struct stat st {};
  if (!dir.empty() && IsPlainFileName(c.recording) && stat((dir + "/" + c.recording).c_str(), &st) == 0)
    return st.st_size;
  return c.recordingBytes;
}

}  // namespace

bool PruneCalls(sqlite3* db, const PruneRequest& req, PruneResult* result, std::string* error) {
  *result = {};
  // The calls that may go, oldest first; open ones never.
  Statement st(db, (std::string("SELECT ") + kColumns +
                    " FROM calls WHERE status != 'open' ORDER BY start_utc, id").c_str());
  if (!st.ok()) return Fail(st, error);
  std::vector<CallRow> candidates;
  while (st.Step()) candidates.push_back(ReadRow(st));
  if (!st.ok()) return Fail(st, error);

  std::int64_t recordingTotal = 0;
  if (req.maxBytes) {
    Statement open(db, "SELECT id, recording, recording_bytes FROM calls WHERE status = 'open'");
    while (open.Step()) {
      CallRow c;
      c.recording = open.Text(1);
      c.recordingBytes = open.Int(2);
      recordingTotal += RecordingSize(req.recordingsDir, c);
    }
    if (!open.ok()) return Fail(open, error);
    for (const CallRow& c : candidates) recordingTotal += RecordingSize(req.recordingsDir, c);
  }

  if (!Exec(db, "BEGIN IMMEDIATE", error)) return false;
  Statement del(db, "DELETE FROM calls WHERE id = ?1");
  Statement delEvents(db, "DELETE FROM events WHERE call_id = ?1");
  if (!del.ok() || !delEvents.ok()) {
    *error = del.ok() ? delEvents.error() : del.error();
    Exec(db, "ROLLBACK", nullptr);
    return false;
  }
  std::vector<const CallRow*> removed;
  std::string why;
  for (const CallRow& c : candidates) {
    bool go = req.olderThanMs && c.startMs < req.nowMs - *req.olderThanMs;
    if (!go && req.maxBytes) {
      std::int64_t used = 0;
      if (!DatabaseBytesInUse(db, &used, &why)) break;
      go = used + recordingTotal > *req.maxBytes;
    }
    if (!go) break;  // the rest are newer, and within the bytes
    delEvents.Reset();
    delEvents.Bind(1, c.id);
    del.Reset();
    del.Bind(1, c.id);
    if (!delEvents.Run() || !del.Run()) {
      *error = delEvents.ok() ? del.error() : delEvents.error();
      Exec(db, "ROLLBACK", nullptr);
      return false;
    }
    recordingTotal -= RecordingSize(req.recordingsDir, c);
    removed.push_back(&c);
  }
  if (!why.empty()) *error = why;
  if (!why.empty() || !Exec(db, "COMMIT", error)) {
    Exec(db, "ROLLBACK", nullptr);
    return false;
  }
  // The files go only once their rows are gone for good.
  for (const CallRow* c : removed) {
    ++result->calls;
    if (!c->recording.empty()) RemoveRecording(req.recordingsDir, c->recording, result);
  }
  return true;
}

}  // namespace pavrino::calllog
