// pavrino-monitor's call log end to end on pavrino-emu, read back with the
// sqlite3 program: the calls of a scenario logged once each as the call
// model has them, a monitor killed mid-call, a database it cannot write, the
// settings file and SIGHUP, and retention while it runs. Skipped where FUSE
// cannot mount.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "EmulatorMount.h"

namespace {

using namespace pavrino::testmount;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/pavrino-log-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::system(("chattr -R -i '" + path + "' 2>/dev/null; rm -rf '" + path + "'").c_str());
  }
  std::string path;
};

// The sqlite3 program's answer to `query`, fields split by '|', rows by '\n'.
std::string Sql(const std::string& db, const std::string& query) {
  const std::string command = "sqlite3 -bail '" + db + "' \"" + query + "\" 2>&1";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Runs the monitor to its end (at most 30 s); its wait status and its output
// and errors together.
std::pair<int, std::string> RunMonitor(std::vector<std::string> args, const std::string& log) {
  args.insert(args.begin(), PAVRINO_MONITOR);
  const pid_t monitor = Spawn(args, log);
  const int status = WaitFor(monitor, 30000);
  if (status < 0) kill(monitor, SIGKILL), waitpid(monitor, nullptr, 0);
  std::pair<int, std::string> result{status, ReadFile(log)};
  std::remove(log.c_str());
  return result;
}

bool ExitedWith(int status, int code) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The monitor proper: the child of the process started (which only forwards
// signals and waits).
pid_t MonitorChild(pid_t parent) {
  pid_t child = -1;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      const std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
      const std::size_t close = stat.rfind(')');
      int ppid = 0;
      char state = 0;
      if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
          ppid == parent)
        child = pid;
    }
    closedir(d);
  }
  return child;
}

// The line time (samples per channel) the emulated device has delivered, from
// its StatusPage (sector 126, the count at byte 32).
long long DeliveredSamples(const std::string& device) {
  const int fd = open(device.c_str(), O_RDONLY);
  unsigned char status[512] = {};
  const bool read = fd >= 0 && pread(fd, status, sizeof status, 126 * 512) == 512;
  if (fd >= 0) close(fd);
  long long samples = 0;
  for (int i = 7; read && i >= 0; --i) samples = samples << 8 | status[32 + i];
  return read ? samples : -1;
}

const char kDemo[] = PAVRINO_SCENARIOS "/demo.scn";

TEST(MonitorCallLog, TheDemosCallsAreLoggedOnceEachAsTheCallModelHasThem) {
  Emulator device(ReadFile(kDemo));
  MOUNT_OR_SKIP(device);
  TempDir dir;
  const std::string db = dir.path + "/calls.sqlite", config = dir.path + "/config.toml";
  std::ofstream(config) << "[lines]\n\"0:0\" = \"Front desk\"\n"
                           "[phonebook]\n\"5550100\" = { name = \"City Library\", flags = [\"vip\"] }\n";
  // 150 polls of 124 ms: 18.6 s of line, past the demo's 6.3 s and the 8 s call gap.
  const auto [status, out] =
      RunMonitor({"--db", db, "--config", config, "--polls", "150", device.Device(0)}, dir.path + "/log");
  ASSERT_TRUE(ExitedWith(status, 0)) << out;
  // Channel 0 rings twice with a caller ID between the rings and nothing
  // else: incoming, missed, ringing from the first ring's count (0.3 s in, the
  // 17th transition of 25 Hz later) to the second ring's last (4.1 s). Channel
  // 1 dials 5551234 and channel 2 hears the 450 Hz cadence, neither followed
  // by voice: outgoing, unanswered.
  EXPECT_EQ(Sql(db, "SELECT line, status, direction, outcome, digits, cid_date, number, name, label, book_name, "
                    "book_flags, rings, tones, answer_ms IS NULL, talk_ms FROM calls ORDER BY line"),
            "0|ended|incoming|missed||12251030|5550100|CITY LIBRARY|Front desk|City Library|vip|2|0|1|0\n"
            "1|ended|outgoing|unanswered|5551234|||||||0|0|1|0\n"
            "2|ended|outgoing|unanswered||||||||0|9|1|0\n")
      << out;
  const std::string ring = Sql(db, "SELECT ring_ms FROM calls WHERE line = 0");
  EXPECT_NEAR(std::atof(ring.c_str()), 3800 - 340, 200) << ring;
  // The caller ID's text and each digit are among the events, in order.
  EXPECT_EQ(Sql(db, "SELECT group_concat(text, '') FROM (SELECT text FROM events JOIN calls ON id = call_id "
                    "WHERE line = 1 AND kind = 'dtmf' ORDER BY seq)"),
            "5551234\n");
  EXPECT_EQ(Sql(db, "SELECT text FROM events JOIN calls ON id = call_id WHERE line = 0 AND kind = 'callerid'"),
            "|T12251030|R5550100|NCITY LIBRARY\n");
  EXPECT_EQ(out.find("call log"), std::string::npos) << out;
}

