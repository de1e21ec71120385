// The other side of the MQTT publisher: a subscription to every host's
// topics under one prefix (<prefix>/#, QoS 1), each message checked and
// turned into a HostMessage. Everything that arrives is outside input: a
// topic that does not fit the scheme, a host name of odd characters, an
// oversize payload, JSON that is malformed, of another version or of the
// wrong shape is dropped with a warning, at most one a minute of each kind
// (with the number dropped since), never a crash.
//
// The subscriber has a thread of its own for the connection, which it makes
// again after a failure with backoff (also when the broker is not there at
// the start); messages are handed over on that thread.
#ifndef PAVRINO_TOOLS_MQTT_SUBSCRIPTION_H
#define PAVRINO_TOOLS_MQTT_SUBSCRIPTION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BridgeLog.h"
#include "MqttPublisher.h"
#include "ReportText.h"

struct mosquitto;
struct mosquitto_message;

namespace pavrino::bridges {

constexpr std::size_t kMaxHostName = 64;        // bytes of a <host> level
constexpr std::size_t kMaxPayload = 64 * 1024;  // bytes of a state, event or call
constexpr std::size_t kMaxCallId = 128;
constexpr int kMaxRemoteDevices = 8, kMaxRemoteChannels = 8;

// A call as a host published it. Texts are as the host's monitor had them
// (bytes the host took as Latin-1 are bytes again).
struct RemoteCall {
  std::string callId;
  std::string path;
  double time = 0;                    // the host monitor's seconds since its start
  std::int64_t start = 0, end = 0;    // line times, samples
  std::string wallStart;              // "2026-12-25T10:30:00.123Z"
  std::vector<tools::CallerIdField> fields;
  std::string callerIdError;          // the error's meaning, as the host wrote it
  std::string digits;
  int rings = 0, tones = 0;
  std::int64_t events = 0;
  // The call model's, when the host sends them (else "unknown" and none).
  std::string direction = "unknown", outcome = "unknown";
  std::int64_t ringMs = 0, answerMs = -1, talkMs = 0;
};

// An event as a host published it.
struct RemoteEvent {
  double time = 0;           // the host monitor's seconds since its start
  double lineTime = 0;       // seconds
  std::string path;
  tools::Event event;        // channel, kind, value, digit, text
};

// A line's state as a host published it.
struct RemoteState {
  std::string state;         // "idle", "ringing", "in_call"
  std::string number, name;  // empty: none
  std::string since;
};

struct HostMessage {
  enum class Kind { Status, State, Event, Call };
  Kind kind = Kind::Status;
  std::string host;
  int device = -1, channel = -1;  // all but Status
  bool online = false;            // Status
  RemoteState state;
  RemoteEvent event;
  RemoteCall call;
};

// What was wrong with a message; each kind is warned of on its own.
enum class DropKind { Topic, Host, Size, Json, Version, Content };
const char* DropKindName(DropKind kind);  // "a topic that does not fit the scheme", ...

// One message of topic TOPIC (under PREFIX) and its PAYLOAD. False with
// *kind and *why when it is dropped.
bool DecodeHostMessage(const std::string& prefix, const std::string& topic, const std::string& payload,
                       HostMessage* message, DropKind* kind, std::string* why);

// Whether TEXT is a host name the subscription takes: 1 to kMaxHostName
// bytes of printable ASCII. (Shown on a page it is still text, never markup.)
bool IsHostLevel(const std::string& text);

// The warnings about dropped messages: the first of each kind at once, then
// at most one per interval, with how many were dropped since.
class DropWarnings {
 public:
  explicit DropWarnings(BridgeLog log, std::chrono::seconds interval = std::chrono::seconds(60))
      : log_(std::move(log)), interval_(interval) {}
  void Drop(DropKind kind, const std::string& topic, const std::string& why,
            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  std::uint64_t dropped() const;

 private:
  struct Seen {
    std::chrono::steady_clock::time_point last;
    std::uint64_t since = 0;
  };
  BridgeLog log_;
  std::chrono::seconds interval_;
  mutable std::mutex mutex_;
  std::map<DropKind, Seen> seen_;
  std::uint64_t dropped_ = 0;
};

// The central view's client id for a lasting session: "pavrino-central-"
// MACHINE "-" PREFIX, each byte other than a letter, digit, - . _ as _.
std::string PersistentClientId(const std::string& machine, const std::string& prefix);

class MqttSubscriber {
 public:
  // OPTIONS as for the publisher (target, password, CA file, retries, log).
  MqttSubscriber(MqttOptions options, std::function<void(const HostMessage&)> onMessage);
  ~MqttSubscriber();
  MqttSubscriber(const MqttSubscriber&) = delete;
  MqttSubscriber& operator=(const MqttSubscriber&) = delete;

  // False with *error when the client cannot be made or its thread not started.
  bool Start(std::string* error);
  void Stop();
  bool connected() const;
  std::uint64_t dropped() const { return warnings_.dropped(); }

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  static void OnLog(mosquitto*, void* self, int level, const char* text);
  void Problem(const std::string& reason, const std::string& detail = "");
  void ConnectFailed(int rc);
  std::string LastLogDetail();
  void Run(bool socketOpen);

  MqttOptions options_;
  std::function<void(const HostMessage&)> onMessage_;
  std::string broker_;
  std::string topic_;  // <prefix>/#
  DropWarnings warnings_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  bool refused_ = false;  // the thread's own: this attempt's CONNACK refused it
  mutable std::mutex mutex_;  // the connection's state below
  bool connected_ = false;
  std::string lastProblem_, lastLog_;
};

}  // namespace pavrino::bridges

#endif  // PAVRINO_TOOLS_MQTT_SUBSCRIPTION_H
