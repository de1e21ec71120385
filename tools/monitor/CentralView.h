// --subscribe: the central view. What the hosts publish under one MQTT
// prefix (MqttSubscription.h) goes into the same panel and call log that a
// monitor's own lines feed, each line labelled with its host. A host whose
// status goes "offline" (its will, or a clean stop) shows offline with its
// lines. A call that comes twice (QoS 1 may bring it again) is shown and
// logged once, by host and call id.
#ifndef PAVRINO_TOOLS_MONITOR_CENTRAL_VIEW_H
#define PAVRINO_TOOLS_MONITOR_CENTRAL_VIEW_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MqttSubscription.h"

namespace pavrino::calllog {
class CallLog;
}

namespace pavrino::monitor {

class Panel;

// Calls remembered per host to drop a copy that comes again.
constexpr std::size_t kRememberedCallIds = 4096;
// The panel's lines, as for eight devices of eight channels.
constexpr std::size_t kCentralLines = 64;
// Hosts told apart at most: a name past them is not taken (anyone who may
// publish under the prefix could make up names without end).
constexpr std::size_t kCentralHosts = 256;

class CentralView {
 public:
  // Either may be null; both outlive the view. `say` gets the view's own
  // messages (a host that comes or goes, lines beyond the panel's).
  CentralView(Panel* panel, calllog::CallLog* log, std::function<void(const std::string&)> say);

  // The panel's fixed facts, before the first message.
  void Setup();
  // One message from a host; from the subscription's thread.
  void Take(const bridges::HostMessage& m);

  std::size_t lineCount() const;
  std::uint64_t duplicateCalls() const;

 private:
  struct RemoteLine {
    int index = 0;  // on the panel
    std::string host;
    int device = 0, channel = 0;
    std::string path;
    std::string state = "idle";  // as the host publishes it
    std::string number, name, since;
    double callStart = -1;       // line seconds of the call's first event; -1 outside calls
    double lastEvent = -1;       // line seconds
    std::string lastEventWall;
    std::vector<tools::CallerIdField> fields;
    std::string callerIdError;
    std::string digits;
    int rings = 0;
    std::int64_t ringCount = 0;
    double lastRing = -1;
  };
  struct Host {
    bool online = false;
    bool known = false;  // a status came
    std::deque<std::string> callOrder;
    std::set<std::string> callIds;
  };

  RemoteLine* LineOf(const bridges::HostMessage& m);
  void Show(const RemoteLine& line);
  std::string LineJson(const RemoteLine& line) const;
  double Seconds() const;
  void Apply(const bridges::HostMessage& m, Host& host, std::vector<std::string>* said);  // under mutex_
  void Say(const std::vector<std::string>& lines);  // without the lock

  Panel* panel_;
  calllog::CallLog* log_;
  std::function<void(const std::string&)> say_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

  mutable std::mutex mutex_;
  std::map<std::string, Host> hosts_;
  std::map<std::tuple<std::string, int, int>, RemoteLine> lines_;
  bool saidFull_ = false;
  bool saidHosts_ = false;
  std::uint64_t duplicates_ = 0;
};

// "2026-12-25T10:30:00.123Z" as milliseconds since 1970 (UTC); false when it is not such a time.
bool ParseWallTime(const std::string& text, std::int64_t* ms);

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_MONITOR_CENTRAL_VIEW_H
