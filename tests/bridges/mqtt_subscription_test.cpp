// The central view's side of MQTT: every message a host may publish, and a
// table of what an outsider may publish instead (topics off the scheme, odd
// host names, oversize, malformed or other-version JSON, payloads of the
// wrong shape), each dropped with its kind; the warnings' rate limit; and
// against a real mosquitto, with mosquitto_pub as the independent publisher,
// the subscription taking what fits, warning of the rest, and the central
// view logging a call that comes twice once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "CallLog.h"
#include "CentralView.h"
#include "ChildProcess.h"
#include "CollectedLog.h"
#include "MosquittoPeers.h"
#include "MqttSubscription.h"
#include "Payload.h"

using namespace pavrino::bridges;
using pavrino::testsupport::Broker;
using pavrino::testsupport::Child;
using pavrino::testsupport::HaveProgram;
using pavrino::testsupport::TempDir;
using pavrino::testsupport::WaitFor;

namespace {

// Payloads as a host's monitor publishes them (its JSON with "v" and "host" first).
const std::string kState =
    R"({"v":1,"host":"h1","device":0,"channel":2,"state":"ringing","number":"5550100","name":"JOHN","since":"2026-12-25T10:30:00.123Z"})";
const std::string kRing =
    R"({"v":1,"host":"h1","time":1.250,"line_time":1.2400,"device":0,"path":"/mnt/dev0","channel":2,"kind":"ring","count":17})";
const std::string kCall =
    R"({"v":1,"host":"h1","call_id":"h1-1766658000000-1","time":9.500,"line_time":0.3000,"device":0,"path":"/mnt/dev0",)"
    R"("channel":2,"kind":"call","start":0.3000,"end":4.3000,"length":4.0000,"wall_start":"2026-12-25T10:30:00.123Z",)"
    R"("fields":[{"tag":"T","key":"date","value":"12251030"},{"tag":"R","key":"number","value":"5550100"}],)"
    R"("digits":"42","rings":1,"tones":0,"events":5,"recording":null,"direction":"incoming","outcome":"answered",)"
    R"("ring_ms":1500,"answer_ms":2100,"talk_ms":1900})";

std::string With(std::string json, const std::string& from, const std::string& to) {
  const std::size_t at = json.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) json.replace(at, from.size(), to);
  return json;
}

}  // namespace

