// The call log on real database files, each read back with the sqlite3
// command-line program as the independent reader: what is written when,
// the schema and its migration, a monitor killed mid-call, and databases
// that are locked, full, read-only, corrupt or newer.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "FileText.h"
#include "CallLog.h"

namespace {

using namespace pavrino;
using namespace pavrino::calllog;

using pavrino::testfiles::Slurp;

// A call as the monitor would log it: incoming, answered, with a caller ID.
LoggedCall SampleCall(std::int64_t wallStartMs, std::int64_t lengthSamples) {
  calls::CallInput in;
  in.start = 1000;
  in.end = 1000 + lengthSamples;
  in.wallStartMs = wallStartMs;
  in.events.push_back({2000, {tools::EventKind::Ring, 0, 0, 17, ""}});
  in.events.push_back({5000, {tools::EventKind::CallerId, 0, 0, 0, "|T12251030|R5550100|NO'BRIEN; DROP TABLE calls;--"}});
  calls::AddVoice(&in, 20000, in.end);
  LoggedCall c;
  c.device = 1;
  c.channel = 3;
  c.devicePath = "/tmp/dev/dev1";
  c.label = "Front desk";
  c.record = calls::ModelCall(in);
  c.events = in.events;
  return c;
}

class CallLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/pavrino-calllog-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    db_ = dir_ + "/calls.sqlite";
    options_.busyTimeoutMs = 50;
    options_.onMessage = [this](const std::string& m) {
      std::lock_guard<std::mutex> lock(messagesMutex_);
      messages_ += m + "\n";
    };
  }
  void TearDown() override {
    std::system(("chattr -i '" + db_ + "' 2>/dev/null; rm -rf '" + dir_ + "'").c_str());
  }

  // What the sqlite3 program prints for `sql` on the database, fields split by '|'.
  std::string Sqlite(const std::string& sql) {
    const std::string in = dir_ + "/query.sql", out = dir_ + "/query.out";
    std::ofstream(in) << sql << "\n";
    const int status = std::system(("sqlite3 -batch '" + db_ + "' <'" + in + "' >'" + out + "' 2>&1").c_str());
    EXPECT_EQ(status, 0) << Slurp(out);
    return Slurp(out);
  }

  std::string Messages() {
    std::lock_guard<std::mutex> lock(messagesMutex_);
    return messages_;
  }

  std::unique_ptr<CallLog> Open() {
    std::string error;
    auto log = CallLog::Open(db_, options_, &error);
    EXPECT_TRUE(log) << error;
    return log;
  }

  std::string dir_, db_;
  LogOptions options_;
  std::mutex messagesMutex_;
  std::string messages_;
};

TEST_F(CallLogFile, WritesACallWhenItStartsAndAgainWhenItEnds) {
  auto log = Open();
  ASSERT_TRUE(log);
  LoggedCall c = SampleCall(1766658600000, 16000 * 3);
  auto events = c.events;
  c.events.resize(1);
  c.id = log->Begin(c);
  EXPECT_EQ(c.id, 1);
  log->Flush();
  EXPECT_EQ(Sqlite("PRAGMA journal_mode; PRAGMA user_version; SELECT id, status, line, label, events FROM calls;"),
            "wal\n4\n1|open|11|Front desk|2\n");
  EXPECT_EQ(Sqlite("SELECT count(*) FROM events;"), "1\n");
  c.events = events;
  log->End(c);
  log->Flush();
  // The caller's name reaches the database as a value, quote and all.
  EXPECT_EQ(Sqlite("SELECT status, direction, outcome, number, name, cid_date, start_utc, end_utc, answer_ms, talk_ms "
                   "FROM calls;"),
            "ended|incoming|answered|5550100|O'BRIEN; DROP TABLE calls;--|12251030|1766658600000|1766658603000|1187|"
            "1812\n");
  EXPECT_EQ(Sqlite("SELECT seq, at_ms, kind, value, text FROM events ORDER BY seq;"),
            "0|62|ring|17|\n1|250|callerid|0||T12251030|R5550100|NO'BRIEN; DROP TABLE calls;--\n");
  EXPECT_EQ(Sqlite("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'calls_%' ORDER BY name;"),
            "calls_host\ncalls_line\ncalls_number\ncalls_start\n");
  EXPECT_EQ(Messages(), "");
}

TEST_F(CallLogFile, EverythingQueuedIsWrittenBeforeTheLogCloses) {
  {
    auto log = Open();
    ASSERT_TRUE(log);
    for (int i = 0; i < 300; ++i) {
      LoggedCall c = SampleCall(1766658600000 + i * 1000, 1600);
      c.id = log->Begin(c);
      log->End(c);
    }
  }
  EXPECT_EQ(Sqlite("SELECT count(*), min(id), max(id), sum(status = 'ended') FROM calls;"), "300|1|300|300\n");
  EXPECT_EQ(Sqlite("PRAGMA integrity_check;"), "ok\n");
}

