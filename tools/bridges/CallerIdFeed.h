// A caller-ID feed for the network caller-ID display clients found on
// desktops and phones: a TCP server speaking their line-oriented text
// protocol (lines end in LF). On connect a client gets
//   200 Server: pavrino-monitor 1.1.0
//   210 API: 1.0 Feature Set 1
// then has helloSeconds to send "HELLO: IDENT: ..." and "HELLO: CMD: send_log"
// or "HELLO: CMD: no_log" lines; then comes the call log, if it asked for it
// (or sendLogByDefault and it did not refuse):
//   254 Start of call log / CIDLOG: ... / 250 End of call log    (or 252 Call log empty)
//   251 Call log not sent                                         (not asked)
// and "300 End of connection startup". After that, one line per caller ID:
//   CID: *DATE*12252026*TIME*1030*LINE*dev0ch1*NMBR*5550100*MESG*NONE*NAME*JOHN*
// and, with sendRingInfo, one at each ring and one when the ringing stops:
//   CIDINFO: *LINE*dev0ch1*RING*2*TIME*10:30:05*      (RING*0* once it stopped)
// A client ends with "GOODBYE" or by closing; other lines from clients are
// ignored (a client cannot make the server say anything to the others).
#ifndef PAVRINO_TOOLS_CALLER_ID_FEED_H
#define PAVRINO_TOOLS_CALLER_ID_FEED_H

#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BridgeLog.h"
#include "ReportText.h"

namespace pavrino::bridges {

constexpr int kCallerIdFeedPort = 3333;  // where the display clients look by default

// One call as the feed's lines carry it; each field already in the
// protocol's form (CallerIdFromFields).
struct CallerIdCall {
  std::string date;    // mmddyyyy
  std::string time;    // hhmm, 24-hour
  std::string line;    // "dev0ch1"
  std::string number;  // digits, PRIVATE, OUT-OF-AREA or NO-NUMBER
  std::string name;    // the caller's name, PRIVATE, OUT-OF-AREA or NO NAME
};

// A call from the caller-ID message's fields: date and time from its T field
// (MMDDHHMM; the year from NOW, the one before when that month lies ahead),
// else from NOW, local time; the number from R, the name from N ('P'
// private, 'O' out of area). '*' and control characters in a field become
// spaces, bytes from 0x80 '?', so that no field can end early or break the line.
CallerIdCall CallerIdFromFields(const std::vector<tools::CallerIdField>& fields, int device, int channel,
                                std::time_t now);

// "CID: *DATE*...*TIME*...*LINE*...*NMBR*...*MESG*NONE*NAME*...*", no line feed;
// TYPE is "CID" or "CIDLOG".
std::string CallerIdLine(const char* type, const CallerIdCall& call);

// "CIDINFO: *LINE*dev0ch1*RING*<count>*TIME*hh:mm:ss*", no line feed; COUNT
// is the ring's number in the call, 0 once the ringing stopped; NOW local time.
std::string RingInfoLine(const std::string& line, int count, std::time_t now);

struct CallerIdFeedOptions {
  std::string address = "127.0.0.1";  // "0.0.0.0" or "::" serves the network
  int port = kCallerIdFeedPort;        // 0: a free port (port() tells which)
  bool sendLogByDefault = false;       // the log also to clients that do not ask
  bool sendRingInfo = true;            // CIDINFO lines for each ring
  std::size_t logLimit = 200;          // calls the feed keeps for its log
  double helloSeconds = 0.3;           // the wait for a client's HELLO lines
  std::size_t maxClients = 64;
  std::size_t maxPendingBytes = 65536; // a client that reads no more than this is dropped
  // The log sent on connect, oldest first; empty: the calls announced since start.
  std::function<std::vector<CallerIdCall>()> history;
  BridgeLog log = StderrLog;
};

class CallerIdFeed {
 public:
  explicit CallerIdFeed(CallerIdFeedOptions options);
  ~CallerIdFeed();
  CallerIdFeed(const CallerIdFeed&) = delete;
  CallerIdFeed& operator=(const CallerIdFeed&) = delete;

  // Listens and starts serving; false with *error naming the address.
  bool Start(std::string* error);
  int port() const { return port_; }
  // Sends the call's CID line to every client and keeps it for the log.
  void Announce(const CallerIdCall& call);
  // A ring on LINE ("dev0ch1"): its number in the call, 0 once it stopped.
  void Ring(const std::string& line, int count, std::time_t now);
  void Stop();

 private:
  struct Client;
  void Run();

  CallerIdFeedOptions options_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<CallerIdCall> log_;
  std::vector<std::string> outgoing_;  // CID lines for the thread to send
  bool stopping_ = false;
};

}  // namespace pavrino::bridges

#endif  // PAVRINO_TOOLS_CALLER_ID_FEED_H