TEST(HostMessages, WhatAHostPublishesIsTaken) {
  HostMessage m;
  DropKind kind;
  std::string why;
  ASSERT_TRUE(DecodeHostMessage("site", "site/h1/status", "offline", &m, &kind, &why)) << why;
  EXPECT_EQ(m.kind, HostMessage::Kind::Status);
  EXPECT_EQ(m.host, "h1");
  EXPECT_FALSE(m.online);

  // A prefix of several levels.
  ASSERT_TRUE(DecodeHostMessage("a/b", "a/b/h1/dev0/ch2/state", kState, &m, &kind, &why)) << why;
  EXPECT_EQ(m.kind, HostMessage::Kind::State);
  EXPECT_EQ(m.device, 0);
  EXPECT_EQ(m.channel, 2);
  EXPECT_EQ(m.state.state, "ringing");
  EXPECT_EQ(m.state.number, "5550100");
  EXPECT_EQ(m.state.name, "JOHN");

  ASSERT_TRUE(DecodeHostMessage("site", "site/h1/dev0/ch2/event", kRing, &m, &kind, &why)) << why;
  EXPECT_EQ(m.event.event.kind, pavrino::tools::EventKind::Ring);
  EXPECT_EQ(m.event.event.value, 17);
  EXPECT_EQ(m.event.event.channel, 2);
  EXPECT_DOUBLE_EQ(m.event.lineTime, 1.24);
  EXPECT_EQ(m.event.path, "/mnt/dev0");

  ASSERT_TRUE(DecodeHostMessage("site", "site/h1/dev0/ch2/call", kCall, &m, &kind, &why)) << why;
  EXPECT_EQ(m.call.callId, "h1-1766658000000-1");
  EXPECT_EQ(m.call.start, 4800);  // 0.3 s of line at 16000 a second
  EXPECT_EQ(m.call.end, 68800);
  ASSERT_EQ(m.call.fields.size(), 2u);
  EXPECT_EQ(m.call.fields[1].tag, 'R');
  EXPECT_EQ(m.call.fields[1].data, "5550100");
  EXPECT_EQ(m.call.digits, "42");
  EXPECT_EQ(m.call.events, 5);
  EXPECT_EQ(m.call.direction, "incoming");
  EXPECT_EQ(m.call.outcome, "answered");
  EXPECT_EQ(m.call.answerMs, 2100);
  // From a host whose calls carry no model: unknown.
  const std::string bare = kCall.substr(0, kCall.find(",\"direction\"")) + "}";
  ASSERT_TRUE(DecodeHostMessage("site", "site/h1/dev0/ch2/call", bare, &m, &kind, &why)) << why;
  EXPECT_EQ(m.call.direction, "unknown");
  EXPECT_EQ(m.call.outcome, "unknown");
  EXPECT_EQ(m.call.answerMs, -1);

  // A caller's bytes 0x80..0xFF, which the host wrote as Latin-1 characters,
  // are those bytes again; so is the text made by the publisher's own JSON.
  const std::string name = "REN\xC9 \xA9";
  const std::string callerId = R"({"time":1.000,"line_time":1.0000,"device":0,"path":"/mnt/dev0","channel":2,)"
                               R"("kind":"callerid","text":)" + pavrino::tools::JsonString("|N" + name) + "}";
  ASSERT_TRUE(DecodeHostMessage("site", "site/h1/dev0/ch2/event", VersionedJson("h1", "", callerId), &m, &kind, &why))
      << why;
  EXPECT_EQ(m.event.event.text, "|N" + name);
  LineState s{"in_call", "P", name, "2026-12-25T10:30:00.123Z"};
  ASSERT_TRUE(DecodeHostMessage("site", "site/h1/dev0/ch2/state", LineStateJson("h1", 0, 2, s), &m, &kind, &why)) << why;
  EXPECT_EQ(m.state.name, name);
  EXPECT_EQ(m.state.number, "P");
}

