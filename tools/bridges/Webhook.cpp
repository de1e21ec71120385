#include "Webhook.h"

#include <curl/curl.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "Payload.h"

namespace pavrino::bridges {
namespace {

using Clock = std::chrono::steady_clock;

std::once_flag libraryInit;

void InitLibraries() {
  std::call_once(libraryInit, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) std::abort();  // no randomness source: nothing below can work
  });
}

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

long long SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Non-zero ends the transfer: the sender is stopping and its flush time is up.
int AbortWhenDue(void* abortAtNs, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return SteadyNs() >= static_cast<std::atomic<long long>*>(abortAtNs)->load() ? 1 : 0;
}

std::string MachineName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
  return name;
}

}  // namespace

std::string HmacSha256Hex(const std::string& key, const std::string& body) {
  InitLibraries();
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  crypto_auth_hmacsha256_final(&state, mac);
  char hex[2 * sizeof mac + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  return hex;
}

bool CheckWebhookUrl(const std::string& url, std::string* error) {
  const bool http = url.compare(0, 7, "http://") == 0, https = url.compare(0, 8, "https://") == 0;
  if (!http && !https) {
    *error = "webhook \"" + url + "\": must start with http:// or https://";
    return false;
  }
  const std::size_t hostStart = http ? 7 : 8;
  if (url.size() <= hostStart || url[hostStart] == '/' || url[hostStart] == ':') {
    *error = "webhook \"" + url + "\": no host";
    return false;
  }
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      *error = "webhook \"" + url + "\": holds a space or control character";
      return false;
    }
  return true;
}

bool ParseWebhookEvents(const std::string& list, std::set<std::string>* kinds, std::string* error) {
  static const std::set<std::string> known = {"dtmf", "ring", "tone", "callerid", "unparsed"};
  std::set<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string kind = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!known.count(kind)) {
      *error = "webhook events \"" + list + "\": \"" + kind + "\" is no event kind (dtmf, ring, tone, callerid, unparsed)";
      return false;
    }
    out.insert(kind);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *kinds = out;
  return true;
}

WebhookSender::WebhookSender(WebhookOptions options) : options_(std::move(options)) {
  InitLibraries();
  host_ = options_.hostName.empty() ? MachineName() : options_.hostName;
  if (options_.attempts < 1) options_.attempts = 1;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  callIdStem_ = host_ + "-" + std::to_string(ms) + "-";
}

WebhookSender::~WebhookSender() { Stop(0); }

void WebhookSender::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void WebhookSender::Call(const std::string& callJson) {
  std::uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seq = ++nextCallSeq_;
  }
  Queue(callJson, "\"call_id\":\"" + callIdStem_ + std::to_string(seq) + "\"");
}

void WebhookSender::Event(const std::string& eventJson) {
  if (options_.events.count(JsonKind(eventJson))) Queue(eventJson, "");
}

void WebhookSender::Queue(const std::string& json, const std::string& extra) {
  std::string message;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= options_.queueLimit) {
      ++counts_.refused;
      if (!full_)
        message = "webhook " + options_.url + ": " + std::to_string(queue_.size()) +
                  " records wait already; further records are dropped until it catches up";
      full_ = true;
    } else {
      full_ = false;
      queue_.push_back(VersionedJson(host_, extra, json));
    }
  }
  if (!message.empty()) options_.log(LogLevel::Error, message);
  wake_.notify_all();
}

WebhookCounts WebhookSender::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

void WebhookSender::Stop(double flushSeconds) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    abortAtNs_ = SteadyNs() + static_cast<long long>(flushSeconds * 1e9);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool WebhookSender::Post(const std::string& body, bool* retry, std::string* reason) {
  *retry = false;
  CURL* curl = curl_easy_init();
  if (!curl) {
    *reason = "cannot make a request";
    *retry = true;
    return false;
  }
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!options_.secret.empty())
    headers = curl_slist_append(headers, ("X-Pavrino-Signature: " + HmacSha256Hex(options_.secret, body)).c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  const long timeoutMs = static_cast<long>(options_.timeoutSeconds * 1000);
  char curlError[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, options_.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "pavrino-monitor");
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenDue);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abortAtNs_);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    *reason = curlError[0] ? curlError : curl_easy_strerror(rc);
    *retry = true;
    return false;
  }
  if (status >= 200 && status < 300) return true;
  *reason = "answered HTTP " + std::to_string(status);
  *retry = status >= 500 || status == 408 || status == 429;
  return false;
}

void WebhookSender::Run() {
  // The stop's deadline (abortAtNs_) ends the flush: the queue's wait, a
  // backoff and a request in progress alike.
  auto due = [&] { return stopping_ && SteadyNs() >= abortAtNs_.load(); };
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty() || due()) break;
    const std::string body = queue_.front();
    lock.unlock();

    bool delivered = false;
    std::string reason;
    double backoff = options_.firstRetrySeconds;
    int attempt = 0;
    for (;;) {
      bool retry = false;
      ++attempt;
      delivered = Post(body, &retry, &reason);
      std::unique_lock<std::mutex> waitLock(mutex_);
      ++counts_.attempts;
      if (delivered || !retry || attempt >= options_.attempts || due()) break;
      // The backoff, cut short by the stop's deadline once there is one.
      const auto until = Clock::now() + std::chrono::milliseconds(static_cast<long long>(backoff * 1000));
      for (;;) {
        const bool wasStopping = stopping_;
        const auto end =
            wasStopping ? std::min(until, Clock::time_point(std::chrono::nanoseconds(abortAtNs_.load()))) : until;
        if (!wake_.wait_until(waitLock, end, [&] { return stopping_ != wasStopping; })) break;
      }
      if (due()) break;
      backoff = std::min(backoff * 2, options_.maxRetrySeconds);
    }
    if (!delivered)
      options_.log(LogLevel::Error, "webhook " + options_.url + ": a record was not delivered after " +
                                        std::to_string(attempt) + (attempt == 1 ? " attempt: " : " attempts: ") + reason);
    lock.lock();
    queue_.pop_front();
    if (delivered) ++counts_.delivered;
    else ++counts_.failed;
  }
  if (!queue_.empty()) {
    options_.log(LogLevel::Error, "webhook " + options_.url + ": stopping with " + std::to_string(queue_.size()) +
                                      " records not delivered");
    counts_.failed += queue_.size();
    queue_.clear();
  }
}

}  // namespace pavrino::bridges
