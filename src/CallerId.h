// The caller-ID message decoder, the FSK detector's second half: frames the
// bits of a finished message into bytes, checks completeness, length, type
// and checksum, and writes the caller-ID text. The demodulator hands it the
// slot's bit store and text area when a message ends; it works on any bit
// store, so that it can be driven without a demodulator.
#ifndef PAVRINO_CALLERID_H
#define PAVRINO_CALLERID_H

#include <cstdint>

namespace pavrino {

constexpr std::int32_t kBitStoreBits = 1948;                    // capacity of a slot's bit store
constexpr std::int32_t kBitStoreBytes = 244;                    // bits MSB-first within each byte
constexpr std::int32_t kCallerIdTextBytes = 256;                // text area, NUL included
constexpr std::int32_t kCallerIdTextLongest = 195;              // characters the decoder can write

// Bit `index` of a bit store: byte index / 8, bit 7 - index % 8.
inline std::uint8_t BitStoreGet(const std::uint8_t* bitStore, std::int32_t index) {
  return static_cast<std::uint8_t>((bitStore[index / 8] >> (7 - index % 8)) & 1);
}

// Decodes bits 0..bitCount-1 (bitCount 0..1948) of `bitStore` and rewrites
// `text` (kCallerIdTextBytes bytes): empty for an incomplete message, "CID1"
// (length below 5), "CID2-<type>" (type neither 4 nor 128), "CID3" (bad
// checksum), or the message's fields "|<tag><data>...". Never writes past
// the text area.
void CallerIdDecode(const std::uint8_t* bitStore, std::int32_t bitCount, std::uint8_t* text);

}  // namespace pavrino

#endif  // PAVRINO_CALLERID_H
