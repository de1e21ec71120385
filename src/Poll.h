// The poll's walk over a DataPage already in memory, shared by the exported
// poll and by tools, benchmarks and fuzzers that have no device.
#ifndef PAVRINO_POLL_H
#define PAVRINO_POLL_H

#include <cstdint>

namespace pavrino {

// Walks the first `records` (0..256) DataRecords of `page`, feeds the four
// detectors of device `device` (0..7) for every record with a channel byte
// 0..7, and writes the EventReport into `report` (59137 bytes). Returns the
// number of valid records.
std::int32_t PollWalkPage(std::int32_t device, const std::uint8_t* page, std::int32_t records, char* report);

}  // namespace pavrino

#endif  // PAVRINO_POLL_H
