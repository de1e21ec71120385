// pavrino-monitor with --mqtt and --webhook: the bridges' options checked,
// and the monitor on pavrino-emu publishing to a real mosquitto (read back by
// mosquitto_sub) and posting to a real HTTP receiver (which checks each
// signature with Python's hmac); every payload is the monitor's own JSON
// line with the version, the host and the call's id put in front.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "BridgeOutputs.h"
#include "CollectedLog.h"
#include "EmulatorMount.h"
#include "MosquittoPeers.h"
#include "WebhookReceiver.h"

using namespace pavrino::monitor;
using pavrino::testmount::Emulator;
using pavrino::testmount::ReadFile;
using pavrino::testmount::Spawn;
namespace ts = pavrino::testsupport;

namespace {

Options Parsed(std::vector<const char*> args) {
  args.insert(args.begin(), "pavrino-monitor");
  args.push_back("dev");
  Options o;
  std::string error;
  EXPECT_EQ(ParseOptions(static_cast<int>(args.size()), args.data(), &o, &error), ParseOutcome::Run) << error;
  return o;
}

std::string MachineTopicLevel() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return pavrino::bridges::TopicLevel(name);
}

// The monitor's JSON line LINE as a bridge sends it: "v", "host" and EXTRA first.
std::string Versioned(const std::string& host, const std::string& extra, const std::string& line) {
  return "{\"v\":1,\"host\":\"" + host + "\"," + (extra.empty() ? "" : extra + ",") + line.substr(1);
}

}  // namespace

TEST(MonitorBridges, OptionsChecked) {
  ts::TempDir dir;
  ts::WriteFile(dir / "pw", "broker-pw\n");
  ts::WriteFile(dir / "secret", "hook-secret\n");
  struct Case {
    std::vector<const char*> args;
    BridgeProblem problem;
    const char* error;
  };
  const std::string pw = dir / "pw", secret = dir / "secret", missing = dir / "missing";
  unsetenv("PAVRINO_MQTT_PASSWORD");
  unsetenv("PAVRINO_WEBHOOK_SECRET");
  const Case cases[] = {
      {{"--mqtt", "mqtt://ops@127.0.0.1:1884/site", "--mqtt-password-file", pw.c_str(), "--mqtt-queue", "25"},
       BridgeProblem::None, ""},
      {{"--webhook", "http://127.0.0.1:9/a", "--webhook", "https://x/b", "--webhook-events", "ring,callerid",
        "--webhook-secret-file", secret.c_str()},
       BridgeProblem::None, ""},
      {{"--mqtt", "mqtt://u:pw@h/p"}, BridgeProblem::BadOption, "a password does not belong in the address"},
      {{"--mqtt", "mqtt://h/p", "--mqtt-ca", "ca.crt"}, BridgeProblem::BadOption, "--mqtt-ca is for mqtts://"},
      {{"--mqtt", "mqtt://h/p", "--mqtt-password-file", pw.c_str()}, BridgeProblem::BadOption, "needs a user"},
      {{"--mqtt", "mqtt://ops@h/p", "--mqtt-password-file", missing.c_str()}, BridgeProblem::File, "cannot be read"},
      {{"--webhook", "ftp://x/"}, BridgeProblem::BadOption, "must start with http:// or https://"},
      {{"--webhook", "http://x/", "--webhook-events", "ring,bell"}, BridgeProblem::BadOption, "\"bell\" is no event kind"},
      {{"--webhook", "http://x/", "--webhook-secret-file", missing.c_str()}, BridgeProblem::File, "cannot be read"},
      {{"--ncid", "[::1]:3334"}, BridgeProblem::None, ""},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const char* a : c.args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    BridgeSettings s;
    std::string error;
    EXPECT_EQ(SetUpBridges(Parsed(c.args), &s, &error), c.problem) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    if (c.problem != BridgeProblem::None) continue;
    if (s.feed) {
      EXPECT_EQ(s.feedOptions.address, "::1");
      EXPECT_EQ(s.feedOptions.port, 3334);
    } else if (s.mqtt) {
      EXPECT_EQ(s.mqttOptions.password, "broker-pw");
      EXPECT_EQ(s.mqttOptions.target.port, 1884);
      EXPECT_EQ(s.mqttOptions.queueLimit, 25u);
    } else {
      ASSERT_EQ(s.webhooks.size(), 2u);
      EXPECT_EQ(s.webhooks[1].url, "https://x/b");
      EXPECT_EQ(s.webhooks[0].secret, "hook-secret");
      EXPECT_EQ(s.webhooks[0].events, (std::set<std::string>{"ring", "callerid"}));
    }
  }
  // The password from the environment when no file is given.
  setenv("PAVRINO_MQTT_PASSWORD", "from-env", 1);
  BridgeSettings s;
  std::string error;
  ASSERT_EQ(SetUpBridges(Parsed({"--mqtt", "mqtt://ops@h/p"}), &s, &error), BridgeProblem::None) << error;
  EXPECT_EQ(s.mqttOptions.password, "from-env");
  unsetenv("PAVRINO_MQTT_PASSWORD");
}

