// The FSK detector's per-slot record and bit-store operations, shared by the
// demodulator and the decoder; a read-only view for tests and benchmarks.
#ifndef PAVRINO_FSKCHANNEL_H
#define PAVRINO_FSKCHANNEL_H

#include <cstdint>

#include "CallerId.h"

namespace pavrino {

// One record per ChannelSlot, all zero at load. Positions count the slot's
// samples since load (the detector is never reset as a whole); FskReset
// clears only inMessage and markRun.
struct FskChannel {
  std::int64_t lastTurnPos;   // position of the latest turning point
  std::int64_t runStartPos;   // turning point at which the current bit level began
  std::int64_t samplePos;     // samples fed so far: position of the next block's first sample
  std::uint8_t level;         // bit level inside a message: 0 space, 1 mark
  std::uint8_t lastValue;     // latest distinct sample value
  std::uint8_t prevValue;     // distinct sample value before lastValue
  // The caller-ID text area, NUL-terminated (at most 195 characters): the
  // decoder writes it when a message ends, FskFeed returns it, and the poll
  // empties it by writing 0 to its first byte.
  std::uint8_t callerIdText[kCallerIdTextBytes];
  // The bit store, room for kBitStoreBits: bit i in byte i / 8 at bit
  // 7 - i % 8, the earliest bit the most significant; bits past bitCount are
  // left over from earlier messages and never read.
  std::uint8_t bitStore[kBitStoreBytes];
  std::int32_t bitCount;      // bits in the store, 0..kBitStoreBits; set to 0 at a message's start
  std::uint8_t inMessage;     // 1 while a message is received, else 0 (hunting)
  std::int32_t markRun;       // consecutive mark intervals while hunting; 100 arm a message start
  float carry;                // rounding carry from one run length to the next, -0.5..0.5; 0 at a message start
};

// The record of `slot` (0..63), for inspection only.
const FskChannel& FskChannelState(std::int32_t slot);

// Appends `count` (>= 1) bits of `value` (0 or 1) to the slot's bit store,
// cut to the room left.
void FskAppendBits(std::int32_t slot, std::uint8_t value, std::int32_t count);

// Bit `index` (0..bitCount-1) of the slot's bit store.
std::uint8_t FskGetBit(std::int32_t slot, std::int32_t index);

}  // namespace pavrino

#endif  // PAVRINO_FSKCHANNEL_H
