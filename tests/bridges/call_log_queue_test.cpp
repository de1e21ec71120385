// The calls waiting for a broker in the call log's database: the queue's
// order, ids and bound as a table of steps, each ending with what the
// sqlite3 program finds in the table; a database of the version before,
// brought forward; a database locked by another writer.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CallLog.h"
#include "CallLogQueue.h"
#include "ChildProcess.h"
#include "CollectedLog.h"

using namespace pavrino::bridges;
using pavrino::testsupport::Sqlite;
using pavrino::testsupport::TempDir;

namespace {

std::shared_ptr<CallLogQueue> OpenQueue(const std::string& db, std::size_t capacity, const CollectedLog& logs,
                                        int busyTimeoutMs = 2000) {
  std::string error;
  auto q = CallLogQueue::Open(db, capacity, busyTimeoutMs, logs.sink(), &error);
  EXPECT_TRUE(q) << error;
  return q;
}

std::string Ids(const std::vector<OutboundRecord>& records) {
  std::string out;
  for (const OutboundRecord& r : records) out += (out.empty() ? "" : ",") + std::to_string(r.id);
  return out;
}

}  // namespace

TEST(CallLogQueue, OrderIdsAndBoundAcrossReopens) {
  if (!pavrino::testsupport::HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
  struct Case {
    const char* name;
    std::size_t capacity;
    // Steps: "push" (kept), "full" (a push refused), "rm ID", "flush" (the
    // writer has caught up), "reopen [CAPACITY]", "oldest AFTER COUNT" (its
    // ids go to the trace).
    std::vector<std::string> steps;
    std::string trace;  // "ids;" per oldest step
    std::string queue;  // the ids left, oldest first
    std::string table;  // id|topic|payload as sqlite3 reads the table once the queue is closed
  };
  const Case cases[] = {
      {"oldest first, removed from anywhere; an unknown id or one removed twice is ignored", 10,
       {"push", "push", "push", "push", "rm 2", "rm 9", "rm 2", "oldest 0 2", "oldest 1 5", "oldest 4 5"},
       "1,3;3,4;;", "1,3,4", "1|t/1|p1\n3|t/3|p3\n4|t/4|p4\n"},
      {"what waits at a close is there after the reopen, in order, and new ids follow it", 10,
       {"push", "push", "push", "rm 1", "reopen", "oldest 0 9", "push"},
       "2,3;", "2,3,4", "2|t/2|p2\n3|t/3|p3\n4|t/4|p4\n"},
      {"ids never come again, even once the table has been empty", 10,
       {"push", "push", "flush", "rm 1", "rm 2", "reopen", "push"}, "", "3", "3|t/3|p3\n"},
      {"at the bound a push is refused until a record leaves", 2,
       {"push", "push", "full", "rm 1", "push", "full"}, "", "2,3", "2|t/2|p2\n3|t/3|p3\n"},
      {"more left than a smaller bound holds: kept, and nothing is pushed until there is room", 3,
       {"push", "push", "push", "reopen 2", "full", "rm 1", "full", "rm 2", "push"},
       "", "3,4", "3|t/3|p3\n4|t/4|p4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = dir / "calls.sqlite";
    CollectedLog logs;
    auto q = OpenQueue(db, c.capacity, logs);
    ASSERT_TRUE(q);
    int pushes = 0;
    std::string trace;
    for (const std::string& step : c.steps) {
      SCOPED_TRACE(step);
      std::istringstream in(step);
      std::string verb;
      in >> verb;
      if (verb == "push" || verb == "full") {
        // The payload's number is the push's own count, not the id it gets.
        ++pushes;
        EXPECT_EQ(q->Push("t/" + std::to_string(pushes), "p" + std::to_string(pushes)), verb == "push");
        if (verb == "full") --pushes;
      } else if (verb == "rm") {
        std::uint64_t id = 0;
        in >> id;
        q->Remove(id);
      } else if (verb == "flush") {
        q->Flush();
      } else if (verb == "reopen") {
        std::size_t capacity = c.capacity;
        in >> capacity;
        q.reset();
        q = OpenQueue(db, capacity, logs);
        ASSERT_TRUE(q);
      } else if (verb == "oldest") {
        std::uint64_t after = 0;
        std::size_t count = 0;
        in >> after >> count;
        trace += Ids(q->Oldest(after, count)) + ";";
      }
    }
    EXPECT_EQ(trace, c.trace);
    EXPECT_EQ(Ids(q->Oldest(0, 100)), c.queue);
    EXPECT_EQ(q->Size(), static_cast<std::size_t>(std::count(c.queue.begin(), c.queue.end(), ',') + !c.queue.empty()));
    EXPECT_TRUE(q->Lasting());
    q.reset();
    EXPECT_EQ(Sqlite(db, "SELECT id, topic, CAST(payload AS TEXT) FROM outbound ORDER BY id"), c.table);
    EXPECT_EQ(logs.All(), "");
  }
}

TEST(CallLogQueue, PayloadBytesKeptExactlyAndAnOlderDatabaseBroughtForward) {
  if (!pavrino::testsupport::HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
  TempDir dir;
  const std::string db = dir / "calls.sqlite";
  // A call log of the version before, as the sqlite3 program makes it, with a call in it.
  std::string sql;
  for (int v = 0; v < 2; ++v)
    for (const std::string& s : pavrino::calllog::SchemaSteps()[static_cast<std::size_t>(v)]) sql += s + ";\n";
  sql += "INSERT INTO calls (id, status, line, device, channel, start_utc, end_utc, line_start, line_end, direction, "
         "outcome) VALUES (7, 'ended', 2, 0, 2, 1000, 2000, 0, 16000, 'incoming', 'missed');\nPRAGMA user_version = 2;";
  ASSERT_EQ(Sqlite(db, sql), "");
  CollectedLog logs;
  const std::string payload = std::string("{\"name\":\"CAF\xC9\"}\n", 16) + std::string(1, '\0') + "end";
  {
    auto q = OpenQueue(db, 10, logs);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->leftAtOpen(), 0u);
    ASSERT_TRUE(q->Push("site/h1/dev0/ch2/call", payload));
  }
  EXPECT_EQ(Sqlite(db, "PRAGMA user_version; SELECT id, status FROM calls; SELECT id, topic, hex(payload) FROM outbound;"),
            "4\n7|ended\n1|site/h1/dev0/ch2/call|7B226E616D65223A22434146C9227D0A00656E64\n");
  auto q = OpenQueue(db, 10, logs);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->leftAtOpen(), 1u);
  const auto back = q->Oldest(0, 10);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].payload, payload);
  EXPECT_EQ(logs.All(), "");
}

