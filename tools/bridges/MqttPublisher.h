// The monitor's lines published to an MQTT broker through libmosquitto:
//   <prefix>/<host>/status                  "online", retained; "offline" as the will
//   <prefix>/<host>/dev<N>/ch<M>/state      the line's state (LineStateJson), retained, QoS 1
//   <prefix>/<host>/dev<N>/ch<M>/event      every event, the monitor's JSON, QoS 0
//   <prefix>/<host>/dev<N>/ch<M>/call       each call record when it ends, QoS 1
// Payloads are versioned (Payload.h); a call also carries "call_id", unique
// per record, by which a subscriber drops the copy QoS 1 may bring twice.
//
// One thread of its own does all the network work, so Event, Call and State
// only queue and return. Calls wait in a bounded OutboundQueue while the
// broker is away and leave it, oldest first, only once the broker has
// acknowledged them; after a drop the unacknowledged ones are sent again on
// reconnect. Events are live: while the broker is away, or too slow to take
// them (10,000 waiting), they are counted as missed and not sent. States are kept per line and sent again on every connect.
// Connection attempts back off from firstRetrySeconds, doubling, to
// maxRetrySeconds. Every failure is logged once per outage with the broker
// and the reason; nothing here stops the monitor.
#ifndef PAVRINO_TOOLS_MQTT_PUBLISHER_H
#define PAVRINO_TOOLS_MQTT_PUBLISHER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BridgeLog.h"
#include "MqttUrl.h"
#include "OutboundQueue.h"
#include "Payload.h"

struct mosquitto;

namespace pavrino::bridges {

struct MqttOptions {
  MqttTarget target;
  std::string password;        // with target.user; read through ReadSecret, never from the command line
  std::string caFile;          // mqtts: the CA certificates that vouch for the broker; empty: the system's
  std::string hostName;        // the <host> topic level; empty: this machine's name
  std::string clientId;        // empty: "pavrino-<host>-<pid>"
  // The broker keeps the session (the subscription, and the QoS 1 messages
  // that come while the client is away) under clientId from one connection
  // to the next; the central view's, so that a restart loses no call.
  bool persistentSession = false;
  std::size_t queueLimit = 10000;  // calls kept while the broker is away, for the in-memory queue
  std::size_t inFlight = 32;   // calls sent and not yet acknowledged, at most
  double firstRetrySeconds = 0.5;
  double maxRetrySeconds = 30.0;
  int keepAliveSeconds = 30;
  double connectSeconds = 10.0;  // an attempt with no CONNACK by then is given up
  BridgeLog log = StderrLog;
  std::shared_ptr<OutboundQueue> queue;  // empty: a MemoryQueue of queueLimit calls
};

struct MqttCounts {
  std::uint64_t callsQueued = 0;    // accepted into the queue
  std::uint64_t callsSent = 0;      // acknowledged by the broker
  std::uint64_t callsRefused = 0;   // not kept: the queue was full
  std::uint64_t eventsSent = 0;     // handed to the connection
  std::uint64_t eventsMissed = 0;   // not sent: no connection
  std::uint64_t connects = 0;       // connections the broker accepted
};

class MqttPublisher {
 public:
  explicit MqttPublisher(MqttOptions options);
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Starts the thread; the first connection attempt follows at once.
  void Start();
  // An event: {"time":..,"device":N,...,"channel":M,"kind":..} as the monitor writes it.
  void Event(int device, int channel, const std::string& eventJson);
  // A call record as the monitor writes it; false when the queue is full.
  bool Call(int device, int channel, const std::string& callJson);
  void State(int device, int channel, const LineState& state);
  // Waits up to FLUSH_SECONDS for the queued calls to be acknowledged,
  // publishes "offline", disconnects and ends the thread. Calls still
  // queued are logged as not sent (a lasting queue keeps them).
  void Stop(double flushSeconds = 2.0);

  MqttCounts counts() const;
  bool connected() const { return connected_; }
  std::size_t queued() const;
  const std::string& hostName() const { return host_; }
  std::string LineTopic(int device, int channel, const char* leaf) const;
  std::string StatusTopic() const;

 private:
  void Run();
  bool Connect();
  void Drop(const std::string& reason, const std::string& detail = "");
  void Publish();
  void Problem(const std::string& reason, const std::string& detail = "");
  std::string LastLogDetail() const;
  void Wake();

  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnLog(mosquitto*, void* self, int level, const char* text);

  MqttOptions options_;
  std::string host_;
  std::string broker_;  // DescribeMqttTarget
  int wakeFd_ = -1;
  std::thread thread_;

  mutable std::mutex mutex_;  // guards everything below but the worker-only fields
  std::shared_ptr<OutboundQueue> queue_;
  std::vector<std::pair<std::string, std::string>> events_;  // waiting for the thread
  std::map<std::pair<int, int>, std::string> states_;        // the latest per line
  std::map<std::pair<int, int>, bool> statesDirty_;
  std::map<int, std::uint64_t> inFlight_;  // mid -> queue id
  std::uint64_t lastSent_ = 0;             // queue id of the last call handed to this connection
  MqttCounts counts_;
  bool queueFull_ = false;
  std::uint64_t refusedSinceFull_ = 0;
  bool stopping_ = false;
  double flushSeconds_ = 0;
  std::uint64_t nextCallSeq_ = 0;
  std::string callIdStem_;
  std::condition_variable stopped_;

  // The worker's own.
  mosquitto* mosq_ = nullptr;
  std::atomic<bool> connected_{false};
  int connackRc_ = -1;        // -1: no CONNACK yet on this connection
  std::chrono::steady_clock::time_point attemptStart_;
  std::string lastLog_;       // libmosquitto's last error text on this attempt
  std::string lastProblem_;   // logged once per outage
  bool everConnected_ = false;
  std::size_t eventBacklog_ = 0;  // events handed over while the connection had output waiting
};

}  // namespace pavrino::bridges

#endif  // PAVRINO_TOOLS_MQTT_PUBLISHER_H
