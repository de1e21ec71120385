// Fuzz target: the emulator's sector map over arbitrary read sequences.
//
// Input: one byte of set-up (bit 0 realtime mode, bits 1-4 which faults the
// scenario holds: a short read, a read error, a stall, a device that
// disappears), then reads of 8 bytes each: the offset (4 bytes, little-endian,
// modulo the device's size and a sector more), the size (2 bytes, modulo
// 16385 + 512) and the clock's step in ms (2 bytes). The lines are a fixed
// pattern of two pages per channel; the faults come due at 0, 0.1, 0.2 and
// 0.3 s of line time.
//
// Checks, from the device file's description: a read delivers at most its
// size and nothing past the device's end; an error comes only from a fault on
// a DataPage read, or from a device that is gone, and then for every read;
// the records of DataPage reads are channel 0..7 in turn (record k is channel
// k mod 8) or padding (channel 255, gate 0, samples 128), the gate is 255
// exactly when a sample differs from 128; a StatusPage read starts with the
// magic and version 1 and counts the DataPages served; a VolumeCommand sets
// its channel's volume.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EmulatedDevice.h"
#include "Scenario.h"

namespace {

namespace emu = pavrino::emulator;
namespace ts = pavrino::testsupport;

[[noreturn]] void Fail(const char* what, std::uint64_t offset, std::size_t size) {
  std::fprintf(stderr, "sector map invariant broken: %s (read of %zu bytes at %llu)\n", what, size,
               static_cast<unsigned long long>(offset));
  std::abort();
}

std::uint64_t Little(const std::uint8_t* at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | at[i];
  return v;
}

const std::vector<ts::Samples>& Lines() {
  static const std::vector<ts::Samples> lines = [] {
    std::vector<ts::Samples> out(8, ts::Samples(62 * 64, 128));
    for (int c = 0; c < 8; ++c)
      for (std::size_t n = 62 * 8; n < out[c].size(); ++n) out[c][n] = static_cast<std::uint8_t>((n * 7 + c * 13) % 256);
    return out;
  }();
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool realtime = (data[0] & 1) != 0;
  std::vector<emu::DeviceFault> faults;
  if (data[0] & 2) faults.push_back({0, emu::FaultKind::ShortRead, static_cast<std::size_t>(data[0]) * 37, 0.0});
  if (data[0] & 4) faults.push_back({1600, emu::FaultKind::ReadError, 0, 0.0});
  if (data[0] & 8) faults.push_back({3200, emu::FaultKind::Stall, 0, 0.01});
  if (data[0] & 16) faults.push_back({4800, emu::FaultKind::Gone, 0, 0.0});
  const std::vector<emu::EventSpan> spans;
  emu::EmulatedDevice device(0, &Lines(), &spans, realtime, &faults);
  emu::OpenFile file;
  std::vector<std::uint8_t> out(emu::kDataPageBytes + emu::kSectorBytes);
  std::uint64_t records = 0, pages = 0;
  double now = 0;
  bool gone = false;
  for (std::size_t at = 1; at + 8 <= size; at += 8) {
    const std::uint64_t offset = Little(data + at, 4) % (emu::kDeviceBytes + 512);
    const std::size_t length = static_cast<std::size_t>(Little(data + at + 4, 2) % (emu::kDataPageBytes + emu::kSectorBytes + 1));
    now += static_cast<double>(Little(data + at + 6, 2)) / 1000.0;
    emu::ReadFault fault;
    std::memset(out.data(), 0xA5, out.size());
    const std::size_t got = device.Read(&file, offset, length, out.data(), now, &fault);
    if (got > length) Fail("more than asked for", offset, length);
    if (got > 0 && offset + got > emu::kDeviceBytes) Fail("bytes past the device's end", offset, length);
    if (gone && fault.error == 0) Fail("a read of a device that is gone succeeded", offset, length);
    if (fault.error != 0) {
      if (got != 0) Fail("an error that delivered bytes", offset, length);
      if (!gone && offset != emu::kDataPageOffset) Fail("an error outside a DataPage read", offset, length);
      gone = gone || device.gone();
      continue;
    }
    if (offset == emu::kDataPageOffset && got > 0) {
      ++pages;
      for (std::size_t r = 0; r + PAVRINO_RECORD_BYTES <= got && r < emu::kDataPageBytes; r += PAVRINO_RECORD_BYTES) {
        const std::uint8_t* record = out.data() + r;
        bool signal = false;
        for (int i = 2; i < PAVRINO_RECORD_BYTES; ++i) signal = signal || record[i] != 128;
        if (record[0] == 0xFF) {
          if (record[1] != 0 || signal) Fail("padding that is not silent", offset, length);
          continue;
        }
        if (record[0] != records % 8) Fail("a record out of channel order", offset, length);
        if (record[1] != (signal ? 255 : 0)) Fail("a gate byte that does not follow the samples", offset, length);
        ++records;
      }
    } else if (offset == emu::kStatusPageOffset && got > 0) {
      const std::size_t seen = got < 512 ? got : 512;
      std::uint8_t page[512] = {};
      std::memcpy(page, out.data(), seen);
      if (seen >= 10 && (std::memcmp(page, emu::kStatusMagic, 8) != 0 || Little(page + 8, 2) != emu::kStatusVersion))
        Fail("a StatusPage without its magic and version", offset, length);
      if (seen >= 32 && Little(page + emu::status::kPagesServed, 8) != pages)
        Fail("a StatusPage that miscounts the DataPages", offset, length);
    } else if (offset % 512 == 0 && length > 0 && length <= 512 && offset >= emu::kVolumeCommandOffset &&
               offset < emu::kVolumeCommandOffset + 2048 * 512) {
      const std::uint64_t command = (offset - emu::kVolumeCommandOffset) / 512;  // volume * 8 + channel
      if (device.volumes()[command % 8] != command / 8) Fail("a VolumeCommand that did not set its volume", offset, length);
    }
  }
  return 0;
}
