// The MQTT bridge against a real mosquitto started here on a free loopback
// port, read back by mosquitto_sub as the independent client: the topics and
// payloads, retained state and the will, a broker that goes away and comes
// back (every call arrives, in order, each once after dropping duplicates by
// call_id), a wrong password, no broker at all, a full queue and TLS (also
// for the central view's subscription).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MqttPublisher.h"
#include "MqttSubscription.h"
#include "ChildProcess.h"
#include "CollectedLog.h"
#include "MosquittoPeers.h"

using namespace pavrino::bridges;
using pavrino::testsupport::Broker;
using pavrino::testsupport::Child;
using pavrino::testsupport::Subscriber;
using pavrino::testsupport::FreeLoopbackPort;
using pavrino::testsupport::HaveProgram;
using pavrino::testsupport::ListeningLoopbackSocket;
using pavrino::testsupport::PortAccepts;
using pavrino::testsupport::TempDir;
using pavrino::testsupport::WaitFor;
using pavrino::testsupport::WriteFile;

namespace {

MqttOptions Options(int port, const CollectedLog& logs, const std::string& url_user = "") {
  MqttOptions o;
  std::string error;
  const std::string url = "mqtt://" + (url_user.empty() ? "" : url_user + "@") + "127.0.0.1:" + std::to_string(port) + "/site";
  EXPECT_TRUE(ParseMqttUrl(url, &o.target, &error)) << error;
  o.hostName = "h1";
  o.firstRetrySeconds = 0.1;
  o.maxRetrySeconds = 0.4;
  o.log = logs.sink();
  return o;
}

std::string CallJson(int n) {
  return "{\"time\":" + std::to_string(n) + ".000,\"device\":0,\"path\":\"/dev/x\",\"channel\":1,\"kind\":\"call\",\"n\":" +
         std::to_string(n) + "}";
}

// "n" of each distinct call_id in order of first arrival, and how many came twice.
std::vector<int> CallsOnce(const std::vector<std::string>& messages, int* duplicates) {
  std::set<std::string> seen;
  std::vector<int> order;
  *duplicates = 0;
  for (const std::string& m : messages) {
    const std::size_t id = m.find("\"call_id\":\""), n = m.find("\"n\":");
    if (id == std::string::npos || n == std::string::npos) continue;
    const std::string callId = m.substr(id + 11, m.find('"', id + 11) - id - 11);
    if (!seen.insert(callId).second) {
      ++*duplicates;
      continue;
    }
    order.push_back(std::stoi(m.substr(n + 4)));
  }
  return order;
}

class MqttBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("mosquitto") || !HaveProgram("mosquitto_sub"))
      GTEST_SKIP() << "mosquitto or mosquitto_sub is not installed (scripts/install-deps.sh)";
  }
};

}  // namespace

