// One emulated device: the sector map a host reads through the device file.
// Reads are classified by the offset they start at (see the README,
// "Device emulator"):
//   10240          DataPage: the next records of 8-channel audio
//   64512          StatusPage (sector 126, see Read() for its second meaning)
//   40960 + (volume * 8 + channel) * 512, at most 512 bytes: VolumeCommand
//   anything else  zeros
// No file system here, so tests drive it directly.
#ifndef PAVRINO_EMULATOR_EMULATED_DEVICE_H
#define PAVRINO_EMULATOR_EMULATED_DEVICE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "Scenario.h"
#include "pavrino/PavrinoDevice.h"

namespace pavrino::emulator {

constexpr std::uint64_t kSectorBytes = 512;
constexpr std::uint64_t kDataPageOffset = 10240;
constexpr std::uint64_t kDataPageBytes = PAVRINO_DATA_PAGE_BYTES;
constexpr std::uint64_t kVolumeCommandOffset = 40960;
constexpr std::uint64_t kStatusPageOffset = 64512;
constexpr std::uint64_t kDeviceBytes = 1089536;  // through the last VolumeCommand, sector 2127
constexpr int kUnityVolume = 128;
constexpr std::uint8_t kPadChannel = 0xFF;       // channel byte of a record that holds no audio
constexpr int kLoggedCommands = 32;              // VolumeCommands kept in the StatusPage

// StatusPage layout, little-endian; version kStatusVersion.
constexpr char kStatusMagic[9] = "PVRN-EMU";
constexpr std::uint16_t kStatusVersion = 1;
namespace status {
constexpr std::size_t kMagic = 0;            // 8 bytes
constexpr std::size_t kVersion = 8;          // u16
constexpr std::size_t kDevice = 10;          // u8 device number
constexpr std::size_t kFlags = 11;           // u8: bit 0 realtime, bit 1 scenario over
constexpr std::size_t kVolumes = 16;         // 8 x u8, channel 0 first
constexpr std::size_t kPagesServed = 24;     // u64 DataPage reads
constexpr std::size_t kLineTime = 32;        // u64 samples per channel delivered
constexpr std::size_t kScenarioLength = 40;  // u64 samples per channel
constexpr std::size_t kCommands = 48;        // u64 VolumeCommands received
constexpr std::size_t kStatusReads = 56;     // u64 StatusPage reads, this one included
constexpr std::size_t kChannels = 64;        // 8 x 8 bytes of line state, channel 0 first
constexpr std::size_t kCommandLog = 128;     // 32 x (channel, volume), oldest first; 0xFF 0xFF unused
// Line state of one channel, relative to its 8 bytes:
constexpr std::size_t kLineEvents = 0;       // u8: bit per event kind sounding now (LineEventBit)
constexpr std::size_t kLineGate = 1;         // u8: gate byte of its last record
constexpr std::size_t kLineSample = 2;       // u8: last sample delivered
constexpr std::size_t kLineBlocks = 4;       // u32: records delivered
}  // namespace status

constexpr std::uint8_t LineEventBit(ScenarioEventKind kind) { return static_cast<std::uint8_t>(1u << static_cast<int>(kind)); }

// A fault event as the device meets it: at the first DataPage read at or
// after `at` samples of line time per channel.
struct DeviceFault {
  std::uint64_t at = 0;
  FaultKind kind = FaultKind::ReadError;
  std::size_t bytes = 0;  // ShortRead
  double seconds = 0.0;   // Stall
};
// The scenario's faults in the order they come due.
std::vector<DeviceFault> ScenarioFaults(const Scenario& scenario);

// What a read asks of the file system beyond its bytes: an error to return
// instead (a positive errno value) or a wait before answering.
struct ReadFault {
  int error = 0;
  double stallSeconds = 0.0;
};

// What one open of the device file remembers between its reads.
struct OpenFile {
  int lastCommandChannel = -1;  // channel of the previous read if it was a VolumeCommand
};

class EmulatedDevice {
 public:
  // `lines` (eight streams of equal length) and `spans` outlive the device.
  // `faults`, when given, outlives it too.
  EmulatedDevice(int number, const std::vector<testsupport::Samples>* lines, const std::vector<EventSpan>* spans,
                 bool realtime, const std::vector<DeviceFault>* faults = nullptr);

  // Serves a read of `size` bytes at `offset` into `out`; `now` is a
  // monotonic clock in seconds, used in realtime mode. Returns the bytes
  // delivered: `size`, less what lies past the end of the device.
  //
  // Sector 126 is both the StatusPage and volume 5 on channel 6. A read there
  // always returns the StatusPage (as it stood before the read), and it also
  // sets channel 6 to volume 5 when the previous read of the same open file
  // was the VolumeCommand of channel 5: that is how a host's volume setting
  // issues its commands (channel 5, then 6), while a status read on its own
  // changes nothing.
  //
  // A fault that comes due at a DataPage read acts on that read: a short
  // read delivers its bytes (whole records of them; a partial record is
  // padding and is served again), a read error or a vanished device sets
  // fault->error and delivers nothing, a stall sets fault->stallSeconds. Once
  // gone, every read fails.
  std::size_t Read(OpenFile* file, std::uint64_t offset, std::size_t size, std::uint8_t* out, double now,
                   ReadFault* fault = nullptr);

  // Plays the scenario `times` times in a row (at least 1) before the
  // silence after it; faults still come due once, at their line time.
  void SetRepeats(std::uint64_t times) { repeats_ = times < 1 ? 1 : times; }

  bool gone() const { return gone_; }
  const std::uint8_t* volumes() const { return volumes_; }
  std::uint64_t lineSamples() const { return recordsServed_ / kLineChannels * 62; }

 private:
  void ServePage(std::uint8_t* out, std::size_t records, double now);
  void WriteRecord(std::uint8_t* record, std::uint64_t index);
  std::uint64_t ScenarioSample(std::uint64_t n) const;  // line sample n's place in the scenario
  void FillStatus(std::uint8_t* page) const;
  void ApplyVolume(int channel, int volume);

  int number_;
  const std::vector<testsupport::Samples>* lines_;
  const std::vector<EventSpan>* spans_;
  bool realtime_;
  const std::vector<DeviceFault>* faults_;
  std::size_t nextFault_ = 0;
  bool gone_ = false;
  std::uint64_t repeats_ = 1;
  std::uint8_t volumes_[kLineChannels];
  std::uint8_t lastGate_[kLineChannels] = {};
  std::uint8_t lastSample_[kLineChannels];
  std::uint64_t recordsServed_ = 0;  // record k is channel k % 8, block k / 8
  std::uint64_t pagesServed_ = 0;
  std::uint64_t commands_ = 0;
  std::uint64_t statusReads_ = 0;
  bool clockStarted_ = false;
  double clockStart_ = 0.0;
  std::deque<std::pair<std::uint8_t, std::uint8_t>> commandLog_;
};

}  // namespace pavrino::emulator

#endif  // PAVRINO_EMULATOR_EMULATED_DEVICE_H
