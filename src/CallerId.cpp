// The caller-ID message decoder.
#include "CallerId.h"

#include <cstdio>
#include <cstring>

namespace pavrino {
namespace {

constexpr std::uint8_t kSingleDataType = 4;
constexpr std::uint8_t kMultipleDataType = 128;
constexpr std::int32_t kShortestLength = 5;

// Bytes a message can hold: byte j needs 10 * j + 9 bits of a full store, so
// at most 194 arrive; the buffer covers every 8-bit index.
constexpr std::int32_t kMessageBytes = 256;

char ParameterTag(std::uint8_t type) {
  switch (type) {
    case 1: return 'T';
    case 3: return 'L';
    case 6:
    case 7:
    case 8: return 'N';
    default: return 'R';  // 2, 4 and every unknown type
  }
}

// Appends "|<tag>" and message bytes first..end-1 at the end of the text.
// "T" and "R" data keep their low 7 bits only; a byte that is or becomes 0
// ends the text there, and the next field starts at that point.
void CallerIdAppendField(std::uint8_t* text, const std::uint8_t* message, char tag, std::int32_t first,
                         std::int32_t end) {
  std::int32_t at = 0;
  while (at < kCallerIdTextBytes - 1 && text[at] != 0) ++at;
  const std::uint8_t mask = (tag == 'T' || tag == 'R') ? 0x7F : 0xFF;
  // The lengths checked by the caller keep every text within 196 bytes; the
  // bound only guarantees the text area is never left.
  auto put = [&](std::uint8_t c) {
    if (at < kCallerIdTextBytes - 1) text[at++] = c;
  };
  put('|');
  put(static_cast<std::uint8_t>(tag));
  for (std::int32_t j = first; j < end; ++j) put(message[j] & mask);
  text[at] = 0;
}

}  // namespace

void CallerIdDecode(const std::uint8_t* bitStore, std::int32_t bitCount, std::uint8_t* text) {
  text[0] = 0;
  if (bitCount > kBitStoreBits) bitCount = kBitStoreBits;

  // Asynchronous framing: start bit 0, eight data bits LSB first, stop bit 1.
  // A 1 where a start bit is due and a 0 where a stop bit is due are skipped.
  std::uint8_t message[kMessageBytes];
  std::int32_t frame = 0;       // framed bits accepted
  std::uint8_t accumulator = 0;
  std::int32_t length = 0;      // byte 1, once received
  std::int32_t last = -1;       // index of the last byte received
  for (std::int32_t k = 0; k < bitCount; ++k) {
    const std::uint8_t bit = BitStoreGet(bitStore, k);
    const std::int32_t due = frame % 10;
    if ((due == 0 && bit == 1) || (due == 9 && bit == 0)) continue;
    if (due >= 1 && due <= 8) accumulator = static_cast<std::uint8_t>((accumulator >> 1) | (bit << 7));
    if (due == 8) {
      const std::int32_t j = frame / 10;
      message[j] = accumulator;
      last = j;
      if (j == 1) length = accumulator;
      if (length > 0 && j == length + 2) break;
      accumulator = 0;
    }
    ++frame;
  }

  if (last < 0 || last < length + 2) return;  // incomplete: no text
  if (length < kShortestLength) {
    std::memcpy(text, "CID1", 5);
    return;
  }
  const std::uint8_t type = message[0];
  if (type != kSingleDataType && type != kMultipleDataType) {
    std::snprintf(reinterpret_cast<char*>(text), kCallerIdTextBytes, "CID2-%d", static_cast<int>(type));
    return;
  }
  std::uint8_t sum = 0;
  for (std::int32_t j = 0; j <= length + 2; ++j) sum = static_cast<std::uint8_t>(sum + message[j]);
  if (sum != 0) {
    std::memcpy(text, "CID3", 5);
    return;
  }

  const std::int32_t checksumIndex = length + 2;
  if (type == kSingleDataType) {
    // Date and time in bytes 2..9, number in 10..L+1; a short message gives
    // the date field only the bytes that arrived (up to the checksum).
    const std::int32_t dateEnd = checksumIndex + 1 < 10 ? checksumIndex + 1 : 10;
    CallerIdAppendField(text, message, 'T', 2, dateEnd);
    CallerIdAppendField(text, message, 'R', 10, checksumIndex);
    return;
  }
  // Parameters: type byte, length byte m, m data bytes. Data running past the
  // checksum byte were never received and are cut after it.
  for (std::int32_t i = 2; i < checksumIndex;) {
    const std::int32_t m = message[i + 1];
    const std::int32_t end = i + 2 + m;
    const std::int32_t received = end < checksumIndex + 1 ? end : checksumIndex + 1;
    CallerIdAppendField(text, message, ParameterTag(message[i]), i + 2, received);
    i = end;
  }
}

}  // namespace pavrino
