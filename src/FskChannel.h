// The FSK detector's per-slot record and bit-store operations, shared by the
// demodulator and the decoder; read-only views for tools and tests.
#ifndef PAVRINO_FSKCHANNEL_H
#define PAVRINO_FSKCHANNEL_H

#include <cstdint>

#include "CallerId.h"

namespace pavrino {

struct FskChannel {
  std::int64_t lastTurnPos;   // position of the latest turning point
  std::int64_t runStartPos;   // turning point at which the current bit level began
  std::int64_t samplePos;     // samples fed so far: position of the next block's first sample
  std::uint8_t level;         // bit level inside a message: 0 space, 1 mark
  std::uint8_t lastValue;     // latest distinct sample value
  std::uint8_t prevValue;     // distinct sample value before lastValue
  std::uint8_t callerIdText[kCallerIdTextBytes];
  std::uint8_t bitStore[kBitStoreBytes];
  std::int32_t bitCount;      // 0..kBitStoreBits
  std::uint8_t inMessage;     // 1 while a message is received
  std::int32_t markRun;       // consecutive mark intervals while hunting
  float carry;                // rounding carry between run lengths, -0.5..0.5
};

// The record of `slot` (0..63), for inspection only.
const FskChannel& FskChannelState(std::int32_t slot);

// Appends `count` (>= 1) bits of `value` (0 or 1) to the slot's bit store,
// cut to the room left.
void FskAppendBits(std::int32_t slot, std::uint8_t value, std::int32_t count);

// Bit `index` (0..bitCount-1) of the slot's bit store.
std::uint8_t FskGetBit(std::int32_t slot, std::int32_t index);

// Decodes the slot's bit store into its caller-ID text.
void CallerIdDecode(std::int32_t slot);

}  // namespace pavrino

#endif  // PAVRINO_FSKCHANNEL_H
