#include "MqttPublisher.h"

#include "MqttClient.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace pavrino::bridges {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kEventBacklog = 10000;  // events at most in the connection's queue behind a slow broker
constexpr std::size_t kEventsWaiting = 10000; // events at most waiting for the thread

std::string MachineName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
  return name;
}

}  // namespace

MqttPublisher::MqttPublisher(MqttOptions options) : options_(std::move(options)) {
  InitMqttLibrary();
  host_ = TopicLevel(options_.hostName.empty() ? MachineName() : options_.hostName);
  broker_ = DescribeMqttTarget(options_.target);
  queue_ = options_.queue ? options_.queue : std::make_shared<MemoryQueue>(options_.queueLimit);
  if (options_.clientId.empty()) options_.clientId = "pavrino-" + host_ + "-" + std::to_string(getpid());
  if (options_.inFlight == 0) options_.inFlight = 1;
  // Unique across restarts of this host: the start in milliseconds, then a count.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  callIdStem_ = host_ + "-" + std::to_string(ms) + "-";
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

MqttPublisher::~MqttPublisher() {
  Stop(0);
  if (wakeFd_ >= 0) close(wakeFd_);
}

std::string MqttPublisher::StatusTopic() const { return options_.target.prefix + "/" + host_ + "/status"; }

std::string MqttPublisher::LineTopic(int device, int channel, const char* leaf) const {
  return options_.target.prefix + "/" + host_ + "/dev" + std::to_string(device) + "/ch" + std::to_string(channel) +
         "/" + leaf;
}

void MqttPublisher::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void MqttPublisher::Wake() {
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0 && write(wakeFd_, &one, sizeof one) < 0) {
    // The counter is saturated only if the thread is far behind; it wakes anyway.
  }
}

void MqttPublisher::Event(int device, int channel, const std::string& eventJson) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connected_ || events_.size() >= kEventsWaiting) {
      ++counts_.eventsMissed;
      return;
    }
    events_.emplace_back(LineTopic(device, channel, "event"), VersionedJson(host_, "", eventJson));
  }
  Wake();
}

bool MqttPublisher::Call(int device, int channel, const std::string& callJson) {
  std::string full;
  bool kept;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string id = callIdStem_ + std::to_string(++nextCallSeq_);
    const std::string payload = VersionedJson(host_, "\"call_id\":\"" + id + "\"", callJson);
    kept = queue_->Push(LineTopic(device, channel, "call"), payload);
    if (!kept) {
      ++counts_.callsRefused;
      ++refusedSinceFull_;
      if (!queueFull_) {
        queueFull_ = true;
        full = "MQTT broker " + broker_ + ": the queue of calls waiting for the broker is full (" +
               std::to_string(queue_->Capacity()) + " calls" + (queue_->Lasting() ? ", in the call log" : "") +
               "); further calls are not kept for it until it drains" +
               (queue_->Lasting() ? " (the call log itself still has them)" : "");
      }
    } else {
      ++counts_.callsQueued;
    }
  }
  if (!full.empty()) options_.log(LogLevel::Error, full);
  if (kept) Wake();
  return kept;
}

void MqttPublisher::State(int device, int channel, const LineState& state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto key = std::make_pair(device, channel);
    states_[key] = LineStateJson(host_, device, channel, state);
    statesDirty_[key] = true;
  }
  Wake();
}

MqttCounts MqttPublisher::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

std::size_t MqttPublisher::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_->Size();
}

void MqttPublisher::Stop(double flushSeconds) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    flushSeconds_ = flushSeconds;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
}

void MqttPublisher::OnConnect(mosquitto*, void* self, int rc) { static_cast<MqttPublisher*>(self)->connackRc_ = rc; }

void MqttPublisher::OnPublish(mosquitto*, void* self, int mid) {
  auto* p = static_cast<MqttPublisher*>(self);
  std::string room;
  {
    std::lock_guard<std::mutex> lock(p->mutex_);
    auto it = p->inFlight_.find(mid);
    if (it == p->inFlight_.end()) return;  // a state or the status
    p->queue_->Remove(it->second);
    p->inFlight_.erase(it);
    ++p->counts_.callsSent;
    if (p->queueFull_ && p->queue_->Size() < p->queue_->Capacity()) {
      p->queueFull_ = false;
      room = "MQTT broker " + p->broker_ + ": the call queue has room again; " +
             std::to_string(p->refusedSinceFull_) + " calls were not kept while it was full";
      p->refusedSinceFull_ = 0;
    }
  }
  if (!room.empty()) p->options_.log(LogLevel::Error, room);
}