TEST(MonitorCallLog, AMonitorKilledMidCallLosesAtMostItsLastSecondAndTheNextStartMarksItInterrupted) {
  Emulator device("0 0 tone 450Hz 20 30s\n", {"--realtime"});
  MOUNT_OR_SKIP(device);
  TempDir dir;
  const std::string db = dir.path + "/calls.sqlite", log = dir.path + "/log", rec = dir.path + "/rec";
  mkdir(rec.c_str(), 0755);
  const pid_t monitor = Spawn({PAVRINO_MONITOR, "--db", db, "--record", rec, "--record-format", "flac", device.Device(0)}, log);
  // Two updates of the open call have been written: 2 s of its line.
  for (int waited = 0;; waited += 100) {
    const std::string length = Sql(db, "SELECT line_end - line_start FROM calls WHERE status = 'open'");
    if (std::atoll(length.c_str()) >= 2 * 16000) break;
    if (waited > 15000) {
      kill(monitor, SIGKILL);
      FAIL() << "no open call of 2 s in the log: " << length << ReadFile(log);
    }
    SleepMs(100);
  }
  const pid_t child = MonitorChild(monitor);
  ASSERT_GT(child, 0);
  kill(child, SIGKILL);
  const int status = WaitFor(monitor, 5000);
  ASSERT_GE(status, 0) << ReadFile(log);
  const long long delivered = DeliveredSamples(device.Device(0));
  ASSERT_GT(delivered, 0);
  EXPECT_EQ(Sql(db, "SELECT count(*), status FROM calls"), "1|open\n");
  // The call ends in the log where its last update put it: at most a second
  // of line before what the device had delivered, and the pages then still
  // on their way (a page of 124 ms read, one walked, one written).
  const long long logged = std::atoll(Sql(db, "SELECT line_end FROM calls").c_str());
  EXPECT_LE(delivered - logged, 16000 + 3 * 1984) << "delivered " << delivered << ", logged up to " << logged;
  EXPECT_GT(logged, 0);

  const auto [again, out] = RunMonitor({"--db", db, "--record", rec, "--polls", "1", device.Device(0)}, log);
  ASSERT_TRUE(ExitedWith(again, 0)) << out;
  EXPECT_NE(out.find("call log " + db + ": 1 calls left open by a monitor that was stopped without ending them "
                     "are marked interrupted"),
            std::string::npos)
      << out;
  EXPECT_EQ(Sql(db, "SELECT id, status, line_end FROM calls WHERE id = 1"),
            "1|interrupted|" + std::to_string(logged) + "\n");
  // The call's FLAC recording, named in the log while the call went on, is
  // marked interrupted and decodes (with sox, through libFLAC) to the audio
  // encoded before the kill.
  const std::string name = Sql(db, "SELECT recording FROM calls WHERE id = 1");
  ASSERT_GT(name.size(), 6u);
  const std::string flac = rec + "/" + name.substr(0, name.size() - 1);
  EXPECT_NE(out.find(flac + " was left unfinished by a monitor that did not end its call; it holds the audio encoded "
                     "before the stop and its JSON file says \"interrupted\""),
            std::string::npos)
      << out;
  if (std::system("command -v sox >/dev/null 2>&1") == 0) {
    const std::string raw = dir.path + "/killed.u8";
    std::system(("sox '" + flac + "' -t raw -e unsigned -b 8 '" + raw + "' 2>/dev/null").c_str());
    EXPECT_GE(static_cast<long long>(ReadFile(raw).size()), logged - 16000) << "decoded from " << flac;
  }
}

