// The device layer and the poll: the DeviceTable of open devices, the sector
// reads that speak to the device, and the walk that runs the four detectors
// over every valid DataRecord of a DataPage and builds the EventReport.
#include "pavrino/PavrinoDevice.h"

#include <cstdio>

#include "CallerId.h"
#include "Channels.h"
#include "Dtmf.h"
#include "Fsk.h"
#include "Hz.h"
#include "Ring.h"
#include "pavrino/PavrinoPoll.h"
#include "platform/File.h"

namespace pavrino {
namespace {

// Sector protocol: absolute byte offsets on the device, whole 512-byte sectors.
constexpr std::uint32_t kSectorBytes = 512;
constexpr std::uint32_t kDataPageOffset = 10240;       // sectors 20..51
constexpr std::uint32_t kVolumeCommandOffset = 40960;  // sector 80 + volume * 8 + channel
constexpr std::uint32_t kStatusPageOffset = 64512;     // sector 126, also volume 5 on channel 6
static_assert(PAVRINO_STATUS_PAGE_BYTES == kSectorBytes, "the StatusPage is one sector");

// Event codes of the EventReport.
constexpr char kCallerIdEvent = '1';
constexpr char kDtmfEvent = '2';
constexpr char kRingEvent = '3';
constexpr char kToneEvent = '4';

// The longest entry of each event: ".", channel, code and the value, the ring
// count at most 127, the tone power and the hold count at most ten digits.
constexpr std::int32_t kRingEntryLongest = 3 + 3;
constexpr std::int32_t kToneEntryLongest = 3 + 10;
constexpr std::int32_t kDtmfEntryLongest = 3 + 1 + 10;
constexpr std::int32_t kCallerIdEntryLongest = 3 + kCallerIdTextLongest;
static_assert(kPageRecords * (kRingEntryLongest + kToneEntryLongest + kDtmfEntryLongest + kCallerIdEntryLongest) + 1 ==
                  kReportBytes,
              "every record of a page may add each event's longest entry");

// One handle per device index; kInvalidFileHandle marks a free entry.
FileHandle deviceTable[kDeviceCount] = {kInvalidFileHandle, kInvalidFileHandle, kInvalidFileHandle,
                                        kInvalidFileHandle, kInvalidFileHandle, kInvalidFileHandle,
                                        kInvalidFileHandle, kInvalidFileHandle};

// Positions and reads `count` bytes at `offset`; nonzero only when all arrived.
std::int32_t ReadSectors(FileHandle handle, std::uint32_t offset, void* buffer, std::uint32_t count) {
  std::uint32_t got = 0;
  if (!FileSeek(handle, offset)) return 0;
  return FileRead(handle, buffer, count, &got) && got == count ? 1 : 0;
}

// Appends to the report under construction; the report never passes
// kReportBytes by construction, the bound only keeps a fault from spreading.
struct ReportWriter {
  char* text;
  std::int32_t length;

  void Put(char c) {
    if (length < kReportBytes - 1) text[length++] = c;
    text[length] = '\0';
  }
  void PutDecimal(std::int32_t value) {  // value >= 0, no leading zeros
    char digits[10];
    int n = 0;
    std::uint32_t v = static_cast<std::uint32_t>(value);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) Put(digits[--n]);
  }
  void PutEntry(std::uint8_t channel, char code) {
    Put('.');
    Put(static_cast<char>('0' + channel));
    Put(code);
  }
};

}  // namespace
}  // namespace pavrino

using namespace pavrino;

