#include "MqttSubscription.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "CallModel.h"
#include "JsonReader.h"
#include "MqttClient.h"
#include "Payload.h"

namespace pavrino::bridges {
namespace {

using tools::EventKind;

struct Fail {
  DropKind* kind;
  std::string* why;
  bool operator()(DropKind k, const std::string& w) const {
    *kind = k;
    *why = w;
    return false;
  }
};

// "dev3" with a prefix of "dev" gives 3; -1 when it is not that prefix and one digit below LIMIT.
int Numbered(const std::string& level, const char* prefix, int limit) {
  const std::string p = prefix;
  if (level.size() != p.size() + 1 || level.compare(0, p.size(), p) != 0) return -1;
  const char d = level.back();
  if (d < '0' || d >= '0' + limit) return -1;
  return d - '0';
}

bool Integer(const JsonValue* v, std::int64_t least, std::int64_t most, std::int64_t* out) {
  if (!v || !v->IsNumber() || std::floor(v->number) != v->number || v->number < static_cast<double>(least) ||
      v->number > static_cast<double>(most))
    return false;
  *out = static_cast<std::int64_t>(v->number);
  return true;
}

bool Seconds(const JsonValue* v, double* out) {
  if (!v || !v->IsNumber() || v->number < 0 || v->number > 1e12) return false;
  *out = v->number;
  return true;
}

// The host's monitor writes each byte 0x80..0xFF of a caller's text as the
// Latin-1 character; the bytes again (a character above U+00FF, which it
// never writes, becomes '?').
std::string HostBytes(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      const unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      out += cp <= 0xFF ? static_cast<char>(cp) : '?';
      i += 2;
    } else {
      out += '?';
      ++i;
      while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

bool Text(const JsonValue* v, std::size_t most, std::string* out, bool hostBytes = true) {
  if (!v || !v->IsString() || v->text.size() > most) return false;
  *out = hostBytes ? HostBytes(v->text) : v->text;
  return true;
}

bool OptionalText(const JsonValue* v, std::string* out) {
  if (!v || v->type == JsonValue::Type::Null) {
    out->clear();
    return true;
  }
  return Text(v, 1024, out);
}

bool IsPrintableAscii(const std::string& s, std::size_t most) {
  if (s.empty() || s.size() > most) return false;
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

}  // namespace

const char* DropKindName(DropKind kind) {
  switch (kind) {
    case DropKind::Topic: return "a topic that does not fit the scheme";
    case DropKind::Host: return "a host name that is not taken";
    case DropKind::Size: return "an oversize payload";
    case DropKind::Json: return "a payload that is not JSON";
    case DropKind::Version: return "a payload of another version";
    case DropKind::Content: break;
  }
  return "a payload of the wrong shape";
}

bool IsHostLevel(const std::string& text) { return IsPrintableAscii(text, kMaxHostName); }

bool DecodeHostMessage(const std::string& prefix, const std::string& topic, const std::string& payload,
                       HostMessage* message, DropKind* kind, std::string* why) {
  const Fail fail{kind, why};
  if (topic.size() <= prefix.size() + 1 || topic.compare(0, prefix.size(), prefix) != 0 ||
      topic[prefix.size()] != '/')
    return fail(DropKind::Topic, "not under " + prefix + "/");
  std::vector<std::string> levels;
  for (std::size_t at = prefix.size() + 1;;) {
    const std::size_t slash = topic.find('/', at);
    levels.push_back(topic.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  HostMessage m;
  const bool status = levels.size() == 2 && levels[1] == "status";
  const bool line = levels.size() == 4 && (levels[3] == "state" || levels[3] == "event" || levels[3] == "call");
  if (!status && !line) return fail(DropKind::Topic, "not <host>/status nor <host>/dev<N>/ch<M>/state|event|call");
  if (!IsHostLevel(levels[0]))
    return fail(DropKind::Host, "a host name of 1 to " + std::to_string(kMaxHostName) + " printable ASCII characters is needed");
  m.host = levels[0];
  if (status) {
    if (payload != "online" && payload != "offline")
      return fail(DropKind::Content, "a status is \"online\" or \"offline\"");
    m.kind = HostMessage::Kind::Status;
    m.online = payload == "online";
    *message = std::move(m);
    return true;
  }
  m.device = Numbered(levels[1], "dev", kMaxRemoteDevices);
  m.channel = Numbered(levels[2], "ch", kMaxRemoteChannels);
  if (m.device < 0 || m.channel < 0) return fail(DropKind::Topic, "devices are dev0 to dev7 and channels ch0 to ch7");
  if (payload.size() > kMaxPayload)
    return fail(DropKind::Size, std::to_string(payload.size()) + " bytes, more than " + std::to_string(kMaxPayload));
  JsonValue j;
  std::string jsonError;
  if (!ReadJson(payload, &j, &jsonError)) return fail(DropKind::Json, jsonError);
  if (j.type != JsonValue::Type::Object) return fail(DropKind::Json, "not a JSON object");
  std::int64_t version = 0;
  if (!Integer(j.Member("v"), 0, 1 << 30, &version) || version != kPayloadVersion)
    return fail(DropKind::Version, "\"v\" is not " + std::to_string(kPayloadVersion));
  const JsonValue* host = j.Member("host");
  if (!host || !host->IsString() || host->text != m.host)
    return fail(DropKind::Content, "\"host\" does not name the topic's host");
  std::int64_t device = -1, channel = -1;
  if (!Integer(j.Member("device"), 0, kMaxRemoteDevices - 1, &device) || device != m.device ||
      !Integer(j.Member("channel"), 0, kMaxRemoteChannels - 1, &channel) || channel != m.channel)
    return fail(DropKind::Content, "\"device\" and \"channel\" do not name the topic's line");

  const std::string& leaf = levels[3];
  if (leaf == "state") {
    m.kind = HostMessage::Kind::State;
    RemoteState& s = m.state;
    if (!Text(j.Member("state"), 16, &s.state) || (s.state != "idle" && s.state != "ringing" && s.state != "in_call"))
      return fail(DropKind::Content, "\"state\" is not idle, ringing or in_call");
    if (!OptionalText(j.Member("number"), &s.number) || !OptionalText(j.Member("name"), &s.name) ||
        !OptionalText(j.Member("since"), &s.since))
      return fail(DropKind::Content, "\"number\", \"name\" and \"since\" are texts or null");
  } else if (leaf == "event") {
    m.kind = HostMessage::Kind::Event;
    RemoteEvent& e = m.event;
    std::string eventKind;
    if (!Seconds(j.Member("time"), &e.time) || !Seconds(j.Member("line_time"), &e.lineTime) ||
        !Text(j.Member("path"), 4096, &e.path, false) || !Text(j.Member("kind"), 16, &eventKind))
      return fail(DropKind::Content, "an event needs \"time\", \"line_time\", \"path\" and \"kind\"");
    e.event.channel = m.channel;
    bool ok = false;
    if (eventKind == "ring") {
      e.event.kind = EventKind::Ring;
      ok = Integer(j.Member("count"), 0, INT64_MAX / 2, &e.event.value);
    } else if (eventKind == "tone") {
      e.event.kind = EventKind::Tone;
      ok = Integer(j.Member("power"), 0, INT64_MAX / 2, &e.event.value);
    } else if (eventKind == "dtmf") {
      e.event.kind = EventKind::Dtmf;
      std::string digit;
      ok = Text(j.Member("digit"), 2, &digit) && digit.size() == 1 &&
           Integer(j.Member("hold"), 0, INT64_MAX / 2, &e.event.value);
      if (ok) e.event.digit = digit[0];
    } else if (eventKind == "callerid") {
      e.event.kind = EventKind::CallerId;
      ok = Text(j.Member("text"), 4096, &e.event.text);
    }
    if (!ok) return fail(DropKind::Content, "an event of kind ring, tone, dtmf or callerid with its value is needed");
  } else {
    m.kind = HostMessage::Kind::Call;
    RemoteCall& c = m.call;
    std::string callKind;
    double start = 0, end = 0;
    std::int64_t rings = 0, tones = 0;
    if (!Text(j.Member("call_id"), kMaxCallId, &c.callId) || !IsPrintableAscii(c.callId, kMaxCallId))
      return fail(DropKind::Content, "a call needs a \"call_id\" of printable ASCII");
    if (!Text(j.Member("kind"), 8, &callKind) || callKind != "call" || !Seconds(j.Member("time"), &c.time) ||
        !Seconds(j.Member("start"), &start) || !Seconds(j.Member("end"), &end) || end < start ||
        !Text(j.Member("path"), 4096, &c.path, false) || !Text(j.Member("wall_start"), 64, &c.wallStart) ||
        !Text(j.Member("digits"), 4096, &c.digits) || !Integer(j.Member("rings"), 0, 1 << 30, &rings) ||
        !Integer(j.Member("tones"), 0, 1 << 30, &tones) || !Integer(j.Member("events"), 0, INT64_MAX / 2, &c.events))
      return fail(DropKind::Content, "a call needs \"kind\", \"time\", \"start\", \"end\", \"path\", \"wall_start\", "
                                     "\"digits\", \"rings\", \"tones\" and \"events\"");
    c.start = std::llround(start * tools::kLineRate);
    c.end = std::llround(end * tools::kLineRate);
    c.rings = static_cast<int>(rings);
    c.tones = static_cast<int>(tones);
    const JsonValue* fields = j.Member("fields");
    if (!fields || fields->type != JsonValue::Type::Array || fields->items.size() > 16)
      return fail(DropKind::Content, "a call's \"fields\" are an array of at most 16");
    for (const JsonValue& f : fields->items) {
      std::string tag, value;
      if (!Text(f.Member("tag"), 2, &tag) || tag.size() != 1 || !Text(f.Member("value"), 1024, &value))
        return fail(DropKind::Content, "a caller-ID field needs a \"tag\" letter and a \"value\"");
      c.fields.push_back({tag[0], value});
    }
    const JsonValue* direction = j.Member("direction");
    const JsonValue* outcome = j.Member("outcome");
    if (direction || outcome) {
      const JsonValue* answer = j.Member("answer_ms");
      const bool noAnswer = answer && answer->type == JsonValue::Type::Null;
      calls::Direction d;
      calls::Outcome o;
      if (!Text(direction, 16, &c.direction) || !Text(outcome, 16, &c.outcome) ||
          !calls::DirectionFromName(c.direction, &d) || !calls::OutcomeFromName(c.outcome, &o) ||
          !Integer(j.Member("ring_ms"), 0, INT64_MAX / 2, &c.ringMs) ||
          !Integer(j.Member("talk_ms"), 0, INT64_MAX / 2, &c.talkMs) ||
          !(noAnswer || Integer(answer, 0, INT64_MAX / 2, &c.answerMs)))
        return fail(DropKind::Content, "a call's \"direction\" and \"outcome\" come with \"ring_ms\", "
                                       "\"answer_ms\" and \"talk_ms\"");
    }
    const JsonValue* error = j.Member("callerid_error");
    if (error && !Text(error, 256, &c.callerIdError))
      return fail(DropKind::Content, "\"callerid_error\" is a text");
  }
  *message = std::move(m);
  return true;
}

void DropWarnings::Drop(DropKind kind, const std::string& topic, const std::string& why,
                        std::chrono::steady_clock::time_point now) {
  std::uint64_t since = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++dropped_;
    auto it = seen_.find(kind);
    if (it != seen_.end() && now - it->second.last < interval_) {
      ++it->second.since;
      return;
    }
    if (it != seen_.end()) since = it->second.since;
    seen_[kind] = Seen{now, 0};
  }
  // The topic is outside input too: shown as printable text, and cut short.
  std::string shown = tools::PrintableText(topic.substr(0, 200));
  if (topic.size() > 200) shown += "...";
  log_(LogLevel::Warning, std::string("MQTT subscription: dropped ") + DropKindName(kind) + " on " + shown + ": " +
                              why + (since ? " (and " + std::to_string(since) + " more like it since the last warning)"
                                           : ""));
}

std::uint64_t DropWarnings::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

std::string PersistentClientId(const std::string& machine, const std::string& prefix) {
  std::string id = "pavrino-central-" + machine + "-" + prefix;
  for (char& c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') c = '_';
  return id;
}

MqttSubscriber::MqttSubscriber(MqttOptions options, std::function<void(const HostMessage&)> onMessage)
    : options_(std::move(options)),
      onMessage_(std::move(onMessage)),
      broker_(DescribeMqttTarget(options_.target)),
      topic_(options_.target.prefix + "/#"),
      warnings_(options_.log) {
  if (options_.clientId.empty()) {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) std::snprintf(name, sizeof name, "localhost");
    // A lasting session is found again by its name: the same for every run
    // on this machine and prefix. Otherwise one of its own per process.
    options_.clientId = options_.persistentSession ? PersistentClientId(name, options_.target.prefix)
                                                   : "pavrino-central-" + TopicLevel(name) + "-" + std::to_string(getpid());
  }
}

MqttSubscriber::~MqttSubscriber() { Stop(); }

bool MqttSubscriber::Start(std::string* error) {
  std::string problem;
  mosq_ = NewMqttClient(options_, options_.clientId, this, OnLog, lastLog_, &problem);
  if (!mosq_) {
    *error = "MQTT broker " + broker_ + ": " + problem;
    return false;
  }
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_disconnect_callback_set(mosq_, OnDisconnect);
  mosquitto_message_callback_set(mosq_, OnMessage);
  // A broker that is not there yet is no error: the thread keeps trying.
  const int rc = mosquitto_connect_async(mosq_, options_.target.host.c_str(), options_.target.port,
                                         options_.keepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) ConnectFailed(rc);
  thread_ = std::thread([this, rc] { Run(rc == MOSQ_ERR_SUCCESS); });
  return true;
}

void MqttSubscriber::Run(bool socketOpen) {
  using Clock = std::chrono::steady_clock;
  double backoff = options_.firstRetrySeconds;
  while (!stopping_) {
    if (!socketOpen) {
      const auto until = Clock::now() + std::chrono::milliseconds(static_cast<long long>(backoff * 1000));
      while (!stopping_ && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (stopping_) break;
      backoff = std::min(backoff * 2, options_.maxRetrySeconds);
      const int rc = mosquitto_reconnect(mosq_);
      if (rc != MOSQ_ERR_SUCCESS) {
        ConnectFailed(rc);
        continue;
      }
      socketOpen = true;
    }
    // Reads, writes and keeps the connection alive; 100 ms at most, so that a stop is seen.
    const int rc = mosquitto_loop(mosq_, 100, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      socketOpen = false;
      bool was;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        was = connected_;
        connected_ = false;
      }
      // A refusal has been named already, by its CONNACK.
      if (was) Problem("connection lost", LastLogDetail());
      else if (!refused_) ConnectFailed(rc);
      lastLog_.clear();
      refused_ = false;
    } else if (connected()) {
      backoff = options_.firstRetrySeconds;
    }
  }
}

void MqttSubscriber::Stop() {
  if (!mosq_) return;
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  mosquitto_disconnect(mosq_);
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
}

bool MqttSubscriber::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

std::string MqttSubscriber::LastLogDetail() {
  std::string detail = lastLog_.empty() ? std::string() : " (" + lastLog_ + ")";
  lastLog_.clear();
  return detail;
}

void MqttSubscriber::ConnectFailed(int rc) {
  Problem(MqttConnectFailure(rc), LastLogDetail());
}

// Named once until the reason changes or a connection succeeds; the detail
// (what the client library logged last) is shown but is no new reason.
void MqttSubscriber::Problem(const std::string& reason, const std::string& detail) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reason == lastProblem_) return;
    lastProblem_ = reason;
  }
  options_.log(LogLevel::Warning, "MQTT broker " + broker_ + ": " + reason + detail + "; retrying with backoff");
}

void MqttSubscriber::OnConnect(mosquitto* mosq, void* self, int rc) {
  auto* s = static_cast<MqttSubscriber*>(self);
  if (rc != 0) {
    s->refused_ = true;
    s->Problem("refused the connection: " + MqttClause(mosquitto_connack_string(rc)));
    return;
  }
  const int sub = mosquitto_subscribe(mosq, nullptr, s->topic_.c_str(), 1);
  if (sub != MOSQ_ERR_SUCCESS) {
    s->Problem("cannot subscribe to " + s->topic_ + ": " + MqttReason(sub));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(s->mutex_);
    s->connected_ = true;
    s->lastProblem_.clear();
  }
  s->options_.log(LogLevel::Info, "MQTT broker " + s->broker_ + ": connected, subscribed to " + s->topic_);
}

void MqttSubscriber::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* s = static_cast<MqttSubscriber*>(self);
  bool was;
  {
    std::lock_guard<std::mutex> lock(s->mutex_);
    was = s->connected_;
    s->connected_ = false;
  }
  if (was && rc != 0) s->Problem("connection lost", s->LastLogDetail());
}

void MqttSubscriber::OnLog(mosquitto*, void* self, int level, const char* text) {
  if (!(level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) || !text) return;
  auto* s = static_cast<MqttSubscriber*>(self);
  s->lastLog_ = text;
}

void MqttSubscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* s = static_cast<MqttSubscriber*>(self);
  const std::string topic = message->topic ? message->topic : "";
  if (message->payloadlen < 0 || static_cast<std::size_t>(message->payloadlen) > kMaxPayload) {
    s->warnings_.Drop(DropKind::Size, topic, std::to_string(message->payloadlen) + " bytes, more than " +
                                                 std::to_string(kMaxPayload));
    return;
  }
  // A retained message cleared by an empty payload is no news.
  if (message->payloadlen == 0 && message->retain) return;
  const std::string payload(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
  HostMessage m;
  DropKind kind;
  std::string why;
  if (!DecodeHostMessage(s->options_.target.prefix, topic, payload, &m, &kind, &why)) {
    s->warnings_.Drop(kind, topic, why);
    return;
  }
  s->onMessage_(m);
}

}  // namespace pavrino::bridges