TEST(MonitorCallLog, ADatabaseItCannotWriteIsNamedAndMonitoringGoesOn) {
  Emulator device(ReadFile(kDemo));
  MOUNT_OR_SKIP(device);
  TempDir dir;
  const std::string db = dir.path + "/calls.sqlite";
  auto [status, out] = RunMonitor({"--db", db, "--polls", "1", device.Device(0)}, dir.path + "/log");
  ASSERT_TRUE(ExitedWith(status, 0)) << out;
  // Root writes through permissions; an immutable file stops root too.
  const bool root = geteuid() == 0;
  if (root ? std::system(("chattr +i '" + db + "' 2>/dev/null").c_str()) != 0 : chmod(db.c_str(), 0444) != 0)
    GTEST_SKIP() << "cannot make the file read-only here";
  std::tie(status, out) = RunMonitor({"--db", db, "--polls", "150", device.Device(0)}, dir.path + "/log");
  EXPECT_TRUE(ExitedWith(status, 0)) << out;
  EXPECT_NE(out.find("pavrino-monitor: cannot open the call log: " + db + ": the database is read-only; monitoring "
                     "goes on, but no call of this run is logged"),
            std::string::npos)
      << out;
  for (const char* line : {"dev0 ch 0  CALL", "dev0 ch 1  CALL", "dev0 ch 2  CALL"})
    EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM calls"), "0\n");
}

TEST(MonitorCallLog, ALockedDatabaseHoldsCallsBackAndLosesNone) {
  Emulator device(ReadFile(kDemo), {"--realtime"});
  MOUNT_OR_SKIP(device);
  TempDir dir;
  const std::string db = dir.path + "/calls.sqlite", log = dir.path + "/log";
  const pid_t monitor =
      Spawn({PAVRINO_MONITOR, "--db", db, "--call-gap", "1", "--duration", "8", device.Device(0)}, log);
  // Until the first call is in the log. The probe has no busy timeout, so it
  // may find the database locked while the monitor sets it up: an answer that
  // is not a count waits too, or the lock below would meet the monitor's open.
  for (int waited = 0; std::atoll(Sql(db, "SELECT count(*) FROM calls").c_str()) < 1; waited += 20) {
    ASSERT_LT(waited, 10000) << ReadFile(log);
    SleepMs(20);
  }
  // Another writer holds the database for 3.5 s, past the log's 2 s busy timeout.
  // It waits for its own lock first, since the monitor may be writing just then.
  ASSERT_EQ(std::system(("sqlite3 '" + db + "' '.timeout 5000' 'BEGIN EXCLUSIVE;' '.shell sleep 3.5' 'COMMIT;' &").c_str()), 0);
  const int status = WaitFor(monitor, 20000);
  const std::string out = ReadFile(log);
  ASSERT_TRUE(ExitedWith(status, 0)) << out;
  EXPECT_NE(out.find("call log " + db + ": cannot write (database is locked"), std::string::npos) << out;
  EXPECT_NE(out.find("monitoring goes on"), std::string::npos) << out;
  EXPECT_NE(out.find("call log " + db + ": writing again"), std::string::npos) << out;
  EXPECT_EQ(out.find("not logged"), std::string::npos) << out;
  EXPECT_EQ(Sql(db, "SELECT line, status, count(*) FROM calls GROUP BY line, status ORDER BY line"),
            "0|ended|2\n1|ended|1\n2|ended|1\n")
      << out;
}

TEST(MonitorCallLog, SighupRereadsTheLabelsForTheCallsThatFollow) {
  Emulator device("0 0.2 dtmf 1 70ms/70ms amp=40\n1 4.5 dtmf 2 70ms/70ms amp=40\n* 0 silence 6s\n",
                  {"--realtime"});
  MOUNT_OR_SKIP(device);
  TempDir dir;
  const std::string db = dir.path + "/calls.sqlite", config = dir.path + "/config.toml", log = dir.path + "/log";
  std::ofstream(config) << "[lines]\n\"0:0\" = \"Desk\"\n\"0:1\" = \"Before\"\n";
  const pid_t monitor =
      Spawn({PAVRINO_MONITOR, "--db", db, "--config", config, "--call-gap", "1", "--duration", "7.5",
             device.Device(0)}, log);
  for (int waited = 0; ReadFile(log).find("dev0 ch 0  CALL") == std::string::npos; waited += 20) {
    ASSERT_LT(waited, 10000) << ReadFile(log);
    SleepMs(20);
  }
  std::ofstream(config) << "[lines]\n\"0:0\" = \"Desk\"\n\"0:1\" = \"After\"\n";
  kill(monitor, SIGHUP);  // the first process passes it on
  const int status = WaitFor(monitor, 15000);
  const std::string out = ReadFile(log);
  ASSERT_TRUE(ExitedWith(status, 0)) << out;
  EXPECT_NE(out.find("SIGHUP: the labels and the phone book are read again from " + config), std::string::npos)
      << out;
  EXPECT_EQ(Sql(db, "SELECT line, label, digits FROM calls ORDER BY line"), "0|Desk|1\n1|After|2\n") << out;
}

