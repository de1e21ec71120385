#include "CallLogQueue.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "CallLog.h"
#include "Sql.h"

namespace pavrino::bridges {
namespace {

constexpr auto kRetryInterval = std::chrono::seconds(1);

std::int64_t NowUtcMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::shared_ptr<CallLogQueue> CallLogQueue::Open(const std::string& path, std::size_t capacity, int busyTimeoutMs,
                                                 BridgeLog log, std::string* error) {
  auto db = calllog::Database::Open(path, calllog::Database::Mode::ReadWrite, busyTimeoutMs, error);
  if (!db) return nullptr;
  sqlite3* h = db->handle();
  std::deque<OutboundRecord> records;
  calllog::Statement rows(h, "SELECT id, topic, payload FROM outbound ORDER BY id");
  while (rows.Step()) records.push_back(OutboundRecord{static_cast<std::uint64_t>(rows.Int(0)), rows.Text(1), rows.Blob(2)});
  // The highest id ever given, also to records that are gone, so that no id comes twice.
  calllog::Statement last(h, "SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'outbound'), 0)");
  if (!rows.ok() || !last.Step()) {
    *error = path + ": " + (rows.ok() ? last.error() : rows.error());
    return nullptr;
  }
  std::shared_ptr<CallLogQueue> q(new CallLogQueue(std::move(db), capacity, log ? std::move(log) : StderrLog));
  q->path_ = path;
  q->lastId_ = std::max<std::uint64_t>(static_cast<std::uint64_t>(last.Int(0)), records.empty() ? 0 : records.back().id);
  q->leftAtOpen_ = records.size();
  q->records_ = std::move(records);
  CallLogQueue* self = q.get();
  q->thread_ = std::thread([self] { self->Run(); });
  return q;
}

CallLogQueue::CallLogQueue(std::unique_ptr<calllog::Database> db, std::size_t capacity, BridgeLog log)
    : db_(std::move(db)), capacity_(capacity), log_(std::move(log)) {}

CallLogQueue::~CallLogQueue() { Close(); }

bool CallLogQueue::Push(const std::string& topic, const std::string& payload) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (records_.size() >= capacity_) return false;
    records_.push_back(OutboundRecord{++lastId_, topic, payload});
    inserts_.emplace(lastId_, records_.back());
    ++changes_;
  }
  wake_.notify_one();
  return true;
}

std::vector<OutboundRecord> CallLogQueue::Oldest(std::uint64_t after, std::size_t count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return OldestAfter(records_, after, count);
}

void CallLogQueue::Remove(std::uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!EraseId(&records_, id)) return;
    // Not written yet: then it never is.
    if (inserts_.erase(id) == 0) deletes_.insert(id);
    ++changes_;
  }
  wake_.notify_one();
}

std::size_t CallLogQueue::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

void CallLogQueue::Flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t target = changes_;
  tried_.wait(lock, [&] { return tried_changes_ >= target || closed_; });
}

void CallLogQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  tried_.notify_all();
}

bool CallLogQueue::Write(const std::map<std::uint64_t, OutboundRecord>& inserts, const std::set<std::uint64_t>& deletes,
                         std::string* error) {
  sqlite3* h = db_->handle();
  if (!calllog::Exec(h, "BEGIN IMMEDIATE", error)) return false;
  calllog::Statement add(h, "INSERT INTO outbound (id, topic, payload, queued_utc) VALUES (?1, ?2, ?3, ?4)");
  calllog::Statement drop(h, "DELETE FROM outbound WHERE id = ?1");
  bool ok = add.ok() && drop.ok();
  if (!ok) *error = add.ok() ? drop.error() : add.error();
  const std::int64_t now = NowUtcMs();
  for (auto it = inserts.begin(); ok && it != inserts.end(); ++it) {
    add.Reset();
    add.Bind(1, static_cast<std::int64_t>(it->first)).Bind(2, it->second.topic).BindBlob(3, it->second.payload)
        .Bind(4, now);
    if (!add.Run()) *error = add.error(), ok = false;
  }
  for (auto it = deletes.begin(); ok && it != deletes.end(); ++it) {
    drop.Reset();
    drop.Bind(1, static_cast<std::int64_t>(*it));
    if (!drop.Run()) *error = drop.error(), ok = false;
  }
  if (ok && !calllog::Exec(h, "COMMIT", error)) ok = false;
  if (!ok) calllog::Exec(h, "ROLLBACK", nullptr);
  return ok;
}

void CallLogQueue::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (inserts_.empty() && deletes_.empty()) {
      tried_changes_ = changes_;
      tried_.notify_all();
      if (stopping_) return;
      wake_.wait(lock, [&] { return stopping_ || !inserts_.empty() || !deletes_.empty(); });
      continue;
    }
    std::map<std::uint64_t, OutboundRecord> inserts;
    std::set<std::uint64_t> deletes;
    inserts.swap(inserts_);
    deletes.swap(deletes_);
    const std::uint64_t upTo = changes_;
    const bool last = stopping_;
    lock.unlock();
    std::string error;
    const bool ok = Write(inserts, deletes, &error);
    lock.lock();
    std::vector<std::pair<LogLevel, std::string>> said;  // told once the lock is released
    const std::string name = "call log " + path_ + ": ";
    if (ok) {
      if (!trouble_.empty()) said.emplace_back(LogLevel::Info, name + "writing again; the calls waiting for the broker are kept");
      trouble_.clear();
    } else {
      // Back into the pending changes, but for records removed meanwhile:
      // those need neither the insert nor the delete.
      for (auto& [id, record] : inserts)
        if (deletes_.erase(id) == 0) inserts_.emplace(id, std::move(record));
      deletes_.insert(deletes.begin(), deletes.end());
      if (trouble_ != error)
        said.emplace_back(LogLevel::Warning, name + "cannot keep the calls waiting for the broker (" + error +
                                                 "); they wait in memory and are written again each second");
      trouble_ = error;
      if (last) {
        if (!inserts_.empty())
          said.emplace_back(LogLevel::Error, name + std::to_string(inserts_.size()) +
                                                 " calls waiting for the broker could not be kept (" + error +
                                                 ") and are lost with this process");
        if (!deletes_.empty())
          said.emplace_back(LogLevel::Warning, name + std::to_string(deletes_.size()) +
                                                   " calls the broker has could not be struck off (" + error +
                                                   ") and go out again after the next start");
        inserts_.clear();
        deletes_.clear();
      }
    }
    tried_changes_ = upTo;
    tried_.notify_all();
    if (!said.empty()) {
      lock.unlock();
      for (const auto& [level, text] : said) log_(level, text);
      lock.lock();
    }
    if (!ok && !last) wake_.wait_for(lock, kRetryInterval, [&] { return stopping_; });
  }
}

}  // namespace pavrino::bridges
