// The bridges' pure parts: broker addresses, topic levels, payloads, the
// signature, the caller-ID feed's lines, the outbound queue and secrets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

#include "CallerIdFeed.h"
#include "MqttUrl.h"
#include "OutboundQueue.h"
#include "Payload.h"
#include "Secret.h"
#include "Webhook.h"

using namespace pavrino::bridges;

TEST(MqttUrl, Cases) {
  struct Case {
    const char* text;
    bool ok;
    bool tls;
    const char* user;
    const char* host;
    int port;
    const char* prefix;
  };
  const Case cases[] = {
      {"mqtt://broker/site", true, false, "", "broker", 1883, "site"},
      {"mqtt://broker", true, false, "", "broker", 1883, "pavrino"},
      {"mqtt://broker/", true, false, "", "broker", 1883, "pavrino"},
      {"mqtt://ops@10.0.0.5:1884/a/b/", true, false, "ops", "10.0.0.5", 1884, "a/b"},
      {"mqtts://broker.example/x", true, true, "", "broker.example", 8883, "x"},
      {"mqtts://u@[::1]:9000/p", true, true, "u", "::1", 9000, "p"},
      {"mqtt://[::1]/p", true, false, "", "::1", 1883, "p"},
      {"mqtt://u:secret@broker/p", false, false, "", "", 0, ""},  // a password on the command line
      {"http://broker/p", false, false, "", "", 0, ""},
      {"mqtt://", false, false, "", "", 0, ""},
      {"mqtt://@broker/p", false, false, "", "", 0, ""},
      {"mqtt://broker:0/p", false, false, "", "", 0, ""},
      {"mqtt://broker:65536/p", false, false, "", "", 0, ""},
      {"mqtt://broker:/p", false, false, "", "", 0, ""},
      {"mqtt://broker:12x/p", false, false, "", "", 0, ""},
      {"mqtt://bro ker/p", false, false, "", "", 0, ""},
      {"mqtt://broker/a/+/b", false, false, "", "", 0, ""},
      {"mqtt://broker/a/#", false, false, "", "", 0, ""},
      {"mqtt://broker/a//b", false, false, "", "", 0, ""},
      {"mqtt://broker/$SYS", false, false, "", "", 0, ""},
      {"mqtt://[::1/p", false, false, "", "", 0, ""},
      {"mqtt://[zz]/p", false, false, "", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MqttTarget t;
    std::string error;
    ASSERT_EQ(ParseMqttUrl(c.text, &t, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_NE(error.find("MQTT address"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(t.tls, c.tls);
    EXPECT_EQ(t.user, c.user);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.prefix, c.prefix);
  }
  MqttTarget t;
  std::string error;
  ASSERT_TRUE(ParseMqttUrl("mqtts://u@[::1]:9000/p", &t, &error));
  EXPECT_EQ(DescribeMqttTarget(t), "mqtts://u@[::1]:9000/p");
  EXPECT_FALSE(ParseMqttUrl("mqtt://u:hunter2@b/p", &t, &error));
  EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  EXPECT_NE(error.find("file or the environment"), std::string::npos);
}

TEST(TopicLevel, NoWildcardsOrSeparators) {
  EXPECT_EQ(TopicLevel("front-desk"), "front-desk");
  EXPECT_EQ(TopicLevel("a/b+c#d e"), "a_b_c_d_e");
  EXPECT_EQ(TopicLevel("$SYS"), "_$SYS");
  EXPECT_EQ(TopicLevel(""), "_");
}

TEST(Payload, VersionAndHostFirst) {
  EXPECT_EQ(VersionedJson("h1", "", "{\"time\":0.5,\"kind\":\"ring\"}"),
            "{\"v\":1,\"host\":\"h1\",\"time\":0.5,\"kind\":\"ring\"}");
  EXPECT_EQ(VersionedJson("h\"1", "\"call_id\":\"x-1\"", "{}"), "{\"v\":1,\"host\":\"h\\\"1\",\"call_id\":\"x-1\"}");
  EXPECT_EQ(VersionedJson("h", "", "[1]"), "{\"v\":1,\"host\":\"h\",\"data\":[1]}");
  EXPECT_EQ(JsonKind("{\"channel\":1,\"kind\":\"callerid\",\"text\":\"\\\"kind\\\":\\\"x\\\"\"}"), "callerid");
  EXPECT_EQ(JsonKind("{\"time\":1}"), "");
  LineState s{"ringing", "5550100", "", "2026-12-25T10:30:00.000Z"};
  EXPECT_EQ(LineStateJson("h", 0, 3, s),
            "{\"v\":1,\"host\":\"h\",\"device\":0,\"channel\":3,\"state\":\"ringing\",\"number\":\"5550100\","
            "\"name\":null,\"since\":\"2026-12-25T10:30:00.000Z\"}");
}

// RFC 4231, test cases 1 and 2.
TEST(Signature, HmacSha256KnownAnswers) {
  EXPECT_EQ(HmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(WebhookUrl, OnlyHttp) {
  std::string error;
  EXPECT_TRUE(CheckWebhookUrl("http://127.0.0.1:8000/hook", &error));
  EXPECT_TRUE(CheckWebhookUrl("https://example.org/hook", &error));
  for (const char* bad : {"file:///etc/passwd", "ftp://x/", "http://", "http:///x", "http://a b/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(CheckWebhookUrl(bad, &error));
  }
}

TEST(WebhookEvents, KnownKindsOnly) {
  std::set<std::string> kinds;
  std::string error;
  ASSERT_TRUE(ParseWebhookEvents("ring,callerid", &kinds, &error)) << error;
  EXPECT_EQ(kinds, (std::set<std::string>{"ring", "callerid"}));
  for (const char* bad : {"", "ring,", "ring,,tone", "RING", "call"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseWebhookEvents(bad, &kinds, &error));
    EXPECT_NE(error.find("no event kind"), std::string::npos) << error;
  }
}

namespace {

std::time_t LocalTime(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

}  // namespace

TEST(CallerIdFeedLine, FromFields) {
  using pavrino::tools::CallerIdField;
  struct Case {
    const char* name;
    std::vector<CallerIdField> fields;
    std::time_t now;
    const char* line;
  };
  const std::time_t christmas = LocalTime(2026, 12, 25, 10, 31);
  const Case cases[] = {
      {"the protocol's example", {{'T', "12251030"}, {'R', "5550100"}, {'N', "JOHN"}}, christmas,
       "CID: *DATE*12252026*TIME*1030*LINE*dev0ch1*NMBR*5550100*MESG*NONE*NAME*JOHN*"},
      {"no fields: the wall clock", {}, christmas,
       "CID: *DATE*12252026*TIME*1031*LINE*dev0ch1*NMBR*NO-NUMBER*MESG*NONE*NAME*NO NAME*"},
      {"private and out of area", {{'R', "P"}, {'N', "O"}}, christmas,
       "CID: *DATE*12252026*TIME*1031*LINE*dev0ch1*NMBR*PRIVATE*MESG*NONE*NAME*OUT-OF-AREA*"},
      {"December's call told in January", {{'T', "12312359"}}, LocalTime(2027, 1, 1, 0, 1),
       "CID: *DATE*12312026*TIME*2359*LINE*dev0ch1*NMBR*NO-NUMBER*MESG*NONE*NAME*NO NAME*"},
      {"a bad date: the wall clock", {{'T', "13251030"}}, christmas,
       "CID: *DATE*12252026*TIME*1031*LINE*dev0ch1*NMBR*NO-NUMBER*MESG*NONE*NAME*NO NAME*"},
      {"stars and line feeds cannot end a field", {{'R', "*67"}, {'N', "A*B\nC\xe9"}}, christmas,
       "CID: *DATE*12252026*TIME*1031*LINE*dev0ch1*NMBR*67*MESG*NONE*NAME*A B C?*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CallerIdLine("CID", CallerIdFromFields(c.fields, 0, 1, c.now)), c.line);
  }
}

TEST(OutboundQueue, OldestAfterAndRemoval) {
  MemoryQueue q(3);
  EXPECT_TRUE(q.Push("t", "a"));
  EXPECT_TRUE(q.Push("t", "b"));
  EXPECT_TRUE(q.Push("t", "c"));
  EXPECT_FALSE(q.Push("t", "d"));  // full: not kept
  auto first = q.Oldest(0, 2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].payload, "a");
  EXPECT_EQ(first[1].payload, "b");
  auto after = q.Oldest(first[1].id, 5);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].payload, "c");
  q.Remove(first[1].id);  // acknowledged out of order
  q.Remove(999);
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_TRUE(q.Push("t", "e"));
  auto all = q.Oldest(0, 10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].payload, "a");
  EXPECT_EQ(all[1].payload, "c");
  EXPECT_EQ(all[2].payload, "e");
  EXPECT_LT(all[1].id, all[2].id);
}

TEST(Secret, FileThenEnvironment) {
  char path[] = "/tmp/pavrino-secret-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string secret, error;
  {
    std::ofstream(path) << "s3cret\r\n";
  }
  ASSERT_TRUE(ReadSecret(path, "PAVRINO_TEST_SECRET", false, &secret, &error)) << error;
  EXPECT_EQ(secret, "s3cret");
  {
    std::ofstream(path) << "";
  }
  EXPECT_FALSE(ReadSecret(path, "PAVRINO_TEST_SECRET", false, &secret, &error));
  EXPECT_NE(error.find(path), std::string::npos);
  {
    std::ofstream(path) << "two\nlines\n";
  }
  EXPECT_FALSE(ReadSecret(path, "PAVRINO_TEST_SECRET", false, &secret, &error));
  std::remove(path);
  EXPECT_FALSE(ReadSecret(path, "PAVRINO_TEST_SECRET", false, &secret, &error));
  EXPECT_NE(error.find(path), std::string::npos);

  unsetenv("PAVRINO_TEST_SECRET");
  EXPECT_FALSE(ReadSecret("", "PAVRINO_TEST_SECRET", false, &secret, &error));
  EXPECT_NE(error.find("PAVRINO_TEST_SECRET"), std::string::npos);
  EXPECT_TRUE(ReadSecret("", "PAVRINO_TEST_SECRET", true, &secret, &error));
  EXPECT_TRUE(secret.empty());
  setenv("PAVRINO_TEST_SECRET", "from-env", 1);
  ASSERT_TRUE(ReadSecret("", "PAVRINO_TEST_SECRET", false, &secret, &error));
  EXPECT_EQ(secret, "from-env");
  unsetenv("PAVRINO_TEST_SECRET");
}
