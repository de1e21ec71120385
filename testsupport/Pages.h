// Page building: DataPages as the device delivers them, from per-channel
// sample streams.
#ifndef PAVRINO_TESTSUPPORT_PAGES_H
#define PAVRINO_TESTSUPPORT_PAGES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Signal.h"
#include "pavrino/PavrinoDevice.h"

namespace pavrino::testsupport {

constexpr int kRecordBytes = PAVRINO_RECORD_BYTES;
constexpr int kPageRecords = PAVRINO_PAGE_RECORDS;
constexpr int kPageBytes = PAVRINO_DATA_PAGE_BYTES;
constexpr int kBlockSamples = PAVRINO_BLOCK_SAMPLES;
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
