// pavrino-calls run as a command on call logs written by the call log
// library; what it prints is checked against the sqlite3 program's answers
// to the same questions, and its CSV and JSON read back by Python's csv and
// json modules.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "FileText.h"
#include "CallLog.h"
#include "Options.h"
#include "Output.h"

namespace {

using namespace pavrino;
using namespace pavrino::calllog;

struct Result {
  int status;
  std::string out, err;
};

using pavrino::testfiles::Slurp;

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

constexpr std::int64_t kDec25 = 1798192800000;  // 2026-12-25T10:00:00Z
constexpr std::int64_t kHour = 3600000, kDay = 24 * kHour;

struct CallCase {
  int device, channel;
  std::string label;
  std::int64_t startMs;
  enum Kind { Answered, Missed, Dialled, DialledNoAnswer } kind;
  std::string callerId;  // the caller-ID text, or empty
  std::string digits;
  std::string bookName, bookFlags, recording;
  bool open = false;
};

LoggedCall Make(const CallCase& s) {
  calls::CallInput in;
  in.start = 0;
  in.end = 16000 * 20;
  in.wallStartMs = s.startMs;
  const bool incoming = s.kind == CallCase::Answered || s.kind == CallCase::Missed;
  if (incoming) in.events.push_back({8000, {tools::EventKind::Ring, s.channel, 0, 17, ""}});
  if (!s.callerId.empty()) in.events.push_back({40000, {tools::EventKind::CallerId, s.channel, 0, 0, s.callerId}});
  std::int64_t at = 4000;
  if (!incoming) in.events.push_back({at, {tools::EventKind::Tone, s.channel, 0, 150000, ""}});
  for (char d : s.digits) in.events.push_back({at += 3200, {tools::EventKind::Dtmf, s.channel, d, 5, ""}});
  if (s.kind == CallCase::Answered || s.kind == CallCase::Dialled) calls::AddVoice(&in, 16000 * 8, in.end);
  LoggedCall c;
  c.device = s.device;
  c.channel = s.channel;
  c.label = s.label;
  c.bookName = s.bookName;
  c.bookFlags = s.bookFlags;
  c.recording = s.recording;
  c.record = calls::ModelCall(in);
  c.events = in.events;
  return c;
}

class CallsCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/pavrino-calls-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    db_ = dir_ + "/calls.sqlite";
    setenv("TZ", "UTC", 1);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void Write(const std::vector<CallCase>& callCases) {
    std::string error;
    LogOptions options;
    auto log = CallLog::Open(db_, options, &error);
    ASSERT_TRUE(log) << error;
    for (const CallCase& s : callCases) {
      LoggedCall c = Make(s);
      c.id = log->Begin(c);
      if (!s.open) log->End(c);
    }
  }

