// Call records (and chosen events) POSTed as JSON to a receiver through
// libcurl. One thread per receiver sends its records in order; a record is
// tried again, after 0.5 s, 1 s, 2 s ... up to maxRetrySeconds, while the
// receiver is down, too slow (timeoutSeconds) or answers 5xx, 408 or 429,
// at most `attempts` times in all; any other answer but 2xx, or the last
// attempt failing, drops the record with a message naming the receiver and
// the reason. With a secret, each request carries
//   X-Pavrino-Signature: <HMAC-SHA256 of the body under the secret, 64 hex digits>
// so that the receiver can tell our records from anyone else's. A call
// carries "call_id", by which a receiver drops the copy a retry brings
// after an answer that came too late.
// Only http:// and https:// are used, and redirects are not followed.
#ifndef PAVRINO_TOOLS_WEBHOOK_H
#define PAVRINO_TOOLS_WEBHOOK_H

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "BridgeLog.h"

namespace pavrino::bridges {

// The signature header's value: lowercase hex of HMAC-SHA256(key, body).
std::string HmacSha256Hex(const std::string& key, const std::string& body);

struct WebhookOptions {
  std::string url;
  std::string secret;             // empty: no signature; read through ReadSecret
  std::string hostName;           // "host" in the payload; empty: this machine's name
  std::set<std::string> events;   // event kinds also sent ("ring", "callerid", ...); calls always
  double timeoutSeconds = 5.0;    // one attempt, connecting included
  int attempts = 5;
  double firstRetrySeconds = 0.5;
  double maxRetrySeconds = 30.0;
  std::size_t queueLimit = 1000;  // records waiting; beyond it new ones are dropped with a message
  BridgeLog log = StderrLog;
};

struct WebhookCounts {
  std::uint64_t delivered = 0;  // answered 2xx
  std::uint64_t failed = 0;     // dropped after the attempts or a refusal
  std::uint64_t refused = 0;    // not queued: the queue was full
  std::uint64_t attempts = 0;   // requests made
};

// False with *error when URL is not an http:// or https:// address.
bool CheckWebhookUrl(const std::string& url, std::string* error);

// Where the secret comes from when no file is given.
constexpr const char* kWebhookSecretEnv = "PAVRINO_WEBHOOK_SECRET";

// "ring,callerid": event kinds to send beside the calls, each one of the
// monitor's (dtmf, ring, tone, callerid, unparsed). False with *error naming
// the first that is not.
bool ParseWebhookEvents(const std::string& list, std::set<std::string>* kinds, std::string* error);

class WebhookSender {
 public:
  explicit WebhookSender(WebhookOptions options);
  ~WebhookSender();
  WebhookSender(const WebhookSender&) = delete;
  WebhookSender& operator=(const WebhookSender&) = delete;

  void Start();
  // A call record as the monitor writes it.
  void Call(const std::string& callJson);
  // An event as the monitor writes it: sent if its kind was chosen.
  void Event(const std::string& eventJson);
  // Waits up to FLUSH_SECONDS for what is queued, a request in progress
  // included, then ends the thread; what is left is logged as not delivered.
  void Stop(double flushSeconds = 5.0);
  WebhookCounts counts() const;

 private:
  void Queue(const std::string& json, const std::string& extra);
  void Run();
  // One POST: true on 2xx; *retry when another attempt may succeed.
  bool Post(const std::string& body, bool* retry, std::string* reason);

  WebhookOptions options_;
  std::string host_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  WebhookCounts counts_;
  bool full_ = false;
  bool stopping_ = false;
  std::string callIdStem_;
  std::uint64_t nextCallSeq_ = 0;
  // Steady-clock nanoseconds after which a request in progress is abandoned: set by Stop.
  std::atomic<long long> abortAtNs_{LLONG_MAX};
};

}  // namespace pavrino::bridges

#endif  // PAVRINO_TOOLS_WEBHOOK_H
