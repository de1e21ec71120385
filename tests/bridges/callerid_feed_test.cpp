// The caller-ID feed as display clients see it: a client written from the
// protocol's description (greeting, HELLO lines, the log on request, the
// end of the startup, one CID line per call) and netcat.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <pavrino/PavrinoVersion.h>

#include "CallerIdFeed.h"
#include "ChildProcess.h"

using namespace pavrino::bridges;
using pavrino::testsupport::HaveProgram;

namespace {

// A display client: connects, reads lines as they come.
class DisplayClient {
 public:
  explicit DisplayClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~DisplayClient() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& line) { (void)!send(fd_, line.data(), line.size(), MSG_NOSIGNAL); }
  // The next line without its LF; "" after SECONDS or at the end.
  std::string Line(double seconds = 5) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    for (;;) {
      const std::size_t eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[1024];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Lines up to and with "300 End of connection startup".
  std::vector<std::string> Startup() {
    std::vector<std::string> lines;
    for (std::string l = Line(); !l.empty(); l = Line()) {
      lines.push_back(l);
      if (l.compare(0, 4, "300 ") == 0) break;
    }
    return lines;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

CallerIdCall Call(const char* number, const char* name) {
  return CallerIdCall{"12252026", "1030", "dev0ch1", number, name};
}

// Today at HH:MM:SS local time.
std::time_t plainTime(int hour, int minute, int second) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

const std::string kGreeting = std::string("200 Server: pavrino-monitor ") + PAVRINO_VERSION_TEXT;

CallerIdFeedOptions Options() {
  CallerIdFeedOptions o;
  o.port = 0;
  o.helloSeconds = 0.2;
  o.log = [](LogLevel, const std::string&) {};
  return o;
}

}  // namespace

TEST(CallerIdFeed, StartupLogOnRequestAndCalls) {
  CallerIdFeed feed(Options());
  std::string error;
  ASSERT_TRUE(feed.Start(&error)) << error;

  // No log asked: 251, then the calls as they come.
  DisplayClient plain(feed.port());
  ASSERT_TRUE(plain.connected());
  EXPECT_EQ(plain.Startup(), (std::vector<std::string>{kGreeting, "210 API: 1.0 Feature Set 1", "251 Call log not sent",
                                                       "300 End of connection startup"}));
  feed.Announce(Call("5550100", "JOHN"));
  EXPECT_EQ(plain.Line(), "CID: *DATE*12252026*TIME*1030*LINE*dev0ch1*NMBR*5550100*MESG*NONE*NAME*JOHN*");

  // The log on request, in order, between 254 and 250. The feed takes each
  // call on its own thread: once the first client has MARY, she is in the log.
  feed.Announce(Call("5550101", "MARY"));
  EXPECT_EQ(plain.Line(), "CID: *DATE*12252026*TIME*1030*LINE*dev0ch1*NMBR*5550101*MESG*NONE*NAME*MARY*");
  DisplayClient asking(feed.port());
  asking.Send("HELLO: IDENT: client test 1.0\nHELLO: CMD: send_log\n");
  EXPECT_EQ(asking.Startup(),
            (std::vector<std::string>{kGreeting, "210 API: 1.0 Feature Set 1", "254 Start of call log",
                                      "CIDLOG: *DATE*12252026*TIME*1030*LINE*dev0ch1*NMBR*5550100*MESG*NONE*NAME*JOHN*",
                                      "CIDLOG: *DATE*12252026*TIME*1030*LINE*dev0ch1*NMBR*5550101*MESG*NONE*NAME*MARY*",
                                      "250 End of call log", "300 End of connection startup"}));

  // Rings, as display clients count them.
  const std::time_t at = plainTime(10, 30, 5);
  feed.Ring("dev0ch1", 2, at);
  feed.Ring("dev0ch1", 0, at);
  EXPECT_EQ(plain.Line(), "CIDINFO: *LINE*dev0ch1*RING*2*TIME*10:30:05*");
  EXPECT_EQ(plain.Line(), "CIDINFO: *LINE*dev0ch1*RING*0*TIME*10:30:05*");
  EXPECT_EQ(asking.Line(), "CIDINFO: *LINE*dev0ch1*RING*2*TIME*10:30:05*");
  EXPECT_EQ(asking.Line(), "CIDINFO: *LINE*dev0ch1*RING*0*TIME*10:30:05*");

  // A client's own lines go nowhere; GOODBYE ends it.
  asking.Send("MSG: hello everybody\n\nGOODBYE\n");
  EXPECT_EQ(asking.Line(2), "");
  EXPECT_EQ(plain.Line(0.5), "");
  feed.Stop();
}

// Rings during a client's startup come after it, and the log it gets still
// has every call: only the calls announced during the startup come as CID
// lines instead.
TEST(CallerIdFeed, RingsDuringTheStartupKeepTheWholeLog) {
  CallerIdFeed feed(Options());
  std::string error;
  ASSERT_TRUE(feed.Start(&error)) << error;
  DisplayClient first(feed.port());
  ASSERT_EQ(first.Startup().back(), "300 End of connection startup");
  feed.Announce(Call("5550100", "JOHN"));
  feed.Announce(Call("5550101", "MARY"));
  EXPECT_EQ(first.Line(), "CID: *DATE*12252026*TIME*1030*LINE*dev0ch1*NMBR*5550100*MESG*NONE*NAME*JOHN*");
  EXPECT_EQ(first.Line(), "CID: *DATE*12252026*TIME*1030*LINE*dev0ch1*NMBR*5550101*MESG*NONE*NAME*MARY*");

  DisplayClient asking(feed.port());
  asking.Send("HELLO: CMD: send_log\n");
  EXPECT_EQ(asking.Line(), kGreeting);  // accepted: what comes now is held until the startup ends
  const std::time_t at = plainTime(10, 30, 5);
  feed.Ring("dev0ch1", 1, at);
  feed.Ring("dev0ch1", 2, at);
  EXPECT_EQ(asking.Startup(),
            (std::vector<std::string>{"210 API: 1.0 Feature Set 1", "254 Start of call log",
                                      "CIDLOG: *DATE*12252026*TIME*1030*LINE*dev0ch1*NMBR*5550100*MESG*NONE*NAME*JOHN*",
                                      "CIDLOG: *DATE*12252026*TIME*1030*LINE*dev0ch1*NMBR*5550101*MESG*NONE*NAME*MARY*",
                                      "250 End of call log", "300 End of connection startup"}));
  EXPECT_EQ(asking.Line(), "CIDINFO: *LINE*dev0ch1*RING*1*TIME*10:30:05*");
  EXPECT_EQ(asking.Line(), "CIDINFO: *LINE*dev0ch1*RING*2*TIME*10:30:05*");
  feed.Stop();
}

TEST(CallerIdFeed, LogByDefaultUnlessRefusedAndAnEmptyLog) {
  CallerIdFeedOptions o = Options();
  o.sendLogByDefault = true;
  CallerIdFeed feed(o);
  std::string error;
  ASSERT_TRUE(feed.Start(&error)) << error;
  DisplayClient first(feed.port());
  EXPECT_EQ(first.Startup()[2], "252 Call log empty");
  feed.Announce(Call("5550100", "JOHN"));
  DisplayClient refusing(feed.port());
  refusing.Send("HELLO: CMD: no_log\n");
  EXPECT_EQ(refusing.Startup()[2], "251 Call log not sent");
  DisplayClient taking(feed.port());
  EXPECT_EQ(taking.Startup()[2], "254 Start of call log");
}

TEST(CallerIdFeed, AddressInUse) {
  CallerIdFeed first(Options());
  std::string error;
  ASSERT_TRUE(first.Start(&error)) << error;
  CallerIdFeedOptions o = Options();
  o.port = first.port();
  CallerIdFeed second(o);
  EXPECT_FALSE(second.Start(&error));
  EXPECT_EQ(error, "caller-ID feed 127.0.0.1:" + std::to_string(first.port()) + ": cannot listen: Address already in use");
}

TEST(CallerIdFeed, Netcat) {
  if (!HaveProgram("nc")) GTEST_SKIP() << "nc (netcat-openbsd) is not installed";
  CallerIdFeed feed(Options());
  std::string error;
  ASSERT_TRUE(feed.Start(&error)) << error;
  feed.Announce(Call("5550100", "JOHN"));
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    feed.Announce(Call("P", "P"));
  });
  const std::string command = "(printf 'HELLO: CMD: send_log\\n'; sleep 1.5) | nc -q 0 127.0.0.1 " +
                              std::to_string(feed.port()) + " 2>&1";
  FILE* nc = popen(command.c_str(), "r");
  ASSERT_NE(nc, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, nc)) out += buf;
  pclose(nc);
  later.join();
  EXPECT_EQ(out, kGreeting + "\n210 API: 1.0 Feature Set 1\n254 Start of call log\n"
                 "CIDLOG: *DATE*12252026*TIME*1030*LINE*dev0ch1*NMBR*5550100*MESG*NONE*NAME*JOHN*\n"
                 "250 End of call log\n300 End of connection startup\n"
                 "CID: *DATE*12252026*TIME*1030*LINE*dev0ch1*NMBR*P*MESG*NONE*NAME*P*\n");
}
