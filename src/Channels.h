// Sizes shared by the device layer and the detectors.
#ifndef PAVRINO_CHANNELS_H
#define PAVRINO_CHANNELS_H

#include <cstdint>

namespace pavrino {

constexpr std::int32_t kChannelsPerDevice = 8;
constexpr std::int32_t kDeviceCount = 8;
constexpr std::int32_t kSlotCount = kChannelsPerDevice * kDeviceCount;  // ChannelSlots: device * 8 + channel
constexpr std::int32_t kBlockSamples = 62;   // samples per SampleBlock, 3.875 ms at 16 kHz
constexpr std::int32_t kRecordBytes = 64;    // channel byte, gate byte, SampleBlock
constexpr std::int32_t kPageRecords = 256;   // DataRecords per DataPage
constexpr std::int32_t kPageBytes = kRecordBytes * kPageRecords;
constexpr std::int32_t kReportBytes = 59137; // longest EventReport with its NUL
constexpr int kZeroLevel = 128;              // sample value of 0 V on the line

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