void MqttPublisher::OnLog(mosquitto*, void* self, int level, const char* text) {
  if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) && text) static_cast<MqttPublisher*>(self)->lastLog_ = text;
}

// Named once until the reason changes or a connection succeeds; the detail
// (what the client library logged last) is shown but is no new reason.
void MqttPublisher::Problem(const std::string& reason, const std::string& detail) {
  if (reason == lastProblem_) return;
  lastProblem_ = reason;
  options_.log(LogLevel::Warning, "MQTT broker " + broker_ + ": " + reason + detail + "; retrying with backoff, calls wait " +
               (queue_->Lasting() ? "in the call log" : "in memory") + " (up to " + std::to_string(queue_->Capacity()) + ")");
}

bool MqttPublisher::Connect() {
  connackRc_ = -1;
  lastLog_.clear();
  std::string problem;
  mosq_ = NewMqttClient(options_, options_.clientId, this, OnLog, lastLog_, &problem);
  if (!mosq_) {
    Problem(problem);
    return false;
  }
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_publish_callback_set(mosq_, OnPublish);
  const MqttTarget& t = options_.target;
  const std::string statusTopic = StatusTopic();
  const int will = mosquitto_will_set(mosq_, statusTopic.c_str(), 7, "offline", 1, true);
  if (will != MOSQ_ERR_SUCCESS) {
    Problem("cannot set up the client: " + MqttReason(will));
    return false;
  }
  // Without waiting: the TCP connection and the TLS handshake go on in the
  // loop, so that Stop is never held up by a broker that does not answer.
  // (A host name is still resolved here.)
  errno = 0;
  int rc = mosquitto_connect_async(mosq_, t.host.c_str(), t.port, options_.keepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    Problem(MqttConnectFailure(rc), LastLogDetail());
    return false;
  }
  attemptStart_ = std::chrono::steady_clock::now();
  return true;
}

std::string MqttPublisher::LastLogDetail() const { return lastLog_.empty() ? "" : " (" + lastLog_ + ")"; }

void MqttPublisher::Drop(const std::string& reason, const std::string& detail) {
  if (mosq_) {
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  }
  if (connected_) {
    connected_ = false;
    lastProblem_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_.clear();  // unacknowledged calls stay queued and go again
    lastSent_ = 0;
    counts_.eventsMissed += events_.size();
    events_.clear();
  }
  if (!reason.empty()) Problem(reason, detail);
}

void MqttPublisher::Publish() {
  std::vector<std::pair<std::string, std::string>> events, states;
  std::vector<OutboundRecord> calls;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events.swap(events_);
    for (auto& [key, dirty] : statesDirty_)
      if (dirty) {
        states.emplace_back(LineTopic(key.first, key.second, "state"), states_[key]);
        dirty = false;
      }
    if (inFlight_.size() < options_.inFlight) calls = queue_->Oldest(lastSent_, options_.inFlight - inFlight_.size());
  }
  for (const auto& [topic, payload] : states)
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true);
  // A broker that stops reading must not make the connection's own queue
  // grow without end: events handed over while output still waits are
  // counted, and past kEventBacklog of them the rest are dropped as missed.
  if (!mosquitto_want_write(mosq_)) eventBacklog_ = 0;
  std::uint64_t sentEvents = 0;
  for (const auto& [topic, payload] : events) {
    if (eventBacklog_ >= kEventBacklog) break;
    if (mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false) ==
        MOSQ_ERR_SUCCESS)
      ++sentEvents;
    if (mosquitto_want_write(mosq_)) ++eventBacklog_;
  }
  for (const OutboundRecord& r : calls) {
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, r.topic.c_str(), static_cast<int>(r.payload.size()),
                                     r.payload.data(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS) break;  // the connection is going; the loop notices
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_[mid] = r.id;
    lastSent_ = r.id;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  counts_.eventsSent += sentEvents;
  counts_.eventsMissed += events.size() - sentEvents;
}