// Another writer holds the database: the records wait in memory, the
// trouble is named once, and they are written once the lock is gone; what
// still cannot be written at the close is named as lost.
TEST(CallLogQueue, ALockedDatabaseIsNamedAndWrittenLater) {
  if (!pavrino::testsupport::HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
  TempDir dir;
  const std::string db = dir / "calls.sqlite";
  CollectedLog logs;
  auto q = OpenQueue(db, 10, logs, 50);
  ASSERT_TRUE(q);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(q->Push("t/1", "p1"));
  q->Flush();
  ASSERT_TRUE(q->Push("t/2", "p2"));
  q->Flush();
  EXPECT_EQ(logs.Count("warning: call log " + db + ": cannot keep the calls waiting for the broker (database is locked)"),
            1)
      << logs.All();
  EXPECT_EQ(q->Size(), 2u);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(pavrino::testsupport::WaitFor([&] { return logs.Has("writing again"); }, 5)) << logs.All();
  EXPECT_EQ(Sqlite(db, "SELECT id, topic FROM outbound"), "1|t/1\n2|t/2\n");

  // Locked again at the close: one record not kept, one removal not made.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  q->Remove(1);
  ASSERT_TRUE(q->Push("t/3", "p3"));
  q->Close();
  EXPECT_TRUE(logs.Has("error: call log " + db + ": 1 calls waiting for the broker could not be kept (database is "
                       "locked) and are lost with this process"))
      << logs.All();
  EXPECT_TRUE(logs.Has("warning: call log " + db + ": 1 calls the broker has could not be struck off (database is "
                       "locked) and go out again after the next start"))
      << logs.All();
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(Sqlite(db, "SELECT id, topic FROM outbound"), "1|t/1\n2|t/2\n");
}
