// Sizes shared by the device layer and the detectors, taken from the public
// header so that the library and its callers have one source for each.
#ifndef PAVRINO_CHANNELS_H
#define PAVRINO_CHANNELS_H

#include <cstdint>

#include "pavrino/PavrinoDevice.h"

namespace pavrino {

constexpr std::int32_t kChannelsPerDevice = PAVRINO_CHANNELS;
constexpr std::int32_t kDeviceCount = PAVRINO_MAX_DEVICES;
constexpr std::int32_t kSlotCount = kChannelsPerDevice * kDeviceCount;  // ChannelSlots: device * 8 + channel
constexpr std::int32_t kBlockSamples = PAVRINO_BLOCK_SAMPLES;  // samples per SampleBlock, 3.875 ms at 16 kHz
constexpr std::int32_t kRecordBytes = 2 + kBlockSamples;       // channel byte, gate byte, SampleBlock
constexpr std::int32_t kPageRecords = PAVRINO_PAGE_RECORDS;    // DataRecords per DataPage
constexpr std::int32_t kPageBytes = kRecordBytes * kPageRecords;
constexpr std::int32_t kReportBytes = PAVRINO_REPORT_BYTES;    // longest EventReport with its NUL
constexpr int kZeroLevel = 128;                                // sample value of 0 V on the line

static_assert(kRecordBytes == PAVRINO_RECORD_BYTES, "a record is its two bytes and its SampleBlock");
static_assert(kPageBytes == PAVRINO_DATA_PAGE_BYTES, "a DataPage is its records");
static_assert(kSlotCount == 64, "the detectors keep 64 ChannelSlots");

// The value x - 128 of every sample byte x as a double, which the Goertzel
// filters take in: one load instead of a conversion per sample.
struct SampleValueTable {
  double value[256];
};
constexpr SampleValueTable MakeSampleValues() {
  SampleValueTable t{};
  for (int x = 0; x < 256; ++x) t.value[x] = x - kZeroLevel;
  return t;
}
inline constexpr SampleValueTable kSampleValues = MakeSampleValues();

}  // namespace pavrino

#endif  // PAVRINO_CHANNELS_H
