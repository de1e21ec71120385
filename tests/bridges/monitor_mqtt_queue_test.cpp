// pavrino-monitor with a call log and --mqtt while the broker is away: the
// calls wait in the call log's database (read here with sqlite3) and reach
// mosquitto_sub, a subscriber with a lasting session, in order and each once
// by its call_id, whether the broker goes away mid-run or the monitor is
// killed while they wait; at the bound the monitor says so once and goes on.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "EmulatorMount.h"
#include "MosquittoPeers.h"

using pavrino::testmount::Emulator;
using pavrino::testmount::ReadFile;
using pavrino::testmount::Spawn;
namespace ts = pavrino::testsupport;

namespace {

// One call per digit on line 0, 0.6 s apart: each ends 0.25 s after its digit.
std::string DigitCalls(const std::string& digits) {
  std::string s;
  for (std::size_t i = 0; i < digits.size(); ++i)
    s += "0 " + std::to_string(0.2 + 0.6 * static_cast<double>(i)) + " dtmf " + digits[i] + " 70ms/70ms amp=40\n";
  return s + "* 0 noise 48dB " + std::to_string(0.6 * static_cast<double>(digits.size()) + 0.4) + "s\n";
}

// The digits of each call as the subscriber first received it, one call_id
// once, in order of arrival; *copies counts the calls that came again.
std::string DigitsOnce(const std::vector<std::string>& messages, int* copies) {
  std::set<std::string> seen;
  std::string out;
  *copies = 0;
  const std::regex call(R"re("call_id":"([^"]+)".*"digits":"([^"]*)")re");
  for (const std::string& m : messages) {
    std::smatch match;
    if (!std::regex_search(m, match, call)) continue;
    if (seen.insert(match[1]).second) out += match[2].str();
    else ++*copies;
  }
  return out;
}

std::string Outbound(const std::string& db) { return ts::Sqlite(db, "SELECT count(*) FROM outbound"); }

// The monitor's polling process: the supervisor's child.
pid_t ChildOf(pid_t parent) {
  DIR* proc = opendir("/proc");
  pid_t found = -1;
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text;
    if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) continue;
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) found = static_cast<pid_t>(std::atoi(e->d_name));
  }
  if (proc) closedir(proc);
  return found;
}

class MonitorMqttQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ts::HaveProgram("mosquitto") || !ts::HaveProgram("mosquitto_sub") || !ts::HaveProgram("sqlite3"))
      GTEST_SKIP() << "mosquitto, mosquitto_sub or sqlite3 is not installed";
  }
  std::vector<std::string> Monitor(const Emulator& device, const ts::Broker& broker, std::vector<std::string> extra) {
    std::vector<std::string> argv = {PAVRINO_MONITOR, "--json", "--call-gap", "0.25", "--db", db_, "--mqtt",
                                     "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/site"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(device.Device(0));
    return argv;
  }
  // Waits for the monitor; its output, and whether it exited with 0.
  static bool Exited(pid_t monitor, const std::string& log, std::string* out) {
    const int status = pavrino::testmount::WaitFor(monitor, 30000);
    if (status < 0) kill(monitor, SIGKILL), waitpid(monitor, nullptr, 0);
    *out = ReadFile(log);
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  ts::TempDir dir_;
  std::string db_ = dir_ / "calls.sqlite";
};

}  // namespace

TEST_F(MonitorMqttQueue, BrokerStoppedMidRunAndRestartedEveryCallOnceInOrder) {
  Emulator device(DigitCalls("123456"), {"--realtime"});
  MOUNT_OR_SKIP(device);
  ts::Broker broker;
  ASSERT_TRUE(broker.Start());
  ts::Subscriber sub(broker.port(), "site/+/+/+/call", "pavrino-queue-sub");
  ASSERT_TRUE(sub.WaitSubscribed());
  const std::string log = dir_ / "monitor.log";
  const pid_t monitor = Spawn(Monitor(device, broker, {"--duration", "5.5"}), log);

  ASSERT_TRUE(ts::WaitFor([&] { return sub.messages("site/").size() >= 2; }, 10)) << ReadFile(log);
  broker.Stop();
  // The calls that end meanwhile wait in the database.
  EXPECT_TRUE(ts::WaitFor([&] { return std::atoi(Outbound(db_).c_str()) >= 2; }, 10)) << ReadFile(log);
  ASSERT_TRUE(broker.Start());
  std::string out;
  ASSERT_TRUE(Exited(monitor, log, &out)) << out;

  int copies = 0;
  std::string digits;
  ts::WaitFor([&] { return (digits = DigitsOnce(sub.messages("site/"), &copies)).size() >= 6; }, 5);
  EXPECT_EQ(digits, "123456") << out;
  EXPECT_EQ(ts::Sqlite(db_, "SELECT group_concat(digits, '') FROM (SELECT digits FROM calls ORDER BY id)"),
            "123456\n");
  EXPECT_EQ(Outbound(db_), "0\n");
  EXPECT_NE(out.find("connection lost"), std::string::npos) << out;
  if (copies) std::printf("calls that came twice and were dropped by call_id: %d\n", copies);
}