TEST(MonitorCallLog, RetentionRemovesOldAndOverLimitCallsButNeverAnOpenOnesRecording) {
  // Channel 0 is in one call throughout; channel 1's short call ends first.
  Emulator device("0 0 tone 450Hz 20 30s\n1 0.2 dtmf 7 70ms/70ms amp=40\n", {"--realtime"});
  MOUNT_OR_SKIP(device);
  TempDir dir;
  const std::string db = dir.path + "/calls.sqlite", rec = dir.path + "/rec";
  mkdir(rec.c_str(), 0755);
  auto [status, out] = RunMonitor({"--db", db, "--polls", "1", device.Device(0)}, dir.path + "/log");
  ASSERT_TRUE(ExitedWith(status, 0)) << out;
  // Only a call of 40 days ago, with its recording and JSON file.
  ASSERT_EQ(Sql(db, "DELETE FROM events; DELETE FROM calls; INSERT INTO calls (id, status, line, device, channel, start_utc, end_utc, line_start, line_end, "
                    "direction, outcome, recording) VALUES (100, 'ended', 3, 0, 3, "
                    "CAST(strftime('%s', 'now', '-40 days') AS INTEGER) * 1000, "
                    "CAST(strftime('%s', 'now', '-40 days') AS INTEGER) * 1000 + 5000, 0, 80000, 'incoming', "
                    "'missed', 'old.wav')"),
            "");
  std::ofstream(rec + "/old.wav") << "RIFF";
  std::ofstream(rec + "/old.json") << "{}";
  // A long call's further parts go with it; past a gap nothing is a part.
  std::ofstream(rec + "/old-part2.wav") << "RIFF";
  std::ofstream(rec + "/old-part3.wav") << "RIFF";
  std::ofstream(rec + "/old-part5.wav") << "RIFF";

  std::tie(status, out) = RunMonitor({"--db", db, "--record", rec, "--keep-days", "30", "--max-disk", "1",
                                      "--call-gap", "1", "--duration", "6", device.Device(0)},
                                     dir.path + "/log");
  ASSERT_TRUE(ExitedWith(status, 0)) << out;
  EXPECT_FALSE(Exists(rec + "/old.wav"));
  EXPECT_FALSE(Exists(rec + "/old.json"));
  EXPECT_FALSE(Exists(rec + "/old-part2.wav"));
  EXPECT_FALSE(Exists(rec + "/old-part3.wav"));
  EXPECT_TRUE(Exists(rec + "/old-part5.wav"));
  EXPECT_NE(out.find("retention: removed 1 calls and 1 recordings in 3 files (12 bytes)"), std::string::npos) << out;
  // Channel 1's call ended a second in and was pruned after it, being over
  // the one byte allowed; channel 0's call was open at every prune: it and
  // its recording stay.
  EXPECT_EQ(Sql(db, "SELECT line, status FROM calls"), "0|ended\n") << out;
  const std::string kept = Sql(db, "SELECT recording FROM calls WHERE line = 0");
  ASSERT_GT(kept.size(), 1u);
  EXPECT_TRUE(Exists(rec + "/" + kept.substr(0, kept.size() - 1))) << kept;
  EXPECT_TRUE(Exists(rec + "/" + kept.substr(0, kept.size() - 5) + ".json")) << kept;
  DIR* d = opendir(rec.c_str());
  int files = 0;
  while (dirent* e = d ? readdir(d) : nullptr) files += e->d_name[0] != '.';
  if (d) closedir(d);
  EXPECT_EQ(files, 3) << "channel 1's recording and JSON file are gone; the part past the gap stays";
}

}  // namespace