TEST(HostMessages, WhatDoesNotFitIsDroppedWithItsKind) {
  struct Case {
    const char* what;
    std::string topic, payload;
    DropKind kind;
  };
  const std::string big(kMaxPayload + 1, ' ');
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::vector<Case> cases = {
      {"another prefix", "other/h1/status", "online", DropKind::Topic},
      {"a prefix that only starts alike", "sitex/h1/status", "online", DropKind::Topic},
      {"the prefix alone", "site/", "online", DropKind::Topic},
      {"too few levels", "site/h1", "online", DropKind::Topic},
      {"too many levels", "site/h1/dev0/ch2/state/more", kState, DropKind::Topic},
      {"an unknown leaf", "site/h1/dev0/ch2/audio", kState, DropKind::Topic},
      {"device 8", "site/h1/dev8/ch2/state", kState, DropKind::Topic},
      {"channel with two digits", "site/h1/dev0/ch02/state", kState, DropKind::Topic},
      {"no device number", "site/h1/devx/ch2/state", kState, DropKind::Topic},
      {"an empty host", "site//status", "online", DropKind::Host},
      {"a host with a space", "site/h 1/status", "online", DropKind::Host},
      {"a host with a control character", "site/h\x1b[2J/status", "online", DropKind::Host},
      {"a host not in ASCII", "site/h\xC3\xB4te/status", "online", DropKind::Host},
      {"a host too long", "site/" + std::string(kMaxHostName + 1, 'h') + "/status", "online", DropKind::Host},
      {"a status of another word", "site/h1/status", "maybe", DropKind::Content},
      {"an oversize payload", "site/h1/dev0/ch2/event", big, DropKind::Size},
      {"cut JSON", "site/h1/dev0/ch2/state", kState.substr(0, 40), DropKind::Json},
      {"a trailing comma", "site/h1/dev0/ch2/state", With(kState, "}", ",}"), DropKind::Json},
      {"more after the object", "site/h1/dev0/ch2/state", kState + " {}", DropKind::Json},
      {"an array", "site/h1/dev0/ch2/state", "[" + kState + "]", DropKind::Json},
      {"deep nesting", "site/h1/dev0/ch2/state", deep, DropKind::Json},
      {"a member named twice", "site/h1/dev0/ch2/state", With(kState, "\"v\":1", "\"v\":1,\"v\":1"), DropKind::Json},
      {"NaN", "site/h1/dev0/ch2/event", With(kRing, "1.2400", "NaN"), DropKind::Json},
      {"a number out of range", "site/h1/dev0/ch2/event", With(kRing, "1.2400", "1e999"), DropKind::Json},
      {"a lone surrogate", "site/h1/dev0/ch2/state", With(kState, "JOHN", "\\ud800"), DropKind::Json},
      {"a string not UTF-8", "site/h1/dev0/ch2/state", With(kState, "JOHN", "JO\xFFN"), DropKind::Json},
      {"a raw control character", "site/h1/dev0/ch2/state", With(kState, "JOHN", "JO\nN"), DropKind::Json},
      {"no version", "site/h1/dev0/ch2/state", With(kState, "\"v\":1,", ""), DropKind::Version},
      {"version 2", "site/h1/dev0/ch2/state", With(kState, "\"v\":1", "\"v\":2"), DropKind::Version},
      {"a version as text", "site/h1/dev0/ch2/state", With(kState, "\"v\":1", "\"v\":\"1\""), DropKind::Version},
      {"another host in the payload", "site/h2/dev0/ch2/state", kState, DropKind::Content},
      {"another line in the payload", "site/h1/dev1/ch2/state", kState, DropKind::Content},
      {"a channel out of range", "site/h1/dev0/ch2/state", With(kState, "\"channel\":2", "\"channel\":2.5"),
       DropKind::Content},
      {"an unknown state", "site/h1/dev0/ch2/state", With(kState, "ringing", "busy"), DropKind::Content},
      {"a number that is no text", "site/h1/dev0/ch2/state", With(kState, "\"5550100\"", "5550100"), DropKind::Content},
      {"an unknown event", "site/h1/dev0/ch2/event", With(kRing, "\"ring\"", "\"explode\""), DropKind::Content},
      {"a ring without its count", "site/h1/dev0/ch2/event", With(kRing, ",\"count\":17", ""), DropKind::Content},
      {"a negative ring count", "site/h1/dev0/ch2/event", With(kRing, "17", "-17"), DropKind::Content},
      {"a digit of two characters", "site/h1/dev0/ch2/event",
       With(kRing, "\"ring\",\"count\":17", "\"dtmf\",\"digit\":\"12\",\"hold\":4"), DropKind::Content},
      {"a call without its id", "site/h1/dev0/ch2/call", With(kCall, "\"call_id\":\"h1-1766658000000-1\",", ""),
       DropKind::Content},
      {"a call id with a space", "site/h1/dev0/ch2/call", With(kCall, "h1-1766658000000-1", "h1 1"), DropKind::Content},
      {"a call that ends before it starts", "site/h1/dev0/ch2/call", With(kCall, "\"end\":4.3000", "\"end\":0.1"),
       DropKind::Content},
      {"fields that are no array", "site/h1/dev0/ch2/call",
       With(kCall, R"([{"tag":"T","key":"date","value":"12251030"},{"tag":"R","key":"number","value":"5550100"}])",
            "{}"),
       DropKind::Content},
      {"an unknown direction", "site/h1/dev0/ch2/call", With(kCall, "\"incoming\"", "\"sideways\""),
       DropKind::Content},
      {"an outcome without its times", "site/h1/dev0/ch2/call", With(kCall, ",\"talk_ms\":1900", ""),
       DropKind::Content},
      {"a field of a two-letter tag", "site/h1/dev0/ch2/call", With(kCall, "\"tag\":\"T\"", "\"tag\":\"TT\""),
       DropKind::Content},
  };
  for (const Case& c : cases) {
    HostMessage m;
    DropKind kind = DropKind::Topic;
    std::string why;
    EXPECT_FALSE(DecodeHostMessage("site", c.topic, c.payload, &m, &kind, &why)) << c.what;
    EXPECT_EQ(kind, c.kind) << c.what << ": " << why;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

TEST(HostMessages, WarningsOfEachKindAreRateLimited) {
  CollectedLog logs;
  DropWarnings w(logs.sink(), std::chrono::seconds(60));
  const auto t0 = std::chrono::steady_clock::now();
  w.Drop(DropKind::Json, "site/h1/dev0/ch0/state", "not JSON", t0);
  for (int i = 1; i <= 5; ++i) w.Drop(DropKind::Json, "site/h1/dev0/ch0/state", "not JSON", t0 + std::chrono::seconds(i));
  w.Drop(DropKind::Host, "site/\x1b[31m/status", "odd", t0 + std::chrono::seconds(6));
  w.Drop(DropKind::Json, "site/h1/dev0/ch0/state", "not JSON", t0 + std::chrono::seconds(61));
  EXPECT_EQ(w.dropped(), 8u);
  ASSERT_EQ(logs.lines->size(), 3u) << logs.All();
  EXPECT_EQ((*logs.lines)[0],
            "warning: MQTT subscription: dropped a payload that is not JSON on site/h1/dev0/ch0/state: not JSON");
  // The topic is outside input: no escape sequence reaches a terminal.
  EXPECT_EQ((*logs.lines)[1], "warning: MQTT subscription: dropped a host name that is not taken on site/\\x1B[31m/status: odd");
  EXPECT_NE((*logs.lines)[2].find("(and 5 more like it since the last warning)"), std::string::npos) << logs.All();
}

namespace {

class Subscription : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("mosquitto") || !HaveProgram("mosquitto_pub") || !HaveProgram("sqlite3"))
      GTEST_SKIP() << "mosquitto, mosquitto_pub or sqlite3 is not installed (scripts/install-deps.sh)";
  }
  // mosquitto_pub as the publisher: QoS 1, retained if asked.
  void Publish(int port, const std::string& topic, const std::string& payload, bool retain = false) {
    Child pub;
    std::vector<std::string> argv = {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1",
                                     "-t", topic, "-m", payload};
    if (retain) argv.push_back("-r");
    ASSERT_TRUE(pub.Start(argv));
    pub.Stop(0);  // waits for it to end
  }
  std::string Sqlite(const std::string& db, const std::string& sql) {
    std::string out;
    if (FILE* p = popen(("sqlite3 -batch '" + db + "' \"" + sql + "\"").c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    return out;
  }
};

}  // namespace

TEST_F(Subscription, TakesWhatFitsWarnsOfTheRestAndLogsACallOnce) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  // A retained status from before the subscription.
  Publish(broker.port(), "site/h1/status", "online", true);

  TempDir dir;
  const std::string db = dir.path.string() + "/calls.sqlite";
  std::string error;
  auto log = pavrino::calllog::CallLog::Open(db, {}, &error);
  ASSERT_TRUE(log) << error;
  std::vector<std::string> said;
  std::mutex saidMutex;
  pavrino::monitor::CentralView view(nullptr, log.get(), [&](const std::string& s) {
    std::lock_guard<std::mutex> lock(saidMutex);
    said.push_back(s);
  });
  std::atomic<int> taken{0};
  CollectedLog logs;
  MqttOptions o;
  ASSERT_TRUE(ParseMqttUrl("mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/site", &o.target, &error)) << error;
  o.log = logs.sink();
  MqttSubscriber subscriber(o, [&](const HostMessage& m) {
    view.Take(m);
    ++taken;
  });
  ASSERT_TRUE(subscriber.Start(&error)) << error;
  ASSERT_TRUE(WaitFor([&] { return subscriber.connected() && taken >= 1; }, 10)) << logs.All();

  Publish(broker.port(), "site/h1/dev0/ch2/state", "{\"v\":1,");
  Publish(broker.port(), "site/h1/dev0/ch2/state", With(kState, "\"v\":1", "\"v\":7"));
  Publish(broker.port(), "site/<b>/dev0/ch2/event", std::string(kMaxPayload + 10, 'x'));
  Publish(broker.port(), "site/h1/dev0/ch2/state", kState);
  Publish(broker.port(), "site/h1/dev0/ch2/call", kCall);
  Publish(broker.port(), "site/h1/dev0/ch2/call", kCall);  // the copy QoS 1 may bring
  Publish(broker.port(), "site/h1/status", "offline");
  ASSERT_TRUE(WaitFor([&] { return taken >= 5; }, 10)) << logs.All();
  subscriber.Stop();
  log->Flush();

  EXPECT_EQ(subscriber.dropped(), 3u);
  EXPECT_TRUE(logs.Has("dropped a payload that is not JSON on site/h1/dev0/ch2/state")) << logs.All();
  EXPECT_TRUE(logs.Has("dropped a payload of another version")) << logs.All();
  EXPECT_TRUE(logs.Has("dropped an oversize payload on site/<b>/dev0/ch2/event")) << logs.All();
  EXPECT_EQ(view.lineCount(), 1u);
  EXPECT_EQ(view.duplicateCalls(), 1u);
  {
    std::lock_guard<std::mutex> lock(saidMutex);
    EXPECT_EQ(said, (std::vector<std::string>{"host h1 is online", "host h1 is offline"}));
  }
  // 2026-12-25T10:30:00.123Z is 1798194600123 ms (date -u -d @1798194600.123).
  EXPECT_EQ(Sqlite(db, "SELECT host, host_call_id, line, device, channel, number, digits, start_utc, end_utc - start_utc, "
                       "direction, outcome, ring_ms, answer_ms, talk_ms FROM calls"),
            "h1|h1-1766658000000-1|2|0|2|5550100|42|1798194600123|4000|incoming|answered|1500|2100|1900\n");
}