TEST_F(MqttBroker, TopicsPayloadsRetainedStateAndWill) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Subscriber sub(broker.port(), "site/#", "");
  ASSERT_TRUE(sub.WaitSubscribed());
  CollectedLog logs;
  MqttPublisher pub(Options(broker.port(), logs));
  pub.Start();
  ASSERT_TRUE(WaitFor([&] { return pub.connected(); }, 10)) << logs.All();
  pub.State(0, 1, LineState{"ringing", "5550100", "JOHN", "2026-12-25T10:30:00.000Z"});
  pub.Event(0, 1, "{\"time\":1.5,\"device\":0,\"path\":\"/dev/x\",\"channel\":1,\"kind\":\"ring\",\"count\":20}");
  ASSERT_TRUE(pub.Call(0, 1, CallJson(1)));
  ASSERT_TRUE(WaitFor([&] { return sub.messages("site/h1/dev0/ch1/call").size() == 1; }, 10));
  const auto all = sub.messages("site/");
  const std::map<std::string, std::string> expect = {
      {"site/h1/status", "online"},
      {"site/h1/dev0/ch1/state",
       "{\"v\":1,\"host\":\"h1\",\"device\":0,\"channel\":1,\"state\":\"ringing\",\"number\":\"5550100\",\"name\":"
       "\"JOHN\",\"since\":\"2026-12-25T10:30:00.000Z\"}"},
      {"site/h1/dev0/ch1/event",
       "{\"v\":1,\"host\":\"h1\",\"time\":1.5,\"device\":0,\"path\":\"/dev/x\",\"channel\":1,\"kind\":\"ring\",\"count\":20}"},
  };
  for (const auto& [topic, payload] : expect) {
    SCOPED_TRACE(topic);
    bool found = false;
    for (const std::string& m : all) found = found || m == topic + " " + payload;
    EXPECT_TRUE(found);
  }
  const std::string call = sub.messages("site/h1/dev0/ch1/call")[0];
  EXPECT_EQ(call.find("site/h1/dev0/ch1/call {\"v\":1,\"host\":\"h1\",\"call_id\":\"h1-"), 0u) << call;
  EXPECT_NE(call.find(",\"time\":1.000,\"device\":0,"), std::string::npos) << call;

  // A client that comes later gets the retained status and state at once.
  Child late;
  late.Start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", "site/h1/status", "-t",
              "site/h1/dev0/ch1/state", "-v", "-C", "2", "-W", "5"});
  late.Stop(0);  // signal 0: only waits for -C 2
  const auto retained = late.lines();
  ASSERT_EQ(retained.size(), 2u);
  EXPECT_TRUE(retained[0] == "site/h1/status online" || retained[1] == "site/h1/status online");

  // A clean stop says offline itself.
  pub.Stop();
  EXPECT_TRUE(WaitFor([&] { return sub.messages("site/h1/status offline").size() == 1; }, 5));
  EXPECT_EQ(pub.counts().callsSent, 1u);

  // A host that dies without a word: the broker publishes its will.
  const pid_t child = fork();
  if (child == 0) {
    MqttOptions o = Options(broker.port(), logs);
    o.hostName = "h2";
    o.log = [](LogLevel, const std::string&) {};
    auto* dying = new MqttPublisher(o);
    dying->Start();
    for (int i = 0; i < 500 && !dying->connected(); ++i) usleep(10000);
    usleep(200000);
    _exit(dying->connected() ? 0 : 1);  // the socket closes with no DISCONNECT
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(WaitFor([&] { return sub.messages("site/h2/status offline").size() == 1; }, 10));
  EXPECT_EQ(sub.messages("site/h2/status online").size(), 1u);
}

// QoS 1 gives at least once from the bridge to the broker and on to a
// subscriber with a lasting session; a call sent again after a drop can
// arrive twice, and the subscriber drops the copy by its call_id: exactly
// once rests on both.
TEST_F(MqttBroker, BrokerAwayAndBackEveryCallOnceInOrder) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Subscriber sub(broker.port(), "site/+/+/+/call", "pavrino-test-sub");
  ASSERT_TRUE(sub.WaitSubscribed());
  CollectedLog logs;
  MqttPublisher pub(Options(broker.port(), logs));
  pub.Start();
  ASSERT_TRUE(WaitFor([&] { return pub.connected(); }, 10)) << logs.All();
  int n = 0;
  for (; n < 5; ++n) pub.Call(0, 1, CallJson(n + 1));
  ASSERT_TRUE(WaitFor([&] { return sub.messages("site/").size() >= 5; }, 10));

  broker.Stop();
  ASSERT_TRUE(WaitFor([&] { return !pub.connected(); }, 10)) << logs.All();
  for (; n < 10; ++n) pub.Call(0, 1, CallJson(n + 1));
  pub.Event(0, 1, "{\"channel\":1,\"kind\":\"ring\",\"count\":20}");  // live only: counted, not sent
  std::this_thread::sleep_for(std::chrono::milliseconds(600));        // a few refused attempts
  EXPECT_TRUE(logs.Has("MQTT broker mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/site: ")) << logs.All();
  EXPECT_EQ(pub.queued(), 5u);

  ASSERT_TRUE(broker.Start());
  for (; n < 15; ++n) pub.Call(0, 1, CallJson(n + 1));
  int duplicates = 0;
  std::vector<int> order;
  ASSERT_TRUE(WaitFor([&] {
    order = CallsOnce(sub.messages("site/"), &duplicates);
    return order.size() >= 15;
  }, 20)) << logs.All();
  const std::vector<int> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(pub.queued(), 0u);
  EXPECT_GE(pub.counts().eventsMissed, 1u);
  EXPECT_TRUE(logs.Has("connected; ")) << logs.All();
  pub.Stop();
  sub.Stop();
  if (duplicates) std::printf("calls that came twice and were dropped by call_id: %d\n", duplicates);
}