extern "C" {

// The one place that knows the detectors' reset order; each covers all 64 slots.
void PAVRINO_CALL PavrinoResetDetectors(void) {
  RingReset();
  HzReset();
  DtmfReset();
  FskReset();
}

int32_t PAVRINO_CALL PavrinoWalkPage(int32_t device, const uint8_t* page, int32_t records, char* report) {
  ReportWriter out{report, 0};
  report[0] = '\0';
  if (records > kPageRecords) records = kPageRecords;
  // The tone and DTMF results of the whole page first, each detector working
  // on the page at once: neither shares state with another detector, so
  // this changes no result, and the walk still appends every entry in record
  // order.
  std::int32_t tonePowers[kPageRecords];
  std::int8_t digits[kPageRecords];
  std::int32_t holdCounts[kPageRecords];
  // The tone filters run some of the DTMF windows' passes in their spare time.
  GoertzelQueue& dtmfPasses = DtmfCutPage(device, page, records);
  HzFeedPage(device, page, records, tonePowers, &dtmfPasses);
  DtmfFinishPage(device, page, records, digits, holdCounts);
  std::int32_t valid = 0;
  for (std::int32_t i = 0; i < records; ++i) {
    const std::uint8_t* record = page + kRecordBytes * i;
    const std::uint8_t channel = record[0];
    if (channel >= kChannelsPerDevice) continue;
    const std::int32_t slot = device * kChannelsPerDevice + channel;
    const std::uint8_t* block = record + 2;

    const std::int8_t ringCount = RingFeed(slot, block);
    if (ringCount > 0) {
      out.PutEntry(channel, kRingEvent);
      out.PutDecimal(ringCount);
    }
    const std::int32_t tonePower = tonePowers[i];
    if (tonePower > 0) {
      out.PutEntry(channel, kToneEvent);
      out.PutDecimal(tonePower);
    }
    const std::int8_t digit = digits[i];
    if (digit > 0) {
      out.PutEntry(channel, kDtmfEvent);
      out.Put(static_cast<char>(digit));
      out.PutDecimal(holdCounts[i]);
    }
    std::uint8_t* callerId = FskFeed(slot, block);
    if (callerId[0] != 0 && callerId[0] < 0x80) {  // first byte positive as a signed byte
      out.PutEntry(channel, kCallerIdEvent);
      for (const std::uint8_t* c = callerId; *c != 0; ++c) out.Put(static_cast<char>(*c));
    }
    callerId[0] = 0;  // reported at most once
    ++valid;
  }
  return valid;
}

int32_t PAVRINO_CALL PavrinoCallerIdReceiving(int32_t device, int32_t channel) {
  return FskInMessage(device * kChannelsPerDevice + channel) ? 1 : 0;
}

int32_t PAVRINO_CALL PavrinoInit(const char* path) {
  const FileHandle handle = FileOpen(path);
  if (handle == kInvalidFileHandle) {
    std::printf("failed to open %s!!!\n", path);
    std::fflush(stdout);
    return -1;
  }
  std::printf("%s opened. fd = %d.\n", path, static_cast<int>(handle));
  std::fflush(stdout);

  std::int32_t device = -1;
  for (std::int32_t i = 0; i < kDeviceCount; ++i) {
    if (deviceTable[i] == kInvalidFileHandle) {
      deviceTable[i] = handle;
      device = i;
      break;
    }
  }
  if (device < 0) {
    // Table full: the open fails as a failed platform open does, leaving
    // the detector state of the eight open devices as it was.
    FileClose(handle);
    return -1;
  }

  // Every successful open resets all 64 slots, those of open devices too.
  PavrinoResetDetectors();
  return device;
}

int32_t PAVRINO_CALL PavrinoClose(int32_t device) {
  const std::int32_t ok = FileClose(deviceTable[device]);
  deviceTable[device] = kInvalidFileHandle;
  return ok;
}

int32_t PAVRINO_CALL PavrinoReadStatus(int32_t device, uint8_t* status) {
  return ReadSectors(deviceTable[device], kStatusPageOffset, status, kSectorBytes);
}

int32_t PAVRINO_CALL PavrinoSetVolumes(int32_t device, const uint8_t* volumes) {
  unsigned char scratch[kSectorBytes];  // the command's data, never looked at
  std::int32_t allOk = 1;
  for (std::uint32_t channel = 0; channel < static_cast<std::uint32_t>(kChannelsPerDevice); ++channel) {
    const std::uint32_t sector = volumes[channel] * 8u + channel;
    if (!ReadSectors(deviceTable[device], kVolumeCommandOffset + sector * kSectorBytes, scratch, kSectorBytes))
      allOk = 0;
  }
  return allOk;
}

int32_t PAVRINO_CALL PavrinoReadData(int32_t device, uint8_t* page, char* report) {
  report[0] = '\0';
  const FileHandle handle = deviceTable[device];
  std::uint32_t got = 0;
  if (!FileSeek(handle, kDataPageOffset) || !FileRead(handle, page, kPageBytes, &got)) return -1;
  // A short read walks only the whole records that arrived.
  return PavrinoWalkPage(device, page, static_cast<std::int32_t>(got / kRecordBytes), report);
}

}  // extern "C"