// A broker that is not there when the central view starts, and one that
// goes away: the subscription connects once it is there, and again after.
TEST_F(Subscription, ConnectsToABrokerThatComesLaterAndAgainAfterARestart) {
  Broker broker;
  CollectedLog logs;
  MqttOptions o;
  std::string error;
  ASSERT_TRUE(ParseMqttUrl("mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/site", &o.target, &error)) << error;
  o.log = logs.sink();
  o.firstRetrySeconds = 0.1;
  o.maxRetrySeconds = 0.4;
  std::atomic<int> taken{0};
  MqttSubscriber subscriber(o, [&](const HostMessage&) { ++taken; });
  ASSERT_TRUE(subscriber.Start(&error)) << error;
  ASSERT_TRUE(WaitFor([&] { return logs.Has("cannot connect: Connection refused; retrying with backoff"); }, 5))
      << logs.All();
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(WaitFor([&] { return subscriber.connected(); }, 10)) << logs.All();
  Publish(broker.port(), "site/h1/status", "online", true);
  ASSERT_TRUE(WaitFor([&] { return taken == 1; }, 10)) << logs.All();
  broker.Stop();
  ASSERT_TRUE(WaitFor([&] { return !subscriber.connected(); }, 10)) << logs.All();
  EXPECT_TRUE(logs.Has("connection lost")) << logs.All();
  ASSERT_TRUE(broker.Start());
  // The retained status again, with the new subscription.
  ASSERT_TRUE(WaitFor([&] { return subscriber.connected() && taken == 2; }, 10)) << logs.All();
  EXPECT_EQ(logs.Count("connected, subscribed to site/#"), 2) << logs.All();
  subscriber.Stop();
}

