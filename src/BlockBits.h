// One bit per sample of a block: the masks the ring and FSK detectors find
// their events in.
#ifndef PAVRINO_BLOCKBITS_H
#define PAVRINO_BLOCKBITS_H

#include <cstdint>

namespace pavrino {

// Index of the lowest and of the highest set bit of `bits` (not 0).
inline std::int32_t LowestBit(std::uint64_t bits) {
#if defined(__GNUC__)
  return __builtin_ctzll(bits);
#else
  std::int32_t i = 0;
  while ((bits >> i & 1u) == 0) ++i;
  return i;
#endif
}

inline std::int32_t HighestBit(std::uint64_t bits) {
#if defined(__GNUC__)
  return 63 - __builtin_clzll(bits);
#else
  std::int32_t i = 63;
  while ((bits >> i & 1u) == 0) --i;
  return i;
#endif
}

// Number of set bits (without the POPCNT instruction, which SSE2 lacks).
inline std::int32_t BitCount(std::uint64_t bits) {
  bits = bits - ((bits >> 1) & 0x5555555555555555ull);
  bits = (bits & 0x3333333333333333ull) + ((bits >> 2) & 0x3333333333333333ull);
  bits = (bits + (bits >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<std::int32_t>((bits * 0x0101010101010101ull) >> 56);
}

}  // namespace pavrino

#endif  // PAVRINO_BLOCKBITS_H