TEST_F(CallLogFile, AMonitorKilledMidCallLeavesTheCallAsOfItsLastUpdate) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    auto log = CallLog::Open(db_, options_, &error);
    if (!log) _exit(3);
    LoggedCall done = SampleCall(1766658600000, 16000);
    done.id = log->Begin(done);
    log->End(done);
    LoggedCall c = SampleCall(1766658700000, 16000);
    c.id = log->Begin(c);
    c = SampleCall(1766658700000, 16000 * 5);  // five seconds into the call
    c.id = 2;
    log->Update(c);
    log->Flush();
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(Sqlite("SELECT id, status, end_utc - start_utc FROM calls ORDER BY id;"), "1|ended|1000\n2|open|5000\n");

  auto log = Open();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->interruptedAtOpen(), 1);
  EXPECT_EQ(Sqlite("SELECT id, status, end_utc - start_utc FROM calls ORDER BY id;"),
            "1|ended|1000\n2|interrupted|5000\n");
  // New calls carry on after the ids there are.
  EXPECT_EQ(log->Begin(SampleCall(1766658800000, 16000)), 3);
}

TEST_F(CallLogFile, AVersionOneDatabaseIsMigratedWithItsCallsKept) {
  // A database as the first version wrote it, made by the sqlite3 program.
  std::string sql;
  for (const std::string& s : SchemaSteps()[0]) sql += s + ";\n";
  sql += "INSERT INTO calls (id, status, line, device, channel, start_utc, end_utc, line_start, line_end, direction, "
         "outcome, number) VALUES (7, 'ended', 2, 0, 2, 1000, 2000, 0, 16000, 'incoming', 'missed', '5550100');\n"
         "PRAGMA user_version = 1;";
  Sqlite(sql);
  auto log = Open();
  ASSERT_TRUE(log);
  EXPECT_EQ(Sqlite("PRAGMA user_version; SELECT id, status, number, book_flags, recording_bytes, host IS NULL "
                   "FROM calls;"),
            "4\n7|ended|5550100||0|1\n");
  EXPECT_EQ(log->Begin(SampleCall(1766658800000, 16000)), 8);
  log->Flush();
  EXPECT_EQ(Sqlite("SELECT count(*) FROM events WHERE call_id = 8;"), "2\n");
}

// A call of another host (the central view) keeps its host; one that
// comes again, under a new id of this log, also after the log was opened
// anew, is not logged twice. Local calls have no host.
TEST_F(CallLogFile, AHostsCallIsLoggedOnceByHostAndCallId) {
  {
    auto log = Open();
    ASSERT_TRUE(log);
    LoggedCall local = SampleCall(1766658600000, 16000);
    local.id = log->Begin(local);
    log->End(local);
    LoggedCall remote = SampleCall(1766658700000, 16000);
    remote.host = "front-desk";
    remote.remoteId = "front-desk-1766658000000-1";
    for (int copy = 0; copy < 2; ++copy) {
      LoggedCall c = remote;
      c.id = log->Begin(c);
      log->End(c);
      log->Flush();
    }
    LoggedCall other = remote;  // the same call id from another host is another call
    other.host = "back-office";
    other.id = log->Begin(other);
    log->End(other);
  }
  auto log = Open();
  ASSERT_TRUE(log);
  LoggedCall again = SampleCall(1766658700000, 16000);
  again.host = "front-desk";
  again.remoteId = "front-desk-1766658000000-1";
  again.id = log->Begin(again);
  log->End(again);
  log->Flush();
  EXPECT_EQ(Sqlite("SELECT id, status, coalesce(host, 'NULL'), coalesce(host_call_id, 'NULL') FROM calls ORDER BY id;"),
            "1|ended|NULL|NULL\n2|ended|front-desk|front-desk-1766658000000-1\n"
            "4|ended|back-office|front-desk-1766658000000-1\n");
  EXPECT_EQ(Sqlite("SELECT call_id, count(*) FROM events GROUP BY call_id;"), "1|2\n2|2\n4|2\n");
}

// A database of the version before the hosts: its calls are kept, as the
// monitor's own (no host).
TEST_F(CallLogFile, AVersionThreeDatabaseGainsTheHostColumn) {
  std::string sql;
  for (std::size_t step = 0; step < 3; ++step)
    for (const std::string& s : SchemaSteps()[step]) sql += s + ";\n";
  sql += "INSERT INTO calls (id, status, line, device, channel, start_utc, end_utc, line_start, line_end, direction, "
         "outcome, number) VALUES (3, 'ended', 2, 0, 2, 1000, 2000, 0, 16000, 'incoming', 'missed', '5550100');\n"
         "PRAGMA user_version = 3;";
  Sqlite(sql);
  auto log = Open();
  ASSERT_TRUE(log);
  EXPECT_EQ(Sqlite("PRAGMA user_version; SELECT id, number, host IS NULL, host_call_id IS NULL FROM calls;"),
            "4\n3|5550100|1|1\n");
}