TEST_F(MqttBroker, WrongPasswordRefusedAndTheCallerGoesOn) {
  if (!HaveProgram("mosquitto_passwd")) GTEST_SKIP() << "mosquitto_passwd is not installed";
  TempDir dir;
  const std::string passwords = dir / "passwords";
  ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwords + " ops right-one >/dev/null 2>&1").c_str()), 0);
  Broker broker("allow_anonymous false\npassword_file " + passwords + "\n");
  ASSERT_TRUE(broker.Start());

  CollectedLog logs;
  MqttOptions o = Options(broker.port(), logs, "ops");
  o.password = "wrong-one";
  MqttPublisher wrong(o);
  wrong.Start();
  const std::string name = "MQTT broker mqtt://ops@127.0.0.1:" + std::to_string(broker.port()) + "/site: ";
  ASSERT_TRUE(WaitFor([&] { return logs.Has(name + "refused the connection: Connection Refused: not authorised"); }, 10))
      << logs.All();
  EXPECT_TRUE(wrong.Call(0, 0, CallJson(1)));  // queued; nothing blocks
  EXPECT_FALSE(wrong.connected());
  EXPECT_FALSE(logs.Has("wrong-one"));
  wrong.Stop(0);
  EXPECT_TRUE(logs.Has("error: " + name + "stopping with 1 calls not yet sent, lost with this process")) << logs.All();

  Subscriber sub(broker.port(), "site/#", "", {"-u", "ops", "-P", "right-one"});
  ASSERT_TRUE(sub.WaitSubscribed());
  o.password = "right-one";
  MqttPublisher right(o);
  right.Start();
  right.Call(0, 0, CallJson(2));
  EXPECT_TRUE(WaitFor([&] { return sub.messages("site/h1/dev0/ch0/call").size() == 1; }, 10)) << logs.All();
}

TEST_F(MqttBroker, NoBrokerAndAFullQueue) {
  const int port = FreeLoopbackPort();  // nobody listens
  CollectedLog logs;
  MqttOptions o = Options(port, logs);
  o.queueLimit = 2;
  MqttPublisher pub(o);
  pub.Start();
  ASSERT_TRUE(WaitFor([&] { return logs.Has("cannot connect: Connection refused"); }, 10)) << logs.All();
  EXPECT_TRUE(logs.Has("warning: MQTT broker mqtt://127.0.0.1:" + std::to_string(port) + "/site: cannot connect"));
  EXPECT_TRUE(pub.Call(0, 0, CallJson(1)));
  EXPECT_TRUE(pub.Call(0, 0, CallJson(2)));
  EXPECT_FALSE(pub.Call(0, 0, CallJson(3)));
  EXPECT_FALSE(pub.Call(0, 0, CallJson(4)));
  EXPECT_TRUE(logs.Has("error: MQTT broker mqtt://127.0.0.1:" + std::to_string(port) +
                       "/site: the queue of calls waiting for the broker is full (2 calls)"))
      << logs.All();
  const MqttCounts c = pub.counts();
  EXPECT_EQ(c.callsQueued, 2u);
  EXPECT_EQ(c.callsRefused, 2u);
  // Once per outage, not once per attempt.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(logs.Count("cannot connect"), 1);
}

