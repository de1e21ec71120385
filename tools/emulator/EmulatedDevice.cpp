#include "EmulatedDevice.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace pavrino::emulator {
namespace {

constexpr int kBlockSamples = PAVRINO_BLOCK_SAMPLES;
constexpr int kRecordBytes = PAVRINO_RECORD_BYTES;
constexpr std::uint64_t kPageRecords = PAVRINO_PAGE_RECORDS;
constexpr std::uint64_t kFirstCommandSector = kVolumeCommandOffset / kSectorBytes;  // 80
constexpr std::uint64_t kLastCommandSector = kFirstCommandSector + 256 * 8 - 1;      // 2127

void PutLittle(std::uint8_t* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<DeviceFault> ScenarioFaults(const Scenario& scenario) {
  std::vector<DeviceFault> faults;
  for (const ScenarioEvent& e : scenario.events)
    if (e.kind == ScenarioEventKind::Fault) faults.push_back({testsupport::SamplesFor(e.start), e.fault, e.faultBytes, e.duration});
  std::stable_sort(faults.begin(), faults.end(), [](const DeviceFault& a, const DeviceFault& b) { return a.at < b.at; });
  return faults;
}

EmulatedDevice::EmulatedDevice(int number, const std::vector<testsupport::Samples>* lines,
                               const std::vector<EventSpan>* spans, bool realtime,
                               const std::vector<DeviceFault>* faults)
    : number_(number), lines_(lines), spans_(spans), realtime_(realtime), faults_(faults) {
  std::fill(std::begin(volumes_), std::end(volumes_), static_cast<std::uint8_t>(kUnityVolume));
  std::fill(std::begin(lastSample_), std::end(lastSample_), static_cast<std::uint8_t>(128));
}

std::size_t EmulatedDevice::Read(OpenFile* file, std::uint64_t offset, std::size_t size, std::uint8_t* out,
                                 double now, ReadFault* fault) {
  ReadFault ignored;
  if (fault == nullptr) fault = &ignored;
  *fault = ReadFault{};
  if (gone_) {
    fault->error = ENODEV;
    return 0;
  }
  if (offset == kDataPageOffset && faults_ != nullptr && nextFault_ < faults_->size() &&
      lineSamples() >= (*faults_)[nextFault_].at) {
    const DeviceFault& due = (*faults_)[nextFault_++];
    switch (due.kind) {
      case FaultKind::ShortRead: size = std::min(size, due.bytes); break;
      case FaultKind::Stall: fault->stallSeconds = due.seconds; break;
      case FaultKind::ReadError: fault->error = EIO; return 0;
      case FaultKind::Gone:
        gone_ = true;
        fault->error = ENODEV;
        return 0;
    }
  }
  if (offset >= kDeviceBytes) return 0;
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kDeviceBytes - offset));
  std::memset(out, 0, size);
  const int previousCommand = file->lastCommandChannel;
  file->lastCommandChannel = -1;
  if (size == 0) return 0;

  if (offset == kDataPageOffset) {
    // Whole records only; the rest of a short read stays zero.
    const std::size_t records = static_cast<std::size_t>(std::min<std::uint64_t>(size, kDataPageBytes) / kRecordBytes);
    ServePage(out, records, now);
    return size;
  }
  const bool oneSector = offset % kSectorBytes == 0 && size <= kSectorBytes;
  const std::uint64_t sector = offset / kSectorBytes;
  if (offset == kStatusPageOffset) {
    ++statusReads_;
    std::uint8_t page[kSectorBytes];
    FillStatus(page);
    std::memcpy(out, page, std::min<std::size_t>(size, kSectorBytes));
    if (previousCommand == 5 && oneSector) {  // the host's channel 6 command, volume 5
      ApplyVolume(6, 5);
      file->lastCommandChannel = 6;
    }
    return size;
  }
  if (oneSector && sector >= kFirstCommandSector && sector <= kLastCommandSector) {
    const std::uint64_t command = sector - kFirstCommandSector;  // volume * 8 + channel
    const int channel = static_cast<int>(command % 8);
    ApplyVolume(channel, static_cast<int>(command / 8));
    file->lastCommandChannel = channel;
  }
  return size;
}

void EmulatedDevice::ApplyVolume(int channel, int volume) {
  volumes_[channel] = static_cast<std::uint8_t>(volume);
  ++commands_;
  commandLog_.emplace_back(static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(volume));
  if (commandLog_.size() > static_cast<std::size_t>(kLoggedCommands)) commandLog_.pop_front();
}

