#include "CallQuery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "RecordingFiles.h"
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

// The record folder, open while the prune runs. A folder that is not there
// holds no recordings to remove; one that cannot be opened leaves them in
// place, said once when there is one to remove.
class RecordFolder {
 public:
  explicit RecordFolder(const std::string& path) : path_(path) {
    if (path.empty()) return;
    fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    missing_ = fd_ < 0 && errno == ENOENT;
    if (fd_ < 0 && !missing_) openError_ = path + ": " + std::strerror(errno) + ", its recordings left in place";
  }
  RecordFolder(const RecordFolder&) = delete;
  RecordFolder& operator=(const RecordFolder&) = delete;
  ~RecordFolder() {
    if (fd_ >= 0) close(fd_);
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  bool missing() const { return missing_; }
  // Why the folder could not be opened, the first time it is asked; then empty.
  std::string TakeOpenError() { return std::move(openError_); }

 private:
  std::string path_;
  int fd_ = -1;
  bool missing_ = false;
  std::string openError_;
};

// Removes a call's recording, all its files, and the JSON file beside it;
// counts what it did. The last part goes first, so that a failure leaves the
// recording's first files, as a recording in progress has them.
void RemoveRecording(RecordFolder& folder, const std::string& name, PruneResult* result) {
  if (folder.path().empty() || !tools::IsPlainFileName(name) || (folder.fd() < 0 && !folder.missing())) {
    const std::string why = folder.TakeOpenError();
    if (!why.empty()) result->problems.push_back(why);
    ++result->leftInPlace;
    return;
  }
  if (folder.fd() < 0) return;
  std::string blocked;
  const std::vector<tools::RecordingFile> files = tools::RecordingFiles(folder.fd(), name, &blocked);
  if (!blocked.empty()) result->problems.push_back(folder.path() + "/" + blocked + ": not a plain file, left in place");
  if (files.empty()) return;
  for (auto f = files.rbegin(); f != files.rend(); ++f) {
    if (unlinkat(folder.fd(), f->name.c_str(), 0) != 0) {
      result->problems.push_back(folder.path() + "/" + f->name + ": " + std::strerror(errno));
      ++result->leftInPlace;
      return;
    }
    ++result->files;
    result->recordingBytes += f->bytes;
  }
  ++result->recordings;
  const std::string json = tools::RecordingJsonName(name);
  struct stat js {};
  if (fstatat(folder.fd(), json.c_str(), &js, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(js.st_mode))
    unlinkat(folder.fd(), json.c_str(), 0);
}

// The bytes of a call's recording: its files as they are, or as the call log
// has them when its first file is not there.
std::int64_t RecordingSize(const RecordFolder& folder, const CallRow& c) {
  if (c.recording.empty()) return 0;
  std::int64_t bytes = 0;
  const std::vector<tools::RecordingFile> files = tools::RecordingFiles(folder.fd(), c.recording);
  for (const tools::RecordingFile& f : files) bytes += f.bytes;
  return files.empty() ? c.recordingBytes : bytes;
}

}  // namespace

bool PruneCalls(sqlite3* db, const PruneRequest& req, PruneResult* result, std::string* error) {
  *result = {};
  RecordFolder folder(req.recordingsDir);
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
      recordingTotal += RecordingSize(folder, c);
    }
    if (!open.ok()) return Fail(open, error);
    for (const CallRow& c : candidates) recordingTotal += RecordingSize(folder, c);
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
    recordingTotal -= RecordingSize(folder, c);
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
    if (!c->recording.empty()) RemoveRecording(folder, c->recording, result);
  }
  return true;
}

std::string PrunedRecordings(const PruneResult& r) {
  std::string s = std::to_string(r.recordings) + " recordings";
  if (r.files != r.recordings) s += " in " + std::to_string(r.files) + " files";
  return s + " (" + std::to_string(r.recordingBytes) + " bytes)";
}

}  // namespace pavrino::calllog