  // Runs a shell command line; standard output and error kept apart.
  Result Sh(const std::string& command) {
    const std::string out = dir_ + "/out", err = dir_ + "/err";
    const int status = std::system((command + " >'" + out + "' 2>'" + err + "'").c_str());
    return Result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
  }
  Result Calls(const std::string& args) { return Sh(std::string(PAVRINO_CALLS) + " --db '" + db_ + "' " + args); }
  std::string Sqlite(const std::string& sql) {
    const std::string file = dir_ + "/q.sql";
    std::ofstream(file) << sql << "\n";
    const Result r = Sh("sqlite3 -batch '" + db_ + "' <'" + file + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  std::string dir_, db_;
};

// A week of calls on three lines, with every kind of call and a name that
// holds a comma, a quote, a line break and a Latin-1 byte.
std::vector<CallCase> Week() {
  return {
      {0, 0, "Front desk", kDec25, CallCase::Answered, "|T12251000|R5550100|NCITY LIBRARY", "", "City Library", "vip",
       "dev0-ch0-20261225T100000.000Z.wav"},
      {0, 1, "Fax", kDec25 + kHour, CallCase::Missed, "|T12251100|RP|NP", "", "", "", ""},
      {0, 0, "Front desk", kDec25 + 2 * kHour, CallCase::Dialled, "", "5551234", "", "", ""},
      {1, 2, "", kDec25 + kDay - kHour, CallCase::DialledNoAnswer, "", "911", "", "", ""},
      {0, 0, "Front desk", kDec25 + kDay, CallCase::Answered, "|R5550199|NO\"NEIL, JOS\xC9\nX", "", "", "", ""},
      {0, 1, "Fax", kDec25 + kDay + kHour, CallCase::Missed, "|R5550100", "", "", "", "", true},
  };
}

// The IDs in pavrino-calls list's output, one line each after the header.
std::string ListedIds(const std::string& out) {
  std::istringstream in(out);
  std::string line, ids;
  std::getline(in, line);
  while (std::getline(in, line)) ids += line.substr(0, line.find(' ')) + "\n";
  return ids;
}

TEST_F(CallsCli, ListFindsWhatTheSameQueryFindsInSqlite) {
  Write(Week());
  {
    // Two calls the central view logged from other hosts.
    std::string error;
    auto log = CallLog::Open(db_, LogOptions{}, &error);
    ASSERT_TRUE(log) << error;
    for (const char* host : {"warehouse", "office"}) {
      LoggedCall c = Make({0, 2, "", kDec25 + 3 * kHour, CallCase::Missed, "|R5550123|NACME", "", "", "", ""});
      c.host = host;
      c.remoteId = std::string(host) + "-1";
      c.id = log->Begin(c);
      log->End(c);
    }
  }
  struct Case {
    std::string args, where;
  };
  const Case cases[] = {
      {"", "1"},
      {"--direction incoming", "direction = 'incoming'"},
      {"--direction outgoing --outcome unanswered", "direction = 'outgoing' AND outcome = 'unanswered'"},
      // An open call has no outcome yet.
      {"--outcome missed", "outcome = 'missed' AND status != 'open'"},
      {"--number 5550", "number LIKE '%5550%'"},
      {"--number private", "number = 'private'"},
      {"--name library", "lower(name) LIKE '%library%' OR lower(book_name) LIKE '%library%'"},
      {"--name jos\xC3\xA9", "0"},  // only ASCII letters match in any case
      {"--name JOS\xC3\x89", "name LIKE '%JOS\xC3\x89%'"},
      {"--line 0:0", "device = 0 AND channel = 0"},
      {"--line 10", "device = 1 AND channel = 2"},
      {"--line 'front DESK'", "label = 'Front desk'"},
      {"--host warehouse", "host = 'warehouse'"},
      {"--host warehouse --line 0:2", "host = 'warehouse' AND line = 2"},
      {"--since 2026-12-26", "start_utc >= 1798243200000"},
      {"--since '2026-12-25 11:00' --until 2026-12-25T12:00:01", "start_utc >= 1798196400000 AND start_utc < 1798200001000"},
      {"--limit 2", "id IN (SELECT id FROM calls ORDER BY start_utc DESC LIMIT 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Calls("list " + c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ListedIds(r.out), Sqlite("SELECT id FROM calls WHERE " + c.where + " ORDER BY start_utc, id;"));
  }
  // The name's line break and the terminal's control bytes are shown as \xNN.
  const Result r = Calls("list --number 5550199");
  EXPECT_NE(r.out.find("O\"NEIL, JOS\xC3\x89\\x0AX"), std::string::npos) << r.out;
  // A host's line is named with its host.
  const Result host = Calls("list --host warehouse");
  EXPECT_NE(host.out.find(" warehouse dev0 ch 2  "), std::string::npos) << host.out;
}

TEST_F(CallsCli, ExportsCsvAndJsonThatReadBackAsTheDatabaseHoldsThem) {
  Write(Week());
  const Result csv = Calls("export --csv");
  ASSERT_EQ(csv.status, 0) << csv.err;
  std::ofstream(dir_ + "/export.csv", std::ios::binary) << csv.out;
  // Every record ends in CR LF; a line break inside a quoted field stays as it was.
  EXPECT_EQ(csv.out.substr(0, 22), "id,status,line,device,");
  EXPECT_EQ(csv.out.substr(csv.out.size() - 2), "\r\n");
  // Python's csv module reads what sqlite3 -csv prints and what we export: the same values.
  const std::string py =
      "import csv, io, json, subprocess, sys\n"
      "ours = list(csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8')))\n"
      "ref = subprocess.run(['sqlite3', '-csv', '-header', sys.argv[2], "
      "'SELECT id, status, label, direction, outcome, digits, number, name, book_name, book_flags FROM calls "
      "ORDER BY start_utc, id'], capture_output=True, check=True).stdout.decode('utf-8')\n"
      "ref = list(csv.DictReader(io.StringIO(ref, newline='')))\n"
      "keys = ['id', 'status', 'label', 'direction', 'outcome', 'digits', 'number', 'name', 'book_name', 'book_flags']\n"
      "assert [{k: r[k] for k in keys} for r in ours] == ref, (ours, ref)\n"
      "js = json.load(open(sys.argv[3], encoding='utf-8'))\n"
      "assert [{k: str(r[k]) for k in keys} for r in js] == ref, (js, ref)\n"
      "print(len(ours), ours[4]['name'].encode('unicode_escape').decode(), js[0]['start'], js[0]['talk_s'])\n";
  std::ofstream(dir_ + "/check.py") << py;
  const Result json = Calls("export --json");
  ASSERT_EQ(json.status, 0) << json.err;
  std::ofstream(dir_ + "/export.json", std::ios::binary) << json.out;
  const Result check = Sh("python3 '" + dir_ + "/check.py' '" + dir_ + "/export.csv' '" + db_ + "' '" + dir_ +
                          "/export.json'");
  EXPECT_EQ(check.status, 0) << check.err;
  // Answered 8 s into a 20 s call.
  EXPECT_EQ(check.out, "6 O\"NEIL, JOS\\xc9\\nX 2026-12-25T10:00:00.000Z 12.0\n");
}

// A caller's name or number that a spreadsheet would run as a formula is
// exported as text: quoted, with a ' in front. Plain numbers stay numbers.
TEST_F(CallsCli, ExportsAFormulaLikeFieldAsText) {
  struct FieldCase {
    std::string value, field;
  };
  const std::vector<FieldCase> fields = {
      {"=HYPERLINK(\"http://x.test\",\"y\")", "\"'=HYPERLINK(\"\"http://x.test\"\",\"\"y\"\")\""},
      {"=1+2", "\"'=1+2\""},
      {"+1 555 0100", "\"'+1 555 0100\""},
      {"-2+3", "\"'-2+3\""},
      {"@SUM(A1:A9)", "\"'@SUM(A1:A9)\""},
      {"\tTAB", "\"'\tTAB\""},
      {"\r=CR", "\"'\r=CR\""},
      {"-", "\"'-\""},
      {"+", "\"'+\""},
      {"-5", "-5"},
      {"+15551234", "+15551234"},
      {"-0.5", "-0.5"},
      {"5550100", "5550100"},
      {"A=B", "A=B"},
      {"CITY, LIBRARY", "\"CITY, LIBRARY\""},
      {"", ""},
  };
  for (const FieldCase& c : fields) EXPECT_EQ(callscli::CsvField(c.value), c.field) << c.value;

  // The export as a spreadsheet's CSV reader (Python's csv module) takes it.
  std::vector<CallCase> calls;
  const std::vector<std::pair<std::string, std::string>> callers = {
      {"=HYPERLINK(\"http://x.test\",\"y\")", "+15550100"}, {"@NAME", "-5550100"}, {"PLAIN NAME", "5550100"}};
  for (std::size_t i = 0; i < callers.size(); ++i)
    calls.push_back({0, 0, "", kDec25 + static_cast<std::int64_t>(i) * kHour, CallCase::Missed,
                     "|R" + callers[i].second + "|N" + callers[i].first, "", "", "", ""});
  Write(calls);
  const Result csv = Calls("export --csv");
  ASSERT_EQ(csv.status, 0) << csv.err;
  std::ofstream(dir_ + "/export.csv", std::ios::binary) << csv.out;
  std::ofstream(dir_ + "/read.py") << "import csv, sys\n"
                                      "for r in csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8')):\n"
                                      "    print(r['name'] + ' | ' + r['number'])\n";
  const Result read = Sh("python3 '" + dir_ + "/read.py' '" + dir_ + "/export.csv'");
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "'=HYPERLINK(\"http://x.test\",\"y\") | +15550100\n"
                      "'@NAME | -5550100\n"
                      "PLAIN NAME | 5550100\n")
      << csv.out;
}

TEST_F(CallsCli, ShowsOneCallWithItsEvents) {
  Write(Week());
  const Result r = Calls("show 1");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* want : {"direction       incoming\n", "outcome         answered\n", "ring time       0.000 s\n",
                           "time to answer  8.000 s\n", "talk time       12.000 s\n", "number          5550100\n",
                           "name            CITY LIBRARY\n", "phone book      City Library [vip]\n",
                           "start           2026-12-25 10:00:00  (2026-12-25T10:00:00.000Z)\n",
                           "       0.500 s  ring     17\n", "       2.500 s  callerid |T12251000|R5550100|NCITY LIBRARY\n"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  const Result none = Calls("show 99");
  EXPECT_EQ(none.status, 3);
  EXPECT_EQ(none.err, "pavrino-calls: no call 99 in " + db_ + "\n");
}

TEST_F(CallsCli, StatsCountPerLineAndDayAsSqliteDoes) {
  Write(Week());
  const Result r = Calls("stats");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "LINE            DAY         CALLS  ANSWERED  MISSED  TALK\n"
            "Front desk      2026-12-25  2      2         0       0:00:24\n"
            "Front desk      2026-12-26  1      1         0       0:00:12\n"
            "Fax             2026-12-25  1      0         1       0:00:00\n"
            "Fax             2026-12-26  1      0         0       0:00:00\n"
            "dev1 ch 2       2026-12-26  1      0         0       0:00:00\n");
  // The open call on the Fax line has no outcome yet.
  EXPECT_EQ(Sqlite("SELECT line, date(start_utc / 1000, 'unixepoch'), count(*), sum(outcome = 'answered'), "
                   "sum(outcome = 'missed' AND status != 'open'), sum(talk_ms) / 1000 FROM calls GROUP BY 1, 2;"),
            "0|2026-12-25|2|2|0|24\n0|2026-12-26|1|1|0|12\n1|2026-12-25|1|0|1|0\n1|2026-12-26|1|0|0|0\n"
            "10|2026-12-26|1|0|0|0\n");
}

TEST_F(CallsCli, PruneRemovesOldCallsAndTheirRecordingsButNeverAnOpenOne) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string rec = dir_ + "/rec";
  mkdir(rec.c_str(), 0755);
  std::ofstream(rec + "/old.wav") << std::string(1000, 'a');
  std::ofstream(rec + "/old.json") << "{}";
  std::ofstream(rec + "/open.wav") << std::string(1000, 'b');
  std::ofstream(rec + "/new.wav") << std::string(1000, 'c');
  std::ofstream(dir_ + "/escape.wav") << "x";
  Write({{0, 0, "", now - 40 * kDay, CallCase::Answered, "", "", "", "", "old.wav"},
         {0, 1, "", now - 35 * kDay, CallCase::Missed, "", "", "", "", "../escape.wav"},
         {0, 2, "", now - 50 * kDay, CallCase::Missed, "", "", "", "", "open.wav", true},
         {0, 3, "", now - 1 * kDay, CallCase::Answered, "", "", "", "", "new.wav"}});

  const Result r = Calls("prune --older-than 30d --recordings '" + rec + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pruned 2 calls, 1 recordings (1000 bytes); 1 recordings left in place\n");
  EXPECT_EQ(Sqlite("SELECT id, status FROM calls ORDER BY id; SELECT count(*) FROM events WHERE call_id IN (1, 2);"),
            "3|open\n4|ended\n0\n");
  EXPECT_FALSE(Exists(rec + "/old.wav"));
  EXPECT_FALSE(Exists(rec + "/old.json"));
  EXPECT_TRUE(Exists(rec + "/open.wav"));
  EXPECT_TRUE(Exists(dir_ + "/escape.wav"));  // a name that leads out of the folder is never followed

  // By size: the open call's recording counts, but only ended calls go.
  const Result bySize = Calls("prune --max-bytes 1K --recordings '" + rec + "'");
  ASSERT_EQ(bySize.status, 0) << bySize.err;
  EXPECT_EQ(bySize.out, "pruned 1 calls, 1 recordings (1000 bytes)\n");
  EXPECT_EQ(Sqlite("SELECT id FROM calls;"), "3\n");
  EXPECT_TRUE(Exists(rec + "/open.wav"));
}

TEST_F(CallsCli, PruneRemovesEveryPartOfALongRecordingButNothingPastTheNamingRule) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string rec = dir_ + "/rec";
  mkdir(rec.c_str(), 0755);
  const auto file = [&](const std::string& name, std::size_t bytes) {
    std::ofstream(rec + "/" + name) << std::string(bytes, 'a');
  };
  std::ofstream(dir_ + "/outside.wav") << "kept";
  // A long call goes on in "<base>-part2.wav", "-part3.wav", ...; a FLAC recording is one file.
  const struct {
    const char* recording;
    std::vector<std::pair<std::string, std::size_t>> files;  // its files in the folder
    std::vector<std::string> gone, kept;
  } cases[] = {
      {"long.wav", {{"long.wav", 1000}, {"long-part2.wav", 2000}, {"long-part3.wav", 3000}, {"long.json", 2}},
       {"long.wav", "long-part2.wav", "long-part3.wav", "long.json"}, {}},
      // Past a gap nothing is a part; nor is a name the rule does not write.
      {"gap.wav", {{"gap.wav", 100}, {"gap-part2.wav", 200}, {"gap-part4.wav", 400}, {"gap-part03.wav", 300}},
       {"gap.wav", "gap-part2.wav"}, {"gap-part4.wav", "gap-part03.wav"}},
      // A part that is a link is left, its target too, and what follows it.
      {"link.wav", {{"link.wav", 10}, {"link-part3.wav", 30}}, {"link.wav"}, {"link-part2.wav", "link-part3.wav"}},
      {"voice.flac", {{"voice.flac", 500}, {"voice.json", 2}, {"voice-part2.wav", 50}, {"voice-part2.flac", 50}},
       {"voice.flac", "voice.json"}, {"voice-part2.wav", "voice-part2.flac"}},
  };
  std::vector<CallCase> calls;
  for (const auto& c : cases) {
    for (const auto& [name, bytes] : c.files) file(name, bytes);
    const int channel = static_cast<int>(calls.size());
    calls.push_back({0, channel, "", now - 40 * kDay, CallCase::Missed, "", "", "", "", c.recording});
  }
  ASSERT_EQ(symlink((dir_ + "/outside.wav").c_str(), (rec + "/link-part2.wav").c_str()), 0);
  Write(calls);

  const Result r = Calls("prune --older-than 30d --recordings '" + rec + "'");
  EXPECT_EQ(r.status, 1);  // the link is named
  EXPECT_EQ(r.out, "pruned 4 calls, 4 recordings in 7 files (6810 bytes)\n");
  EXPECT_EQ(r.err, "pavrino-calls: " + rec + "/link-part2.wav: not a plain file, left in place\n");
  for (const auto& c : cases) {
    for (const std::string& name : c.gone) EXPECT_FALSE(Exists(rec + "/" + name)) << name;
    for (const std::string& name : c.kept) EXPECT_TRUE(Exists(rec + "/" + name)) << name;
  }
  struct stat link {};
  EXPECT_EQ(lstat((rec + "/link-part2.wav").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(Slurp(dir_ + "/outside.wav"), "kept");
  EXPECT_EQ(Sqlite("SELECT count(*) FROM calls;"), "0\n");
}

TEST_F(CallsCli, PruneByBytesCountsTheFurtherPartsOfARecording) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string rec = dir_ + "/rec";
  mkdir(rec.c_str(), 0755);
  std::ofstream(rec + "/old.wav") << "RIFF";
  std::ofstream(rec + "/new.wav") << "RIFF";
  // 2 MiB of parts (as holes: only their size counts) put the log over 1 MiB;
  // the first files alone and the database are well within it.
  for (const char* part : {"/old-part2.wav", "/old-part3.wav"}) {
    std::ofstream(rec + part).close();
    ASSERT_EQ(truncate((rec + part).c_str(), 1 << 20), 0);
  }
  Write({{0, 0, "", now - 2 * kDay, CallCase::Missed, "", "", "", "", "old.wav"},
         {0, 1, "", now - 1 * kDay, CallCase::Missed, "", "", "", "", "new.wav"}});
  const Result r = Calls("prune --max-bytes 1M --recordings '" + rec + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pruned 1 calls, 1 recordings in 3 files (2097156 bytes)\n");
  EXPECT_EQ(Sqlite("SELECT recording FROM calls;"), "new.wav\n");
  EXPECT_FALSE(Exists(rec + "/old-part3.wav"));
}

TEST_F(CallsCli, FollowPrintsEachCallAsItStartsAndEnds) {
  Write(Week());
  const std::string out = dir_ + "/follow.out";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    freopen(out.c_str(), "w", stdout);
    execl(PAVRINO_CALLS, PAVRINO_CALLS, "--db", db_.c_str(), "list", "--follow", "--line", "Fax", nullptr);
    _exit(127);
  }
  // Waits (up to 20 s) until the output has `lines` lines.
  auto waitForLines = [&](std::size_t lines) {
    for (int i = 0; i < 400; ++i) {
      const std::string text = Slurp(out);
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(waitForLines(3));  // the header and the two Fax calls there are
  {
    std::string error;
    auto log = CallLog::Open(db_, LogOptions{}, &error);  // marks call 6 interrupted
    ASSERT_TRUE(log) << error;
    LoggedCall c = Make({0, 1, "Fax", kDec25 + 2 * kDay, CallCase::Missed, "|R5550123", "", "", "", ""});
    c.id = log->Begin(c);
    log->Flush();
    ASSERT_TRUE(waitForLines(5));
    log->End(c);
    log->Flush();
    LoggedCall other = Make({0, 0, "Front desk", kDec25 + 2 * kDay, CallCase::Missed, "", "", "", "", ""});
    other.id = log->Begin(other);
    log->End(other);
  }
  ASSERT_TRUE(waitForLines(6));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a poll more: call 8 must not come
  kill(child, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The Fax calls there were, then call 6 as interrupted and call 7 as it
  // starts and ends (the first two may come in one poll); never call 8.
  std::istringstream in(Slurp(out));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, 6) + line.substr(58, 12));
  ASSERT_EQ(lines.size(), 6u) << Slurp(out);
  EXPECT_EQ(lines[0], "ID    OUTCOME     ");
  EXPECT_EQ(lines[1], "2     missed      ");
  EXPECT_EQ(lines[2], "6     open        ");
  std::vector<std::string> later(lines.begin() + 3, lines.end() - 1);
  std::sort(later.begin(), later.end());
  EXPECT_EQ(later, (std::vector<std::string>{"6     interrupted ", "7     open        "}));
  EXPECT_EQ(lines[5], "7     missed      ");
}

TEST_F(CallsCli, ExitStatusAndMessagesOnBadInput) {
  Write(Week());
  struct Case {
    std::string args;
    int status;
    std::string err;  // the message's start
  };
  const Case cases[] = {
      {"", 2, "pavrino-calls: no command"},
      {"list --direction sideways", 2, "pavrino-calls: --direction sideways: incoming, outgoing or unknown"},
      {"list --since yesterday", 2, "pavrino-calls: --since yesterday: not a time"},
      {"list --since 2026-02-30", 2, "pavrino-calls: --since 2026-02-30: not a time"},
      {"list --line 64", 2, "pavrino-calls: --line 64: lines are numbered 0 to 63"},
      {"export", 2, "pavrino-calls: export needs --csv or --json"},
      {"prune", 2, "pavrino-calls: prune needs --older-than or --max-bytes"},
      {"prune --older-than soon", 2, "pavrino-calls: --older-than soon: a duration"},
      {"show 1 --limit 3", 2, "pavrino-calls: show takes no filters"},
      {"show x", 2, "pavrino-calls: show x: an ID is a whole number"},
      {"list --db /nonexistent/calls.sqlite", 1, "pavrino-calls: /nonexistent/calls.sqlite: no call log there"},
      {"list --config /nonexistent/config.toml", 2, "pavrino-calls: /nonexistent/config.toml: No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Calls(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
  std::ofstream(dir_ + "/junk.sqlite") << std::string(2048, 'j');
  const Result junk = Sh(std::string(PAVRINO_CALLS) + " --db '" + dir_ + "/junk.sqlite' list");
  EXPECT_EQ(junk.status, 1);
  EXPECT_EQ(junk.err, "pavrino-calls: " + dir_ + "/junk.sqlite: file is not a database\n");

  const Result help = Sh(std::string(PAVRINO_CALLS) + " --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: pavrino-calls", 0), 0u);
  EXPECT_EQ(Sh(std::string(PAVRINO_CALLS) + " --version").out, std::string("pavrino-calls ") + PAVRINO_VERSION + "\n");
}

TEST(CallsOptions, TimesDurationsAndSizes) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::int64_t now = 1798192800000;
  struct Case {
    const char* text;
    bool ok;
    std::int64_t ms;
  };
  const Case times[] = {{"2026-12-25", true, 1798156800000},          {"2026-12-25T10:00", true, now},
                        {"2026-12-25 10:00:30Z", true, now + 30000},  {"2h", true, now - 7200000},
                        {"3d", true, now - 3 * 86400000LL},           {"2026-13-01", false, 0},
                        {"2026-12-25T24:00", false, 0},                {"2026-12-25x", false, 0}};
  for (const Case& c : times) {
    SCOPED_TRACE(c.text);
    std::int64_t ms = 0;
    EXPECT_EQ(callscli::ParseTime(c.text, now, &ms), c.ok);
    if (c.ok) {
      EXPECT_EQ(ms, c.ms);
    }
  }
  std::int64_t v = 0;
  EXPECT_TRUE(callscli::ParseDuration("30", &v) && v == 30 * 86400000LL);
  EXPECT_TRUE(callscli::ParseDuration("90m", &v) && v == 90 * 60000);
  EXPECT_FALSE(callscli::ParseDuration("m", &v));
  EXPECT_TRUE(callscli::ParseBytes("500M", &v) && v == 500LL * 1024 * 1024);
  EXPECT_FALSE(callscli::ParseBytes("-1", &v));
}

}  // namespace