// A listening socket that never answers: the attempt is given up after
// connectSeconds, and Stop does not wait for it.
TEST_F(MqttBroker, ABrokerThatDoesNotAnswer) {
  int port = 0;
  const int fd = ListeningLoopbackSocket(&port);
  ASSERT_GE(fd, 0);
  CollectedLog logs;
  MqttOptions o = Options(port, logs);
  o.connectSeconds = 0.3;
  MqttPublisher pub(o);
  pub.Start();
  EXPECT_TRUE(WaitFor([&] { return logs.Has("/site: no answer within 0.3 s"); }, 10)) << logs.All();
  EXPECT_FALSE(pub.connected());
  pub.Stop(5);  // nothing to flush without a connection: returns at once
  close(fd);
}

TEST_F(MqttBroker, TlsWithItsCaAndWithAnother) {
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  TempDir dir;
  const std::string d = dir.path.string();
  const std::string make =
      "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca"
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt -days 2 -subj /CN=other-ca"
      " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1"
      " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
      " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2"
      " -extfile san.ext";
  ASSERT_EQ(std::system(("(" + make + ") >/dev/null 2>&1").c_str()), 0);
  Broker broker("allow_anonymous true\ncafile " + d + "/ca.crt\ncertfile " + d + "/server.crt\nkeyfile " + d +
                "/server.key\n");
  ASSERT_TRUE(broker.Start());

  CollectedLog logs;
  MqttOptions o = Options(broker.port(), logs);
  std::string error;
  ASSERT_TRUE(ParseMqttUrl("mqtts://127.0.0.1:" + std::to_string(broker.port()) + "/site", &o.target, &error));
  o.caFile = d + "/missing.crt";
  {
    MqttPublisher noCa(o);
    noCa.Start();
    EXPECT_TRUE(WaitFor([&] { return logs.Has("the CA file " + d + "/missing.crt cannot be read: No such file"); }, 10))
        << logs.All();
  }
  o.caFile = d + "/other.crt";
  {
    MqttPublisher untrusted(o);
    untrusted.Start();
    EXPECT_TRUE(WaitFor([&] { return logs.Has("TLS failed"); }, 10)) << logs.All();
    EXPECT_TRUE(logs.Has("MQTT broker mqtts://127.0.0.1:" + std::to_string(broker.port()) + "/site: TLS failed"));
    EXPECT_FALSE(untrusted.connected());
  }
  o.caFile = d + "/ca.crt";
  MqttPublisher trusted(o);
  trusted.Start();
  EXPECT_TRUE(WaitFor([&] { return trusted.connected(); }, 10)) << logs.All();
  trusted.Call(0, 0, CallJson(1));
  EXPECT_TRUE(WaitFor([&] { return trusted.counts().callsSent == 1; }, 10));

  // The central view's subscription over TLS: with another CA it is refused,
  // with the broker's it takes the host's retained status.
  std::atomic<int> online{0};
  const auto take = [&](const HostMessage& m) { online += m.kind == HostMessage::Kind::Status && m.host == "h1" && m.online; };
  o.caFile = d + "/other.crt";
  {
    MqttSubscriber untrusted(o, take);
    ASSERT_TRUE(untrusted.Start(&error)) << error;
    // Named once, though it fails again the same way: the retries after
    // 0.5 s and 1 s come within the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_FALSE(untrusted.connected());
    EXPECT_TRUE(WaitFor([&] { return logs.Count("TLS failed") >= 2; }, 10)) << logs.All();
    EXPECT_EQ(logs.Count("TLS failed"), 2) << logs.All();
    EXPECT_FALSE(logs.Has("cannot connect")) << logs.All();
  }
  EXPECT_EQ(online, 0);
  o.caFile = d + "/ca.crt";
  MqttSubscriber central(o, take);
  ASSERT_TRUE(central.Start(&error)) << error;
  EXPECT_TRUE(WaitFor([&] { return central.connected() && online == 1; }, 10)) << logs.All();
}