TEST_F(CallLogFile, ADatabaseItCannotUseIsNamedAndLeftAsItWas) {
  struct Case {
    const char* name;
    std::string setup;     // sqlite3 input, or empty
    std::string contents;  // else the file's bytes
    const char* message;
  };
  const Case cases[] = {
      {"newer schema", "CREATE TABLE calls (id INTEGER PRIMARY KEY); PRAGMA user_version = 99;", "",
       "schema version 99 is newer than this program's (4); nothing was changed"},
      {"not a database", "", std::string(4096, 'x'), "file is not a database"},
      {"another program's database", "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('keep');", "",
       "not a call log (it holds tables of its own); nothing was changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(db_.c_str());
    if (!c.setup.empty()) Sqlite(c.setup);
    else std::ofstream(db_, std::ios::binary) << c.contents;
    const std::string before = Slurp(db_);
    std::string error;
    EXPECT_FALSE(CallLog::Open(db_, options_, &error));
    EXPECT_NE(error.find(db_ + ": "), std::string::npos) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_TRUE(Slurp(db_) == before) << "the file was changed";
  }
}

TEST_F(CallLogFile, AReadOnlyDatabaseIsNamed) {
  { auto log = Open(); }
  // Root writes through permissions; an immutable file stops root too.
  const bool root = geteuid() == 0;
  if (root ? std::system(("chattr +i '" + db_ + "' 2>/dev/null").c_str()) != 0 : chmod(db_.c_str(), 0444) != 0)
    GTEST_SKIP() << "cannot make the file read-only here";
  std::string error;
  EXPECT_FALSE(CallLog::Open(db_, options_, &error));
  EXPECT_EQ(error, db_ + ": the database is read-only");
}

TEST_F(CallLogFile, ALockedDatabaseHoldsTheCallsBackAndWritesThemOnceItIsFree) {
  auto log = Open();
  ASSERT_TRUE(log);
  LoggedCall first = SampleCall(1766658600000, 16000);
  first.id = log->Begin(first);
  log->End(first);
  log->Flush();
  EXPECT_FALSE(log->EndsWaiting());

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  LoggedCall second = SampleCall(1766658700000, 16000);
  second.id = log->Begin(second);
  log->End(second);
  log->Flush();
  EXPECT_NE(Messages().find("cannot write (database is locked"), std::string::npos) << Messages();
  EXPECT_NE(log->trouble().find("1 calls not logged yet: database is locked"), std::string::npos) << log->trouble();
  // The panel's history asks again while an ended call is held back.
  EXPECT_TRUE(log->EndsWaiting());

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  for (int i = 0; i < 100 && !log->trouble().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log->trouble(), "");
  EXPECT_FALSE(log->EndsWaiting());
  EXPECT_NE(Messages().find("writing again"), std::string::npos) << Messages();
  EXPECT_EQ(Sqlite("SELECT id, status FROM calls ORDER BY id;"), "1|ended\n2|ended\n");
}

TEST_F(CallLogFile, AFullDatabaseKeepsWhatItHasAndSaysWhatIsNotLogged) {
  options_.maxPages = 12;  // a few pages: a disk that fills up
  {
    auto log = Open();
    ASSERT_TRUE(log);
    for (int i = 0; i < 3; ++i) {
      LoggedCall c = SampleCall(1766658600000 + i * 1000, 16000);
      c.id = log->Begin(c);
      log->End(c);
    }
    log->Flush();
    ASSERT_EQ(Messages(), "");
    LoggedCall big = SampleCall(1766658700000, 16000);
    for (int i = 0; i < 5000; ++i) big.events.push_back({3000, {tools::EventKind::CallerId, 1, 0, 0, std::string(60, 'N')}});
    big.id = log->Begin(big);
    log->End(big);
    log->Flush();
    EXPECT_NE(Messages().find("cannot write (database or disk is full"), std::string::npos) << Messages();
  }
  // Closing gives the held-back call up, by name.
  EXPECT_NE(Messages().find("call 4 (dev1 ch 3, started 2025-12-25T10:31:40Z) not logged"), std::string::npos)
      << Messages();
  EXPECT_EQ(Sqlite("PRAGMA integrity_check; SELECT count(*), sum(status = 'ended') FROM calls;"), "ok\n3|3\n");
}

TEST(CallLogPath, DefaultIsUnderTheStateHome) {
  const char* saved = std::getenv("XDG_STATE_HOME");
  const std::string keep = saved ? saved : "";
  setenv("XDG_STATE_HOME", "/var/tmp/state", 1);
  EXPECT_EQ(DefaultLogPath(), "/var/tmp/state/pavrino/calls.sqlite");
  unsetenv("XDG_STATE_HOME");
  setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root", 1);
  EXPECT_EQ(DefaultLogPath(), std::string(std::getenv("HOME")) + "/.local/state/pavrino/calls.sqlite");
  if (saved) setenv("XDG_STATE_HOME", keep.c_str(), 1);
}

}  // namespace