void EmulatedDevice::ServePage(std::uint8_t* out, std::size_t records, double now) {
  ++pagesServed_;
  std::uint64_t take = records;
  if (realtime_) {
    // The device converts from the first DataPage read on; a page carries
    // only the blocks that have been converted and not yet delivered.
    if (!clockStarted_) {
      clockStarted_ = true;
      clockStart_ = now;
    }
    const double elapsed = std::max(0.0, now - clockStart_);
    const auto blocksDue = static_cast<std::uint64_t>(std::floor(elapsed * 16000.0 / kBlockSamples));
    const std::uint64_t due = blocksDue * kLineChannels;
    take = std::min<std::uint64_t>(take, due > recordsServed_ ? due - recordsServed_ : 0);
  }
  for (std::uint64_t r = 0; r < kPageRecords && r < records; ++r) {
    std::uint8_t* record = out + r * kRecordBytes;
    if (r < take) {
      WriteRecord(record, recordsServed_++);
    } else {
      record[0] = kPadChannel;
      record[1] = 0;
      std::memset(record + 2, 128, kBlockSamples);
    }
  }
}

std::uint64_t EmulatedDevice::ScenarioSample(std::uint64_t n) const {
  const std::uint64_t length = lines_->empty() ? 0 : (*lines_)[0].size();
  return length > 0 && n < length * repeats_ ? n % length : n;
}

void EmulatedDevice::WriteRecord(std::uint8_t* record, std::uint64_t index) {
  const int channel = static_cast<int>(index % kLineChannels);
  const std::uint64_t first = index / kLineChannels * kBlockSamples;
  const testsupport::Samples& line = (*lines_)[static_cast<std::size_t>(channel)];
  const int volume = volumes_[channel];
  bool live = false;
  for (int i = 0; i < kBlockSamples; ++i) {
    const std::uint64_t n = ScenarioSample(first + static_cast<std::uint64_t>(i));
    const int x = n < line.size() ? line[static_cast<std::size_t>(n)] : 128;  // silence after the scenario
    const int y = std::clamp(128 + (x - 128) * volume / kUnityVolume, 0, 255);
    record[2 + i] = static_cast<std::uint8_t>(y);
    live = live || y != 128;
  }
  // The converter opens its gate for a block that carries any signal.
  record[0] = static_cast<std::uint8_t>(channel);
  record[1] = live ? 255 : 0;
  lastGate_[channel] = record[1];
  lastSample_[channel] = record[2 + kBlockSamples - 1];
}

void EmulatedDevice::FillStatus(std::uint8_t* page) const {
  std::memset(page, 0, kSectorBytes);
  std::memcpy(page + status::kMagic, kStatusMagic, 8);
  PutLittle(page + status::kVersion, kStatusVersion, 2);
  page[status::kDevice] = static_cast<std::uint8_t>(number_);
  const std::uint64_t line = lineSamples();
  const std::uint64_t length = lines_->empty() ? 0 : (*lines_)[0].size();
  page[status::kFlags] = static_cast<std::uint8_t>((realtime_ ? 1 : 0) | (line >= length * repeats_ ? 2 : 0));
  std::memcpy(page + status::kVolumes, volumes_, kLineChannels);
  PutLittle(page + status::kPagesServed, pagesServed_, 8);
  PutLittle(page + status::kLineTime, line, 8);
  PutLittle(page + status::kScenarioLength, length, 8);
  PutLittle(page + status::kCommands, commands_, 8);
  PutLittle(page + status::kStatusReads, statusReads_, 8);
  for (int c = 0; c < kLineChannels; ++c) {
    std::uint8_t* state = page + status::kChannels + 8 * c;
    const std::uint64_t blocks = recordsServed_ / kLineChannels + (recordsServed_ % kLineChannels > static_cast<std::uint64_t>(c) ? 1 : 0);
    // The events sounding in the channel's last delivered sample.
    if (blocks > 0) {
      const std::uint64_t at = ScenarioSample(blocks * kBlockSamples - 1);
      for (const EventSpan& s : *spans_)
        if (s.channel == c && at >= s.begin && at < s.end) state[status::kLineEvents] |= LineEventBit(s.kind);
    }
    state[status::kLineGate] = lastGate_[c];
    state[status::kLineSample] = lastSample_[c];
    PutLittle(state + status::kLineBlocks, blocks, 4);
  }
  std::uint8_t* log = page + status::kCommandLog;
  std::memset(log, 0xFF, 2 * kLoggedCommands);
  for (std::size_t i = 0; i < commandLog_.size(); ++i) {
    log[2 * i] = commandLog_[i].first;
    log[2 * i + 1] = commandLog_[i].second;
  }
}

}  // namespace pavrino::emulator
