// Records waiting for a broker, oldest first, each with an id that grows.
// The bridge takes the oldest few, publishes them and removes each once the
// broker has acknowledged it, so a record in flight when the connection
// drops is sent again after the reconnect. The in-memory queue lasts as long
// as the process; CallLogQueue keeps the records in the call log's database
// so that they outlive a restart. Implementations need not be thread-safe:
// the bridge holds its own lock around every call.
#ifndef PAVRINO_TOOLS_OUTBOUND_QUEUE_H
#define PAVRINO_TOOLS_OUTBOUND_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace pavrino::bridges {

struct OutboundRecord {
  std::uint64_t id = 0;  // > 0, greater than every id pushed before
  std::string topic;
  std::string payload;
};

class OutboundQueue {
 public:
  virtual ~OutboundQueue() = default;
  // False when the queue is full: the record is not kept.
  virtual bool Push(const std::string& topic, const std::string& payload) = 0;
  // Up to COUNT of the oldest records whose id is above AFTER, oldest first.
  virtual std::vector<OutboundRecord> Oldest(std::uint64_t after, std::size_t count) const = 0;
  // Removes the record ID (the broker has it); an id not held is ignored.
  virtual void Remove(std::uint64_t id) = 0;
  virtual std::size_t Size() const = 0;
  virtual std::size_t Capacity() const = 0;
  // True when the records outlive the process (a database), so that those
  // left at a stop go out after the next start.
  virtual bool Lasting() const = 0;
};

// For queues that hold their records in memory, ascending by id: up to COUNT
// of those above AFTER, oldest first; and the record ID taken out (false
// when it is not there).
std::vector<OutboundRecord> OldestAfter(const std::deque<OutboundRecord>& records, std::uint64_t after,
                                        std::size_t count);
bool EraseId(std::deque<OutboundRecord>* records, std::uint64_t id);

class MemoryQueue final : public OutboundQueue {
 public:
  explicit MemoryQueue(std::size_t capacity) : capacity_(capacity) {}
  bool Push(const std::string& topic, const std::string& payload) override;
  std::vector<OutboundRecord> Oldest(std::uint64_t after, std::size_t count) const override;
  void Remove(std::uint64_t id) override;
  std::size_t Size() const override { return records_.size(); }
  std::size_t Capacity() const override { return capacity_; }
  bool Lasting() const override { return false; }

 private:
  std::size_t capacity_;
  std::uint64_t lastId_ = 0;
  std::deque<OutboundRecord> records_;  // ascending ids
};

}  // namespace pavrino::bridges

#endif  // PAVRINO_TOOLS_OUTBOUND_QUEUE_H