// --subscribe: no device, the broker's login as for --mqtt, and what makes
// no sense beside it (a device, --mqtt to the same prefix, the outputs of
// devices) a usage error; --host-name as a topic level of its own.
TEST(MonitorBridges, SubscribeAndHostNameOptionsChecked) {
  ts::TempDir dir;
  ts::WriteFile(dir / "pw", "broker-pw\n");
  const std::string pw = dir / "pw", missing = dir / "missing";
  unsetenv("PAVRINO_MQTT_PASSWORD");
  struct Case {
    std::vector<const char*> args;
    bool parses;
    BridgeProblem problem;
    const char* error;
  };
  const Case cases[] = {
      {{"--subscribe", "mqtt://ops@127.0.0.1:1884/site", "--mqtt-password-file", pw.c_str(), "--serve", "0"}, true,
       BridgeProblem::None, ""},
      {{"--subscribe", "mqtt://h/site", "/dev/sdb"}, false, BridgeProblem::None, "--subscribe opens no device"},
      {{"--subscribe", "mqtt://h/site", "--record", "rec"}, false, BridgeProblem::None, "--record goes with devices"},
      {{"--subscribe", "mqtt://h/site", "--ncid", "3333"}, false, BridgeProblem::None, "--ncid goes with devices"},
      {{"--subscribe", "mqtt://h/site", "--host-name", "a"}, false, BridgeProblem::None, "--host-name goes with devices"},
      {{"--subscribe", "mqtt://h/site", "--serve", "0.0.0.0:80"}, false, BridgeProblem::None, "--serve-any-address"},
      {{"--subscribe", "mqtt://h/site", "--mqtt", "mqtt://H:1883/site/floor2"}, true, BridgeProblem::BadOption,
       "name the same broker and prefix: the monitor would take in what it publishes, a loop"},
      {{"--subscribe", "mqtt://h/site", "--mqtt", "mqtt://other/site"}, true, BridgeProblem::BadOption,
       "with --subscribe it opens none"},
      {{"--subscribe", "mqtt://u:pw@h/p"}, true, BridgeProblem::BadOption, "--subscribe: MQTT address \"mqtt://u:***@h\": a password does not belong"},
      {{"--subscribe", "mqtt://h/p", "--mqtt-ca", "ca.crt"}, true, BridgeProblem::BadOption, "--mqtt-ca is for mqtts://"},
      {{"--subscribe", "mqtt://ops@h/p", "--mqtt-password-file", missing.c_str()}, true, BridgeProblem::File,
       "cannot be read"},
      {{"--subscribe", "mqtt://h/p", "--client-id", "desk one"}, false, BridgeProblem::None,
       "--client-id: a name of 1 to 128 printable ASCII characters"},
      {{"--mqtt", "mqtt://h/p", "--client-id", "desk", "/dev/sdb"}, false, BridgeProblem::None, "needs --subscribe"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const char* a : c.args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    std::vector<const char*> args = c.args;
    args.insert(args.begin(), "pavrino-monitor");
    Options o;
    std::string error;
    const ParseOutcome outcome = ParseOptions(static_cast<int>(args.size()), args.data(), &o, &error);
    if (!c.parses) {
      EXPECT_EQ(outcome, ParseOutcome::Error);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      continue;
    }
    ASSERT_EQ(outcome, ParseOutcome::Run) << error;
    pavrino::bridges::MqttOptions m;
    EXPECT_EQ(SetUpSubscription(o, &m, &error), c.problem) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    if (c.problem != BridgeProblem::None) continue;
    EXPECT_EQ(m.password, "broker-pw");
    EXPECT_EQ(m.target.port, 1884);
    EXPECT_EQ(m.target.prefix, "site");
    EXPECT_TRUE(m.persistentSession);
  }

  BridgeSettings s;
  std::string error;
  ASSERT_EQ(SetUpBridges(Parsed({"--mqtt", "mqtt://h/p", "--webhook", "http://x/", "--host-name", "front-desk"}), &s,
                         &error),
            BridgeProblem::None)
      << error;
  EXPECT_EQ(s.mqttOptions.hostName, "front-desk");
  EXPECT_EQ(s.webhooks[0].hostName, "front-desk");
  for (const char* bad : {"a/b", "a+", "#", "front desk", "caf\xC3\xA9"}) {
    error.clear();
    Options o = Parsed({"--mqtt", "mqtt://h/p"});
    o.hostName = bad;
    EXPECT_EQ(SetUpBridges(o, &s, &error), BridgeProblem::BadOption) << bad;
    EXPECT_NE(error.find("--host-name"), std::string::npos) << error;
  }
  EXPECT_EQ(SetUpBridges(Parsed({"--host-name", "x"}), &s, &error), BridgeProblem::BadOption);
  EXPECT_NE(error.find("neither is given"), std::string::npos) << error;
}

TEST(MonitorBridges, OnTheEmulatorToABrokerAndAWebhook) {
  if (!ts::HaveProgram("mosquitto") || !ts::HaveProgram("mosquitto_sub") || !ts::HaveProgram("python3"))
    GTEST_SKIP() << "mosquitto, mosquitto_sub or python3 is not installed";
  // In real time, with the caller ID a second in: an event that comes before
  // the monitor is connected to the broker is not sent, and at full speed the
  // caller ID could come first on a loaded machine.
  const std::string scenario =
      "0 1.0 callerid mdmf date=12251030 number=5550100 name=\"CITY LIBRARY\"\n"
      "0 2.2 dtmf 42 70ms/70ms amp=40\n"
      "* 0 noise 48dB 4.9s\n";
  Emulator device(scenario, {"--realtime"});
  MOUNT_OR_SKIP(device);
  ts::TempDir dir;
  ts::WriteFile(dir / "secret", "hook-secret\n");
  ts::Broker broker;
  ASSERT_TRUE(broker.Start());
  ts::Subscriber sub(broker.port(), "site/#", "");
  ASSERT_TRUE(sub.WaitSubscribed());
  ts::Receiver receiver(dir, "ok");
  ASSERT_TRUE(receiver.Start());

  const std::string log = dir / "monitor.log";
  // A call log of its own: the calls for the broker wait there, and none of an earlier run may.
  const pid_t monitor =
      Spawn({PAVRINO_MONITOR, "--json", "--call-gap", "1", "--duration", "4.9", "--db", dir / "calls.sqlite", "--mqtt",
             "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/site", "--webhook", receiver.url(),
             "--webhook-events", "callerid", "--webhook-secret-file", dir / "secret", device.Device(0)},
            log);
  const int status = pavrino::testmount::WaitFor(monitor, 30000);
  if (status < 0) kill(monitor, SIGKILL), waitpid(monitor, nullptr, 0);
  const std::string out = ReadFile(log);
  ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

  // The monitor's own lines for the caller ID and the call.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\{[^\n]*"kind":"callerid"[^\n]*\})"))) << out;
  const std::string callerIdLine = m.str();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\{[^\n]*"kind":"call"[^\n]*\})"))) << out;
  const std::string callLine = m.str();
  EXPECT_NE(callLine.find("\"value\":\"5550100\""), std::string::npos) << callLine;

  const std::string host = MachineTopicLevel(), base = "site/" + host;
  ASSERT_TRUE(ts::WaitFor([&] { return !sub.messages(base + "/status offline").empty(); }, 10)) << out;
  const auto calls = sub.messages(base + "/dev0/ch0/call ");
  ASSERT_EQ(calls.size(), 1u);
  const std::string payload = calls[0].substr(calls[0].find(' ') + 1);
  ASSERT_TRUE(std::regex_search(payload, m, std::regex(R"("call_id":"[^"]+")"))) << payload;
  // The call as --json writes it, with the call model's members at the end
  // as the monitor's own call log has them (read with sqlite3).
  std::string row;
  if (FILE* q = popen(("sqlite3 -batch '" + (dir / "calls.sqlite") +
                       "' \"SELECT direction, outcome, ring_ms, coalesce(answer_ms, 'null'), talk_ms FROM calls\"").c_str(),
                      "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, q)) row += buf;
    pclose(q);
  }
  std::vector<std::string> cells;
  std::stringstream cellText(row.substr(0, row.find('\n')));
  for (std::string cell; std::getline(cellText, cell, '|');) cells.push_back(cell);
  ASSERT_EQ(cells.size(), 5u) << row;
  const std::string model = ",\"direction\":\"" + cells[0] + "\",\"outcome\":\"" + cells[1] + "\",\"ring_ms\":" + cells[2] +
                            ",\"answer_ms\":" + cells[3] + ",\"talk_ms\":" + cells[4];
  EXPECT_NE(model.find("\"direction\":\"incoming\""), std::string::npos) << model;
  EXPECT_EQ(payload, Versioned(host, m.str(), callLine.substr(0, callLine.size() - 1) + model + "}"));
  bool eventSeen = false;
  for (const std::string& e : sub.messages(base + "/dev0/ch0/event "))
    eventSeen = eventSeen || e.substr(e.find(' ') + 1) == Versioned(host, "", callerIdLine);
  EXPECT_TRUE(eventSeen);
  // The line's state: in a call with its caller, then idle again.
  const auto states = sub.messages(base + "/dev0/ch0/state ");
  ASSERT_GE(states.size(), 2u);
  bool inCallWithCaller = false;
  for (const std::string& st : states)
    inCallWithCaller = inCallWithCaller || (st.find("\"state\":\"in_call\",\"number\":\"5550100\",\"name\":\"CITY LIBRARY\"") !=
                                            std::string::npos);
  EXPECT_TRUE(inCallWithCaller);
  EXPECT_NE(states.back().find("\"state\":\"idle\""), std::string::npos) << states.back();

  // The webhook: the caller ID (chosen) and the call, not the digits; both signed.
  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 2u) << out;
  EXPECT_NE(requests[0].find("\\\"kind\\\":\\\"callerid\\\""), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("\\\"kind\\\":\\\"call\\\""), std::string::npos) << requests[1];
  for (const std::string& r : requests) EXPECT_NE(r.find("\"valid\": true"), std::string::npos) << r;
}

TEST(MonitorBridges, CallerIdFeedOnTheEmulator) {
  if (!ts::HaveProgram("nc")) GTEST_SKIP() << "nc (netcat-openbsd) is not installed";
  // In real time, so that the display client is there before the caller ID.
  // Two rings with the caller ID between them, on an otherwise silent line.
  Emulator device("0 0.3 ring 25Hz 0.5s on 1.5s off x2\n"
                  "0 1.0 callerid mdmf date=12251030 number=5550100 name=\"CITY LIBRARY\"\n"
                  "1 0 silence 4.5s\n",
                  {"--realtime"});
  MOUNT_OR_SKIP(device);
  ts::TempDir dir;
  const int port = ts::FreeLoopbackPort();
  const std::string log = dir / "monitor.log";
  const pid_t monitor = Spawn({PAVRINO_MONITOR, "--call-gap", "1", "--duration", "4.5", "--ncid",
                               "127.0.0.1:" + std::to_string(port), device.Device(0)},
                              log);
  ASSERT_TRUE(ts::WaitFor([&] { return ts::PortAccepts(port); }, 10)) << ReadFile(log);
  FILE* nc = popen(("(printf 'HELLO: IDENT: client test 1.0\\nHELLO: CMD: send_log\\n'; sleep 6) | nc -q 0 127.0.0.1 " +
                    std::to_string(port) + " 2>&1")
                       .c_str(),
                   "r");
  ASSERT_NE(nc, nullptr);
  std::string lines;
  char buf[512];
  while (std::fgets(buf, sizeof buf, nc)) lines += buf;  // until the monitor closes the feed
  pclose(nc);
  const int status = pavrino::testmount::WaitFor(monitor, 30000);
  if (status < 0) kill(monitor, SIGKILL), waitpid(monitor, nullptr, 0);
  const std::string out = ReadFile(log);
  ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("caller-ID feed: 127.0.0.1:" + std::to_string(port)), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(lines, std::regex("^200 Server: pavrino-monitor [0-9.]+\n210 API: 1.0 Feature Set 1\n"
                                                  "252 Call log empty\n300 End of connection startup\n")))
      << lines;
  // A ring, the caller ID, the second ring, and the end of the ringing once the call is over.
  const std::string ring = R"(CIDINFO: \*LINE\*dev0ch0\*RING\*)", at = R"(\*TIME\*[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\*\n)";
  EXPECT_TRUE(std::regex_search(
      lines, std::regex("\n" + ring + "1" + at +
                        R"(CID: \*DATE\*1225[0-9]{4}\*TIME\*1030\*LINE\*dev0ch0\*NMBR\*5550100\*MESG\*NONE\*NAME\*CITY LIBRARY\*\n)" +
                        ring + "2" + at + ring + "0" + at + "$")))
      << lines;
}

// The monitor as a service sees it: NOTIFY_SOCKET and the watchdog set for
// its main process, as systemd sets them, and the notices read here.
TEST(MonitorService, ReadyWatchdogAndStopping) {
  Emulator device("* 0 silence 3s\n", {"--realtime"});
  MOUNT_OR_SKIP(device);
  ts::TempDir dir;
  const std::string path = dir / "notify";
  const int fd = pavrino::testsupport::BoundDatagramSocket(path);
  ASSERT_GE(fd, 0);
  const std::string log = dir / "monitor.log";
  // WATCHDOG_PID is the main process's own pid: the shell's, which exec keeps.
  const pid_t monitor = Spawn({"/bin/sh", "-c", "NOTIFY_SOCKET=" + path + " WATCHDOG_USEC=200000 WATCHDOG_PID=$$ exec " +
                                                    std::string(PAVRINO_MONITOR) + " --duration 1 " + device.Device(0)},
                              log);
  const int status = pavrino::testmount::WaitFor(monitor, 30000);
  if (status < 0) kill(monitor, SIGKILL), waitpid(monitor, nullptr, 0);
  ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(log);
  std::vector<std::string> notices;
  char buf[512];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) notices.emplace_back(buf, static_cast<std::size_t>(n));
  close(fd);
  ASSERT_GE(notices.size(), 3u);
  EXPECT_EQ(notices.front(), "READY=1\nSTATUS=monitoring 1 device");
  EXPECT_EQ(notices.back(), "STOPPING=1");
  // Every 0.1 s (half of WATCHDOG_USEC) for the second it ran.
  EXPECT_GE(std::count(notices.begin(), notices.end(), "WATCHDOG=1"), 4);
}
