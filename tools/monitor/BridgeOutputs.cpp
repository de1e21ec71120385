#include "BridgeOutputs.h"

#include <chrono>

#include "MqttSubscription.h"
#include "Secret.h"

namespace pavrino::monitor {

using bridges::LineState;

namespace {

// The LINE field of the feed's lines: "dev0ch1".
std::string FeedLine(const Line& line) {
  return "dev" + std::to_string(line.place.device) + "ch" + std::to_string(line.place.channel);
}

}  // namespace

namespace {

// The broker of URL (given as OPTION) with its TLS CA file and its password.
BridgeProblem MqttConnection(const char* option, const std::string& url, const Options& o,
                             bridges::MqttOptions* m, std::string* error) {
  if (!bridges::ParseMqttUrl(url, &m->target, error)) {
    *error = std::string(option) + ": " + *error;
    return BridgeProblem::BadOption;
  }
  if (!o.mqttCaFile.empty() && !m->target.tls) {
    *error = "--mqtt-ca is for mqtts:// addresses, not " + url;
    return BridgeProblem::BadOption;
  }
  m->caFile = o.mqttCaFile;
  // A login without a password is the broker's to refuse; a password with no user goes nowhere.
  if (!m->target.user.empty() &&
      !bridges::ReadSecret(o.mqttPasswordFile, bridges::kMqttPasswordEnv, true, &m->password, error))
    return BridgeProblem::File;
  if (m->target.user.empty() && !o.mqttPasswordFile.empty()) {
    *error = "--mqtt-password-file needs a user in the address, mqtt://USER@host/...";
    return BridgeProblem::BadOption;
  }
  return BridgeProblem::None;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

BridgeProblem SetUpSubscription(const Options& o, bridges::MqttOptions* settings, std::string* error) {
  bridges::MqttOptions m;
  const BridgeProblem bad = MqttConnection("--subscribe", o.subscribeUrl, o, &m, error);
  if (bad != BridgeProblem::None) return bad;
  if (!o.mqttUrl.empty()) {
    bridges::MqttTarget to;
    const bool same = bridges::ParseMqttUrl(o.mqttUrl, &to, error) && Lower(to.host) == Lower(m.target.host) &&
                      to.port == m.target.port &&
                      (to.prefix == m.target.prefix || to.prefix.rfind(m.target.prefix + "/", 0) == 0 ||
                       m.target.prefix.rfind(to.prefix + "/", 0) == 0);
    *error = same ? "--mqtt " + o.mqttUrl + " and --subscribe " + o.subscribeUrl +
                        " name the same broker and prefix: the monitor would take in what it publishes, a loop"
                  : "--mqtt publishes a monitor's own lines, and with --subscribe it opens none";
    return BridgeProblem::BadOption;
  }
  // A lasting session: the broker keeps the QoS 1 calls and states for it
  // while it restarts; a call that comes twice is logged once all the same.
  m.persistentSession = true;
  m.clientId = o.clientId;
  *settings = std::move(m);
  return BridgeProblem::None;
}

BridgeProblem SetUpBridges(const Options& o, BridgeSettings* settings, std::string* error) {
  BridgeSettings s;
  if (!o.hostName.empty()) {
    bool fits = o.hostName.size() <= bridges::kMaxHostName;
    for (unsigned char c : o.hostName) fits = fits && c > 0x20 && c < 0x7F && c != '/' && c != '+' && c != '#';
    if (!fits) {
      *error = "--host-name \"" + tools::PrintableText(o.hostName) + "\": a name of 1 to " +
               std::to_string(bridges::kMaxHostName) + " printable ASCII characters without / + # is needed";
      return BridgeProblem::BadOption;
    }
    if (o.mqttUrl.empty() && o.webhooks.empty()) {
      *error = "--host-name names this host to --mqtt and --webhook, and neither is given";
      return BridgeProblem::BadOption;
    }
  }
  s.mqttOptions.hostName = o.hostName;
  if (!o.mqttUrl.empty()) {
    s.mqtt = true;
    const BridgeProblem bad = MqttConnection("--mqtt", o.mqttUrl, o, &s.mqttOptions, error);
    if (bad != BridgeProblem::None) return bad;
    s.mqttOptions.queueLimit = static_cast<std::size_t>(o.mqttQueue);
  }
  std::set<std::string> kinds;
  if (!o.webhookEvents.empty() && !bridges::ParseWebhookEvents(o.webhookEvents, &kinds, error))
    return BridgeProblem::BadOption;
  std::string secret;
  if (!o.webhooks.empty() &&
      !bridges::ReadSecret(o.webhookSecretFile, bridges::kWebhookSecretEnv, true, &secret, error))
    return BridgeProblem::File;
  for (const std::string& url : o.webhooks) {
    if (!bridges::CheckWebhookUrl(url, error)) return BridgeProblem::BadOption;
    bridges::WebhookOptions w;
    w.url = url;
    w.hostName = o.hostName;
    w.secret = secret;
    w.events = kinds;
    s.webhooks.push_back(w);
  }
  if (o.ncid) {
    s.feed = true;
    s.feedOptions.address = o.ncidHost;
    s.feedOptions.port = o.ncidPort;
  }
  *settings = std::move(s);
  return BridgeProblem::None;
}

LineState BridgeLineState(const Line& l) {
  LineState s;
  if (!l.calls.inCall()) {
    s.state = "idle";
    return s;
  }
  const Call& c = l.calls.call();
  std::int64_t lastRing = -1;
  for (auto it = c.events.rbegin(); it != c.events.rend(); ++it)
    if (it->event.kind == tools::EventKind::Ring) {
      lastRing = it->at;
      break;
    }
  const bool ringing = l.calls.burstOpen() ||
                       (lastRing >= 0 && l.calls.now() - lastRing <= static_cast<std::int64_t>(kRingingSeconds * kLineRate));
  s.state = ringing ? "ringing" : "in_call";
  for (const auto& f : c.callerId) {
    if (f.tag == 'R') s.number = f.data;
    if (f.tag == 'N') s.name = f.data;
  }
  return s;
}

std::string CallModelJson(const calls::CallRecord& r) {
  return std::string(",\"direction\":\"") + calls::DirectionName(r.direction) + "\",\"outcome\":\"" +
         calls::OutcomeName(r.outcome) + "\",\"ring_ms\":" + std::to_string(r.ringMs) +
         ",\"answer_ms\":" + (r.answerMs >= 0 ? std::to_string(r.answerMs) : std::string("null")) +
         ",\"talk_ms\":" + std::to_string(r.talkMs);
}

BridgeOutput::BridgeOutput(const BridgeSettings& settings) {
  if (settings.mqtt) mqtt_ = std::make_unique<bridges::MqttPublisher>(settings.mqttOptions);
  for (const auto& w : settings.webhooks) webhooks_.push_back(std::make_unique<bridges::WebhookSender>(w));
  if (settings.feed) feed_ = std::make_unique<bridges::CallerIdFeed>(settings.feedOptions);
}

BridgeOutput::~BridgeOutput() { Stop(0); }

bool BridgeOutput::Start(std::string* error) {
  if (feed_ && !feed_->Start(error)) return false;
  if (mqtt_) mqtt_->Start();
  for (auto& w : webhooks_) w->Start();
  return true;
}

void BridgeOutput::Stop(double flushSeconds) {
  if (mqtt_) mqtt_->Stop(flushSeconds);
  for (auto& w : webhooks_) w->Stop(flushSeconds);
  if (feed_) feed_->Stop();
}

void BridgeOutput::CallStarted(Line& line, const Moment& at) {
  if (!mqtt_ && webhooks_.empty()) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.utc.time_since_epoch()).count();
  model_.CallStarted(line.place.device, line.place.channel, line.place.path, line.calls.call().start, ms);
}

void BridgeOutput::Audio(Line& line, const std::uint8_t*, std::size_t count, bool silent) {
  // The line's time has already moved past this block.
  model_.Audio(line.place.device, line.place.channel, line.calls.now() - static_cast<std::int64_t>(count), count,
               silent);
}

void BridgeOutput::Event(const DeviceName& device, const Line* line, const Moment& at, double lineSeconds,
                         const tools::Event& e) {
  if (!line) return;  // a report that could not be split belongs to no line
  if (line->calls.inCall()) model_.Event(line->place.device, line->place.channel, line->calls.now(), e);
  const std::string json = FormatJson(at.wall, lineSeconds, device.index, device.path, e);
  if (mqtt_) mqtt_->Event(line->place.device, line->place.channel, json);
  for (auto& w : webhooks_) w->Event(json);
  if (!feed_) return;
  if (e.kind == tools::EventKind::CallerId) {
    const auto fields = tools::CallerIdFields(e.text);
    if (!fields.empty())
      feed_->Announce(bridges::CallerIdFromFields(fields, line->place.device, line->place.channel,
                                                  std::chrono::system_clock::to_time_t(at.utc)));
  } else if (e.kind == tools::EventKind::Ring && line->calls.inCall()) {
    // A ring is a burst of counts: one CIDINFO line as each burst begins.
    int& told = rings_[line->index];
    if (line->calls.call().rings > told) {
      told = line->calls.call().rings;
      feed_->Ring(FeedLine(*line), told, std::chrono::system_clock::to_time_t(at.utc));
    }
  }
}

void BridgeOutput::CallEnded(Line& line, const Moment& at, const Call& call) {
  std::string json = CallJson(at.wall, line.place, call);
  if (const auto ended = model_.CallEnded(line.place.device, line.place.channel, call.end, "", 0))
    json.insert(json.size() - 1, CallModelJson(ended->record));
  if (mqtt_) mqtt_->Call(line.place.device, line.place.channel, json);
  for (auto& w : webhooks_) w->Call(json);
}

void BridgeOutput::LineSettled(const Line& line) {
  model_.PageDone(line.place.device, line.place.channel);
  if (!mqtt_ && !feed_) return;
  LineState s = BridgeLineState(line);
  const std::string key = s.state + '\n' + s.number + '\n' + s.name;
  auto it = lastState_.find(line.index);
  const bool wasRinging = it != lastState_.end() && it->second.compare(0, 8, "ringing\n") == 0;
  if (it != lastState_.end() && it->second == key) return;
  lastState_[line.index] = key;
  const auto now = std::chrono::system_clock::now();
  if (feed_ && wasRinging && s.state != "ringing") feed_->Ring(FeedLine(line), 0, std::chrono::system_clock::to_time_t(now));
  if (!line.calls.inCall()) rings_[line.index] = 0;
  if (!mqtt_) return;
  s.since = WallTime(now, false);
  mqtt_->State(line.place.device, line.place.channel, s);
}

}  // namespace pavrino::monitor
