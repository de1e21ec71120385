// FSK caller-ID detector: finds the turning points of each slot's waveform,
// classifies their spacing as mark-like, space-like or invalid, turns the
// runs between tone changes into bits and, when a message ends, hands the
// bits to the decoder.
#include "Fsk.h"

#include <cstdint>

#include "CallerId.h"
#include "Channels.h"
#include "FskChannel.h"

namespace pavrino {
namespace {

constexpr std::int32_t kMessageStartMarks = 100;  // mark intervals that arm a message start

// Timing parameters; set by FskReset only. Every threshold is formed from
// them when it is used.
std::uint8_t spaceHalfPeriod;
std::uint8_t markHalfPeriod;
std::uint8_t tolerance;
float samplesPerBit;

FskChannel channels[kSlotCount];

bool IsTurningPoint(const FskChannel& r, std::uint8_t s) {
  return (s < r.lastValue && r.lastValue >= r.prevValue) || (s > r.lastValue && r.lastValue <= r.prevValue);
}

// Closes the run of the current level that lasted `duration` samples and
// stores its bits; half of the rounding error carries over to the next run.
void CloseRun(std::int32_t slot, FskChannel& r, std::int64_t duration) {
  const float bits = static_cast<float>(static_cast<double>(duration) / static_cast<double>(samplesPerBit));
  const double rounded = static_cast<double>(bits) - static_cast<double>(r.carry) + 0.5;
  // Truncation toward zero, at least 1; a run too long for 32 bits (weeks of
  // one tone) saturates instead of overflowing.
  std::int32_t n = 1;
  if (rounded >= 2147483647.0) {
    n = INT32_MAX;
  } else if (rounded >= 1.0) {
    n = static_cast<std::int32_t>(rounded);
  }
  r.carry = static_cast<float>((static_cast<double>(n) - static_cast<double>(bits)) * 0.5);
  FskAppendBits(slot, r.level, n);
}

}  // namespace

const FskChannel& FskChannelState(std::int32_t slot) { return channels[slot]; }

void FskAppendBits(std::int32_t slot, std::uint8_t value, std::int32_t count) {
  FskChannel& r = channels[slot];
  const std::int32_t room = kBitStoreBits - r.bitCount;
  if (count > room) count = room;
  for (std::int32_t i = r.bitCount; i < r.bitCount + count; ++i) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (i % 8));
    r.bitStore[i / 8] = static_cast<std::uint8_t>(r.bitStore[i / 8] & ~mask);
    if (value == 1) r.bitStore[i / 8] = static_cast<std::uint8_t>(r.bitStore[i / 8] | mask);
  }
  r.bitCount += count;
}

std::uint8_t FskGetBit(std::int32_t slot, std::int32_t index) { return BitStoreGet(channels[slot].bitStore, index); }

void CallerIdDecode(std::int32_t slot) {
  FskChannel& r = channels[slot];
  CallerIdDecodeStore(r.bitStore, r.bitCount, r.callerIdText);
}

void FskReset() {
  spaceHalfPeriod = 3;
  tolerance = 1;
  markHalfPeriod = 6;
  samplesPerBit = 13.0f;
  // Only the hunt is restarted: positions, the carry and the texts go on.
  for (FskChannel& r : channels) {
    r.markRun = 0;
    r.inMessage = 0;
  }
}

std::uint8_t* FskFeed(std::int32_t slot, const std::uint8_t* block) {
  FskChannel& r = channels[slot];
  if (r.samplePos == 0) {
    r.lastValue = block[0];
    r.prevValue = block[0];
  }
  for (std::int32_t i = 0; i < kBlockSamples; ++i) {
    const std::uint8_t s = block[i];
    if (IsTurningPoint(r, s)) {
      const std::int64_t p = r.samplePos + i;
      const std::int64_t d = p - r.lastTurnPos;
      const std::int32_t lowestValid = spaceHalfPeriod - 2 * tolerance;
      const std::int32_t highestValid = markHalfPeriod + 2 * tolerance;
      if (d < lowestValid || d > highestValid) {
        if (r.inMessage == 1) CallerIdDecode(slot);
        r.inMessage = 0;
        r.markRun = 0;
      } else {
        if (r.inMessage == 0) {
          const std::int32_t markLow = markHalfPeriod - 2 * tolerance;
          const std::int32_t markHigh = markHalfPeriod + 2 * tolerance;
          if (d > markLow && d < markHigh) {
            if (r.markRun < INT32_MAX) ++r.markRun;  // saturates after weeks of mark
          } else if (r.markRun >= kMessageStartMarks) {
            r.inMessage = 1;
            r.bitCount = 0;
            r.runStartPos = r.lastTurnPos;
            r.level = 0;
          } else {
            r.markRun = 0;
          }
        }
        if (r.inMessage == 1) {
          const std::int32_t toMark = spaceHalfPeriod + tolerance;
          const std::int32_t toSpace = markHalfPeriod - tolerance;
          if ((r.level == 0 && d > toMark) || (r.level == 1 && d < toSpace)) {
            CloseRun(slot, r, r.lastTurnPos - r.runStartPos);
            r.level = static_cast<std::uint8_t>(1 - r.level);
            r.runStartPos = r.lastTurnPos;
          }
        }
      }
      r.lastTurnPos = p;
    }
    if (s != r.lastValue) {
      r.prevValue = r.lastValue;
      r.lastValue = s;
    }
  }
  r.samplePos += kBlockSamples;
  return r.callerIdText;
}

}  // namespace pavrino
