#include "OutboundQueue.h"

#include <algorithm>

namespace pavrino::bridges {

bool MemoryQueue::Push(const std::string& topic, const std::string& payload) {
  if (records_.size() >= capacity_) return false;
  records_.push_back(OutboundRecord{++lastId_, topic, payload});
  return true;
}

std::vector<OutboundRecord> OldestAfter(const std::deque<OutboundRecord>& records, std::uint64_t after,
                                        std::size_t count) {
  std::vector<OutboundRecord> out;
  auto it = std::upper_bound(records.begin(), records.end(), after,
                             [](std::uint64_t id, const OutboundRecord& r) { return id < r.id; });
  for (; it != records.end() && out.size() < count; ++it) out.push_back(*it);
  return out;
}

bool EraseId(std::deque<OutboundRecord>* records, std::uint64_t id) {
  auto it = std::lower_bound(records->begin(), records->end(), id,
                             [](const OutboundRecord& r, std::uint64_t v) { return r.id < v; });
  if (it == records->end() || it->id != id) return false;
  records->erase(it);
  return true;
}

std::vector<OutboundRecord> MemoryQueue::Oldest(std::uint64_t after, std::size_t count) const {
  return OldestAfter(records_, after, count);
}

void MemoryQueue::Remove(std::uint64_t id) { EraseId(&records_, id); }

}  // namespace pavrino::bridges