TEST_F(MonitorMqttQueue, KilledWhileCallsWaitTheyGoOutAfterTheRestart) {
  Emulator device(DigitCalls("1234"), {"--realtime"});
  MOUNT_OR_SKIP(device);
  ts::Broker broker;
  ASSERT_TRUE(broker.Start());  // once, for the subscriber's lasting session
  ts::Subscriber sub(broker.port(), "site/+/+/+/call", "pavrino-queue-sub");
  ASSERT_TRUE(sub.WaitSubscribed());
  broker.Stop();

  const std::string firstLog = dir_ / "first.log";
  const pid_t first = Spawn(Monitor(device, broker, {}), firstLog);
  ASSERT_TRUE(ts::WaitFor([&] { return Outbound(db_) == "4\n"; }, 15)) << ReadFile(firstLog);
  const pid_t poller = ChildOf(first);
  ASSERT_GT(poller, 0);
  kill(poller, SIGKILL);  // no stop: the process is gone at once
  ASSERT_GE(pavrino::testmount::WaitFor(first, 10000), 0);
  EXPECT_NE(ReadFile(firstLog).find("stopped by signal 9"), std::string::npos) << ReadFile(firstLog);

  const std::string log = dir_ / "second.log";
  const pid_t second = Spawn(Monitor(device, broker, {"--duration", "3"}), log);
  pavrino::testmount::SleepMs(300);
  ASSERT_TRUE(broker.Start());
  std::string out;
  ASSERT_TRUE(Exited(second, log, &out)) << out;
  EXPECT_NE(out.find("call log " + db_ + ": 4 calls left by the last run wait for the MQTT broker and go out first"),
            std::string::npos)
      << out;
  int copies = 0;
  std::string digits;
  ts::WaitFor([&] { return (digits = DigitsOnce(sub.messages("site/"), &copies)).size() >= 4; }, 5);
  EXPECT_EQ(digits, "1234") << out;
  EXPECT_EQ(copies, 0);
  EXPECT_EQ(Outbound(db_), "0\n");
}

TEST_F(MonitorMqttQueue, AtTheBoundOneMessageAndTheMonitorGoesOn) {
  Emulator device(DigitCalls("1234"));
  MOUNT_OR_SKIP(device);
  ts::Broker broker;  // never started: nobody listens on its port
  const std::string log = dir_ / "monitor.log";
  const pid_t monitor = Spawn(Monitor(device, broker, {"--polls", "40", "--mqtt-queue", "2"}), log);
  std::string out;
  ASSERT_TRUE(Exited(monitor, log, &out)) << out;
  const std::string name = "MQTT broker mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/site: ";
  const std::string full = "error: " + name +
                           "the queue of calls waiting for the broker is full (2 calls, in the call log); further "
                           "calls are not kept for it until it drains (the call log itself still has them)\n";
  std::size_t times = 0;
  for (std::size_t at = out.find(full); at != std::string::npos; at = out.find(full, at + 1)) ++times;
  EXPECT_EQ(times, 1u) << out;
  EXPECT_NE(out.find(name + "stopping with 2 calls not yet sent, kept for the next start"), std::string::npos) << out;
  // Every call printed and logged; the two oldest wait for the broker.
  std::size_t printed = 0;
  for (std::size_t at = out.find("\"kind\":\"call\""); at != std::string::npos; at = out.find("\"kind\":\"call\"", at + 1))
    ++printed;
  EXPECT_EQ(printed, 4u) << out;
  EXPECT_EQ(ts::Sqlite(db_, "SELECT group_concat(digits, '') FROM (SELECT digits FROM calls ORDER BY id)"), "1234\n");
  const std::string waiting = ts::Sqlite(db_, "SELECT CAST(payload AS TEXT) FROM outbound ORDER BY id");
  EXPECT_TRUE(std::regex_search(waiting, std::regex(R"("digits":"1"[^\n]*\n[^\n]*"digits":"2")"))) << waiting;
}