// The central view stopped while a host publishes: with its lasting session
// the broker keeps the call and hands it over at the restart, and the call
// logged before (sent again, as QoS 1 may) stays one row; with a clean
// session, as the central view had before, the call of the pause is lost.
TEST_F(Subscription, ALastingSessionKeepsTheCallsOfARestart) {
  const std::string kAway = With(kCall, "h1-1766658000000-1", "h1-1766658000000-2");
  for (const bool persistent : {true, false}) {
    SCOPED_TRACE(persistent ? "lasting session" : "clean session");
    Broker broker;
    ASSERT_TRUE(broker.Start());
    TempDir dir;
    const std::string db = dir.path.string() + "/calls.sqlite";
    std::string error;
    MqttOptions o;
    ASSERT_TRUE(ParseMqttUrl("mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/site", &o.target, &error)) << error;
    CollectedLog logs;
    o.log = logs.sink();
    o.persistentSession = persistent;
    // One run of the central view until its stop: its own view and call log.
    auto run = [&](const std::function<void()>& whileUp, int expectTaken) {
      auto log = pavrino::calllog::CallLog::Open(db, {}, &error);
      ASSERT_TRUE(log) << error;
      pavrino::monitor::CentralView view(nullptr, log.get(), [](const std::string&) {});
      std::atomic<int> calls{0};
      MqttSubscriber subscriber(o, [&](const HostMessage& m) {
        view.Take(m);
        if (m.kind == HostMessage::Kind::Call) ++calls;
      });
      ASSERT_TRUE(subscriber.Start(&error)) << error;
      ASSERT_TRUE(WaitFor([&] { return subscriber.connected(); }, 10)) << logs.All();
      whileUp();
      // The calls due now, then a moment for any that should not come.
      ASSERT_TRUE(WaitFor([&] { return calls >= expectTaken; }, 10)) << logs.All();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      subscriber.Stop();
      log->Flush();
    };
    run([&] { Publish(broker.port(), "site/h1/dev0/ch2/call", kCall); }, 1);
    // Away: a new call, and the first once more.
    Publish(broker.port(), "site/h1/dev0/ch2/call", kAway);
    Publish(broker.port(), "site/h1/dev0/ch2/call", kCall);
    run([] {}, persistent ? 2 : 0);
    EXPECT_EQ(Sqlite(db, "SELECT host_call_id FROM calls ORDER BY host_call_id"),
              persistent ? "h1-1766658000000-1\nh1-1766658000000-2\n" : "h1-1766658000000-1\n");
    broker.Stop();
  }
  EXPECT_EQ(PersistentClientId("desk.example", "site/floor 2"), "pavrino-central-desk.example-site_floor_2");
}

// Names made up without end by whoever may publish: the central view tells
// apart kCentralHosts of them, says so once and takes no more.
TEST(CentralView, TellsApartABoundedNumberOfHosts) {
  std::vector<std::string> said;
  pavrino::monitor::CentralView view(nullptr, nullptr, [&](const std::string& s) { said.push_back(s); });
  HostMessage m;
  m.kind = HostMessage::Kind::State;
  m.device = 0;
  m.channel = 0;
  m.state.state = "idle";
  for (std::size_t i = 0; i <= pavrino::monitor::kCentralHosts + 5; ++i) {
    m.host = "h" + std::to_string(i);
    view.Take(m);
  }
  EXPECT_EQ(view.lineCount(), pavrino::monitor::kCentralLines);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0], "the panel shows 64 lines; h64 dev0 ch 0 and any further lines are not shown (their calls are "
                     "still logged)");
  EXPECT_EQ(said[1], "more than 256 hosts publish under the prefix; h256 and any further ones are not taken");
}
