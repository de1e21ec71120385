// The records waiting for a broker, kept in the call log's database (table
// `outbound`) so that those left at a stop, or by a monitor that was killed,
// go out after the next start, oldest first.
//
// The queue is held in memory and written behind: Push and Remove change the
// memory at once and hand the change to a thread of its own, which writes it
// on a database connection of its own (write-ahead logging, a busy timeout),
// so that neither the poll nor the bridge ever waits for the disk or for the
// call log's writer. A record pushed and removed before the thread came to
// it is never written. A write that fails (the database locked past the busy
// timeout, a full disk) is rolled back and tried again each second, named
// once per reason and again when writing works; the records wait in memory
// meanwhile. Only what is still unwritten when the queue closes is lost, and
// that is named too.
#ifndef PAVRINO_TOOLS_CALL_LOG_QUEUE_H
#define PAVRINO_TOOLS_CALL_LOG_QUEUE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BridgeLog.h"
#include "OutboundQueue.h"

namespace pavrino::calllog {
class Database;
}

namespace pavrino::bridges {

class CallLogQueue final : public OutboundQueue {
 public:
  // Opens the call log at PATH (made, or brought to this program's schema, as
  // the call log does) and reads the records waiting there. Holds at most
  // CAPACITY records; more than that may be left from a run with a larger
  // capacity, and none is pushed until they are fewer. Returns nullptr and
  // sets *error (naming the file) when the database cannot be used.
  static std::shared_ptr<CallLogQueue> Open(const std::string& path, std::size_t capacity, int busyTimeoutMs,
                                            BridgeLog log, std::string* error);
  ~CallLogQueue() override;  // Close()
  CallLogQueue(const CallLogQueue&) = delete;
  CallLogQueue& operator=(const CallLogQueue&) = delete;

  bool Push(const std::string& topic, const std::string& payload) override;
  std::vector<OutboundRecord> Oldest(std::uint64_t after, std::size_t count) const override;
  void Remove(std::uint64_t id) override;
  std::size_t Size() const override;
  std::size_t Capacity() const override { return capacity_; }
  bool Lasting() const override { return true; }

  // The records found in the database at Open.
  std::size_t leftAtOpen() const { return leftAtOpen_; }
  // Waits until every change made so far has been tried once.
  void Flush();
  // Writes what is pending (one last try) and stops the thread; changes after
  // it stay in memory only. Names the records that could not be kept.
  void Close();

 private:
  CallLogQueue(std::unique_ptr<calllog::Database> db, std::size_t capacity, BridgeLog log);
  bool Write(const std::map<std::uint64_t, OutboundRecord>& inserts, const std::set<std::uint64_t>& deletes,
             std::string* error);
  void Run();

  std::unique_ptr<calllog::Database> db_;  // the thread's
  const std::size_t capacity_;
  BridgeLog log_;
  std::string path_;
  std::size_t leftAtOpen_ = 0;

  mutable std::mutex mutex_;  // everything below
  std::condition_variable wake_, tried_;
  std::deque<OutboundRecord> records_;                // ascending ids: the queue as it stands
  std::uint64_t lastId_ = 0;
  std::map<std::uint64_t, OutboundRecord> inserts_;   // pushed, not written yet
  std::set<std::uint64_t> deletes_;                   // removed, written before (or being written)
  std::uint64_t changes_ = 0;                         // changes handed in
  std::uint64_t tried_changes_ = 0;                   // of them, tried at least once
  bool stopping_ = false;
  bool closed_ = false;                               // the thread is gone
  std::string trouble_;                               // why the last write failed; empty when it worked
  std::thread thread_;
};

}  // namespace pavrino::bridges

#endif  // PAVRINO_TOOLS_CALL_LOG_QUEUE_H
