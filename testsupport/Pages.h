// Page building: DataPages as the device delivers them, from per-channel
// sample streams.
#ifndef PAVRINO_TESTSUPPORT_PAGES_H
#define PAVRINO_TESTSUPPORT_PAGES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Signal.h"

namespace pavrino::testsupport {

constexpr int kRecordBytes = 64;
constexpr int kPageRecords = 256;
constexpr int kPageBytes = kRecordBytes * kPageRecords;
constexpr int kBlockSamples = 62;
constexpr std::uint8_t kInvalidChannel = 0xFF;  // a record no detector sees
constexpr std::uint8_t kLiveGate = 255;         // gate byte of a live channel

using Page = std::vector<std::uint8_t>;  // kPageBytes bytes

// A page of 256 invalid records.
Page EmptyPage();
// Writes record `index` of `page`: channel byte, gate byte and 62 samples
// (missing samples are the zero level 128).
void WriteRecord(Page& page, int index, std::uint8_t channel, std::uint8_t gate, const std::uint8_t* samples,
                 std::size_t count = kBlockSamples);

// Interleaves the streams of channels 0..n-1 one record each in turn, the way
// the device does. Shorter streams are padded with the zero level to the
// longest, rounded up to whole blocks; the last page is filled with invalid
// records.
std::vector<Page> InterleavePages(const std::vector<Samples>& channels, std::uint8_t gate = kLiveGate);

// All records of one channel: 256 blocks per page, the last page padded with
// invalid records.
std::vector<Page> SingleChannelPages(const Samples& samples, std::uint8_t channel, std::uint8_t gate = kLiveGate);

}  // namespace pavrino::testsupport

#endif  // PAVRINO_TESTSUPPORT_PAGES_H
