// Webhooks against a real HTTP receiver (Python's http.server, started here
// on a free loopback port) that checks each signature with Python's hmac:
// a receiver that answers, answers 500 for a while, is too slow, is down at
// first, or refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "CollectedLog.h"
#include "WebhookReceiver.h"
#include "Webhook.h"

using namespace pavrino::bridges;
using pavrino::testsupport::Child;
using pavrino::testsupport::Receiver;
using pavrino::testsupport::FreeLoopbackPort;
using pavrino::testsupport::HaveProgram;
using pavrino::testsupport::TempDir;
using pavrino::testsupport::WaitFor;
using pavrino::testsupport::WriteFile;

namespace {

WebhookOptions Options(const std::string& url, const CollectedLog& logged) {
  WebhookOptions o;
  o.url = url;
  o.secret = "s3cret";
  o.hostName = "h1";
  o.timeoutSeconds = 1.0;
  o.firstRetrySeconds = 0.1;
  o.maxRetrySeconds = 0.4;
  o.log = logged.sink();
  return o;
}

const char kCall[] = "{\"time\":2.000,\"device\":0,\"path\":\"/dev/x\",\"channel\":1,\"kind\":\"call\",\"digits\":\"5\"}";

class Webhook : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
    WriteFile(dir / "secret", "s3cret\n");
  }
  TempDir dir;
};

}  // namespace

TEST_F(Webhook, CallsAndChosenEventsSignedAsJson) {
  Receiver receiver(dir, "ok");
  ASSERT_TRUE(receiver.Start());
  CollectedLog logged;
  WebhookOptions o = Options(receiver.url(), logged);
  o.events = {"ring", "callerid"};
  WebhookSender sender(o);
  sender.Start();
  sender.Event("{\"time\":1.0,\"device\":0,\"path\":\"/dev/x\",\"channel\":1,\"kind\":\"ring\",\"count\":20}");
  sender.Event("{\"time\":1.1,\"device\":0,\"path\":\"/dev/x\",\"channel\":1,\"kind\":\"dtmf\",\"digit\":\"5\"}");
  sender.Call(kCall);
  sender.Stop(5);
  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 2u) << logged.All();
  EXPECT_NE(requests[0].find("\"body\": \"{\\\"v\\\":1,\\\"host\\\":\\\"h1\\\",\\\"time\\\":1.0,"), std::string::npos)
      << requests[0];
  EXPECT_NE(requests[0].find("\\\"kind\\\":\\\"ring\\\""), std::string::npos);
  EXPECT_NE(requests[1].find("\\\"call_id\\\":\\\"h1-"), std::string::npos) << requests[1];
  for (const std::string& r : requests) {
    EXPECT_NE(r.find("\"valid\": true"), std::string::npos) << r;
    EXPECT_NE(r.find("\"type\": \"application/json\""), std::string::npos) << r;
  }
  EXPECT_EQ(sender.counts().delivered, 2u);
}

TEST_F(Webhook, RetriesUntilTheReceiverRecovers) {
  struct Case {
    const char* mode;
    int count;
    bool startLate;  // the receiver is down for the first attempts
    std::size_t minRequests;
  };
  const Case cases[] = {
      {"fail", 2, false, 3},  // 500, 500, then 204
      {"slow", 1, false, 2},  // too slow once (1 s timeout), then answered
      {"ok", 0, true, 1},     // nobody listening, then a receiver
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Receiver receiver(dir, std::string(c.mode) + (c.startLate ? "-late" : ""), c.count);
    CollectedLog logged;
    WebhookOptions o = Options(receiver.url(), logged);
    o.attempts = 8;
    if (!c.startLate) {
      ASSERT_TRUE(receiver.Start());
    }
    WebhookSender sender(o);
    sender.Start();
    sender.Call(kCall);
    if (c.startLate) {
      ASSERT_TRUE(WaitFor([&] { return sender.counts().attempts >= 2; }, 10));
      ASSERT_TRUE(receiver.Start());
    }
    ASSERT_TRUE(WaitFor([&] { return sender.counts().delivered == 1; }, 15)) << logged.All();
    EXPECT_EQ(sender.counts().failed, 0u);
    sender.Stop(1);
    WaitFor([&] { return receiver.requests().size() >= c.minRequests; }, 5);
    const auto requests = receiver.requests();
    ASSERT_GE(requests.size(), c.minRequests);
    // Every attempt carries the same record and a valid signature.
    for (const std::string& r : requests) {
      EXPECT_EQ(r.substr(r.find("\"body\"")), requests[0].substr(requests[0].find("\"body\"")));
      EXPECT_NE(r.find("\"valid\": true"), std::string::npos) << r;
    }
  }
}

