// The monitor's bridges as one output: each event, each line's state and
// each call handed to the MQTT publisher and the webhooks (tools/bridges),
// which send them from threads of their own, so that a broker or receiver
// that is slow or away never holds up the poll; and each caller ID and ring
// to the caller-ID feed's display clients.
#ifndef PAVRINO_TOOLS_MONITOR_BRIDGE_OUTPUTS_H
#define PAVRINO_TOOLS_MONITOR_BRIDGE_OUTPUTS_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CallFeed.h"
#include "CallerIdFeed.h"
#include "LineMonitor.h"
#include "MqttPublisher.h"
#include "Options.h"
#include "Webhook.h"

namespace pavrino::monitor {

struct BridgeSettings {
  bool mqtt = false;
  bridges::MqttOptions mqttOptions;
  std::vector<bridges::WebhookOptions> webhooks;
  bool feed = false;
  bridges::CallerIdFeedOptions feedOptions;
};

enum class BridgeProblem { None, BadOption, File };

// The bridges the options ask for, their addresses checked and their
// secrets read (a file first, else the environment). On a problem *error
// says what: BadOption (exit 2) or File (a file that cannot be read, exit 1).
BridgeProblem SetUpBridges(const Options& options, BridgeSettings* settings, std::string* error);

// --subscribe: its broker and prefix, with the login and TLS read as for
// --mqtt. --mqtt beside it is BadOption: to the same broker and prefix the
// monitor would take in what it publishes (a loop), and it has no lines of
// its own to publish anyway.
BridgeProblem SetUpSubscription(const Options& options, bridges::MqttOptions* settings, std::string* error);

// A line's state as the state topic gives it: "ringing" while a ring burst
// is open or the call's last ring came within kRingingSeconds of line time,
// "in_call" for the rest of a call, "idle" outside calls; the caller from
// the call's caller-ID fields.
constexpr double kRingingSeconds = 6.0;  // the pause between rings is 4 s
bridges::LineState BridgeLineState(const Line& line);

// The members a call record gains from the call model, after a comma:
// ,"direction":"incoming","outcome":"answered","ring_ms":..,"answer_ms":..|null,"talk_ms":..
std::string CallModelJson(const calls::CallRecord& record);

class BridgeOutput : public Output {
 public:
  explicit BridgeOutput(const BridgeSettings& settings);
  ~BridgeOutput() override;
  // False with *error when the caller-ID feed cannot listen.
  bool Start(std::string* error);
  int feedPort() const { return feed_ ? feed_->port() : 0; }
  // Gives the bridges up to FLUSH_SECONDS for what they hold.
  void Stop(double flushSeconds);

  void CallStarted(Line& line, const Moment& at) override;
  void Audio(Line& line, const std::uint8_t* samples, std::size_t count, bool silent) override;
  void Event(const DeviceName& device, const Line* line, const Moment& at, double lineSeconds,
             const tools::Event& e) override;
  void CallEnded(Line& line, const Moment& at, const Call& call) override;
  void LineSettled(const Line& line) override;

 private:
  // Each call modelled as the call log models it, so that a call record
  // carries its direction, outcome and times (CallModelJson).
  calllog::CallFeed model_{nullptr, nullptr};
  std::unique_ptr<bridges::MqttPublisher> mqtt_;
  std::vector<std::unique_ptr<bridges::WebhookSender>> webhooks_;
  std::unique_ptr<bridges::CallerIdFeed> feed_;
  std::map<std::size_t, std::string> lastState_;  // per line: state, number and name last seen
  std::map<std::size_t, int> rings_;              // per line: the call's rings told to the feed
};

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_MONITOR_BRIDGE_OUTPUTS_H