void MqttPublisher::Run() {
  double backoff = options_.firstRetrySeconds;
  Clock::time_point nextAttempt = Clock::now();
  // After a failed attempt or a lost connection: the next one waits, each wait twice the last.
  const auto retryLater = [&] {
    nextAttempt = Clock::now() + std::chrono::milliseconds(static_cast<long long>(backoff * 1000));
    backoff = std::min(backoff * 2, options_.maxRetrySeconds);
  };
  Clock::time_point flushEnd{};
  bool flushing = false;
  for (;;) {
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping = stopping_;
      if (stopping && !flushing) {
        flushing = true;
        flushEnd = Clock::now() + std::chrono::milliseconds(static_cast<long long>(flushSeconds_ * 1000));
      }
    }
    if (stopping && (!connected_ || Clock::now() >= flushEnd || queued() == 0)) break;

    if (!mosq_) {
      if (stopping) break;
      const auto now = Clock::now();
      if (now < nextAttempt) {
        pollfd wake{wakeFd_, POLLIN, 0};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt - now).count();
        poll(&wake, 1, static_cast<int>(wait < 1 ? 1 : wait));
        std::uint64_t drain;
        while (read(wakeFd_, &drain, sizeof drain) > 0) {
        }
        continue;
      }
      if (!Connect()) {
        Drop("");
        retryLater();
        continue;
      }
    }

    const int fd = mosquitto_socket(mosq_);
    pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0},
                     {wakeFd_, POLLIN, 0}};
    poll(fds, 2, 100);
    if (fds[1].revents & POLLIN) {
      std::uint64_t drain;
      while (read(wakeFd_, &drain, sizeof drain) > 0) {
      }
    }
    int rc = MOSQ_ERR_SUCCESS;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(mosq_, 64);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 64);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
    // A refusal comes as a CONNACK, after which the broker closes the connection.
    if (rc != MOSQ_ERR_SUCCESS || (!connected_ && connackRc_ > 0)) {
      if (!connected_ && connackRc_ > 0)
        Drop("refused the connection: " + MqttClause(mosquitto_connack_string(connackRc_)));
      else
        Drop(rc == MOSQ_ERR_TLS || !connected_ ? MqttConnectFailure(rc) : "connection lost: " + MqttReason(rc),
             LastLogDetail());
      retryLater();
      continue;
    }
    if (!connected_ && connackRc_ < 0 &&
        Clock::now() - attemptStart_ > std::chrono::milliseconds(static_cast<long long>(options_.connectSeconds * 1000))) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", options_.connectSeconds);
      Drop(std::string("no answer within ") + seconds + " s");
      retryLater();
      continue;
    }
    if (!connected_ && connackRc_ == 0) {
      backoff = options_.firstRetrySeconds;
      std::size_t waiting;
      std::uint64_t missed;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_.connects;
        for (auto& entry : statesDirty_) entry.second = true;
        waiting = queue_->Size();
        missed = counts_.eventsMissed;
      }
      connected_ = true;
      mosquitto_publish(mosq_, nullptr, StatusTopic().c_str(), 6, "online", 1, true);
      if (everConnected_ || !lastProblem_.empty())
        options_.log(LogLevel::Info, "MQTT broker " + broker_ + ": connected; " + std::to_string(waiting) + " calls queued to send, " +
                     std::to_string(missed) + " events not sent while it was away (so far)");
      else
        options_.log(LogLevel::Info, "MQTT broker " + broker_ + ": connected, publishing under " + options_.target.prefix + "/" + host_);
      everConnected_ = true;
      lastProblem_.clear();
    }
    if (connected_) Publish();
  }

  // Leaving: a clean disconnect does not fire the will, so say it ourselves.
  if (mosq_ && connected_) {
    Publish();  // events and states handed over just before the stop
    int mid = 0;
    mosquitto_publish(mosq_, &mid, StatusTopic().c_str(), 7, "offline", 1, true);
    mosquitto_disconnect(mosq_);
    for (int i = 0; i < 20 && mosquitto_want_write(mosq_); ++i)
      if (mosquitto_loop_write(mosq_, 64) != MOSQ_ERR_SUCCESS) break;
  }
  const std::size_t left = queued();
  Drop("");
  if (left > 0)
    options_.log(queue_->Lasting() ? LogLevel::Warning : LogLevel::Error,
                 "MQTT broker " + broker_ + ": stopping with " + std::to_string(left) + " calls not yet sent" +
                     (queue_->Lasting() ? ", kept for the next start" : ", lost with this process"));
}

}  // namespace pavrino::bridges