TEST_F(Webhook, GivesUpWithAMessageNamingTheReceiver) {
  struct Case {
    const char* mode;
    int attempts;
    const char* reason;
    std::uint64_t expectAttempts;
  };
  const Case cases[] = {
      {"reject", 5, "after 1 attempt: answered HTTP 400", 1},  // a refusal is not retried
      {"fail", 2, "after 2 attempts: answered HTTP 500", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Receiver receiver(dir, c.mode, 100);
    ASSERT_TRUE(receiver.Start());
    CollectedLog logged;
    WebhookOptions o = Options(receiver.url(), logged);
    o.attempts = c.attempts;
    WebhookSender sender(o);
    sender.Start();
    sender.Call(kCall);
    ASSERT_TRUE(WaitFor([&] { return sender.counts().failed == 1; }, 10)) << logged.All();
    EXPECT_EQ(sender.counts().attempts, c.expectAttempts);
    EXPECT_NE(logged.All().find("error: webhook " + receiver.url() + ": a record was not delivered " + c.reason),
              std::string::npos)
        << logged.All();
    EXPECT_EQ(logged.All().find("s3cret"), std::string::npos);
  }
}

TEST_F(Webhook, NoSecretNoSignature) {
  Receiver receiver(dir, "ok", 0, false);
  ASSERT_TRUE(receiver.Start());
  CollectedLog logged;
  WebhookOptions o = Options(receiver.url(), logged);
  o.secret.clear();
  WebhookSender sender(o);
  sender.Start();
  sender.Call(kCall);
  sender.Stop(5);
  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\"signature\": null"), std::string::npos) << requests[0];
}

TEST_F(Webhook, AFullQueueSaysSoOnce) {
  Receiver receiver(dir, "slow", 100);  // holds every request 3 s
  ASSERT_TRUE(receiver.Start());
  CollectedLog logged;
  WebhookOptions o = Options(receiver.url(), logged);
  o.queueLimit = 1;  // the record being sent counts
  o.attempts = 1;
  WebhookSender sender(o);
  sender.Start();
  for (int i = 0; i < 3; ++i) sender.Call(kCall);
  EXPECT_EQ(sender.counts().refused, 2u);
  EXPECT_EQ(logged.Count("webhook " + receiver.url() + ": 1 records wait already; further records are dropped"), 1)
      << logged.All();
  sender.Stop(0);
}

// A stop does not wait out a slow receiver: the request in progress is
// abandoned once the flush time is up (a receiver that answered in the end
// would make it delivered).
TEST_F(Webhook, AStopAbandonsARequestInProgress) {
  Receiver receiver(dir, "slow", 100);  // holds every request 3 s
  ASSERT_TRUE(receiver.Start());
  CollectedLog logged;
  WebhookOptions o = Options(receiver.url(), logged);
  o.timeoutSeconds = 10;
  WebhookSender sender(o);
  sender.Start();
  sender.Call(kCall);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the request is with the receiver
  sender.Stop(0.2);
  EXPECT_EQ(sender.counts().delivered, 0u) << logged.All();
  EXPECT_EQ(sender.counts().failed, 1u) << logged.All();
  EXPECT_NE(logged.All().find("error: webhook " + receiver.url() + ": a record was not delivered after 1 attempt: "),
            std::string::npos)
      << logged.All();
}
