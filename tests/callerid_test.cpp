// The caller-ID decoder over hand-built bit stores: framing, completeness,
// error texts in their order, and the fields of both message types.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "CallerId.h"

namespace {

using Bits = std::vector<std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

Bits Ones(int n) { return Bits(static_cast<std::size_t>(n), 1); }

Bits Pattern(const char* bits) {
  Bits out;
  for (const char* c = bits; *c; ++c) out.push_back(*c == '1');
  return out;
}

// Start bit, eight data bits LSB first, stop bit.
Bits Frame(const Bytes& bytes) {
  Bits out;
  for (std::uint8_t b : bytes) {
    out.push_back(0);
    for (int i = 0; i < 8; ++i) out.push_back((b >> i) & 1);
    out.push_back(1);
  }
  return out;
}

Bits operator+(Bits a, const Bits& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Type, length and body, followed by the byte that makes the 8-bit sum 0.
Bytes WithChecksum(Bytes message) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : message) sum = static_cast<std::uint8_t>(sum + b);
  message.push_back(static_cast<std::uint8_t>(0x100 - sum));
  return message;
}

Bytes Concat(Bytes a, const std::string& s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}

std::string Decode(const Bits& bits) {
  std::uint8_t store[pavrino::kBitStoreBytes] = {};
  const std::int32_t count = static_cast<std::int32_t>(bits.size());
  for (std::int32_t i = 0; i < count; ++i)
    if (bits[static_cast<std::size_t>(i)]) store[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  std::uint8_t text[pavrino::kCallerIdTextBytes];
  std::memset(text, 'x', sizeof text);
  pavrino::CallerIdDecode(store, count, text);
  return std::string(reinterpret_cast<const char*>(text));
}

const Bytes kSingleExample = {0x04, 0x0F, 0x30, 0x33, 0x31, 0x35, 0x31, 0x32, 0x33, 0x30,
                              0x35, 0x35, 0x35, 0x30, 0x31, 0x30, 0x30, 0xFE};
const Bytes kMultipleExample = {0x80, 0x18, 0x01, 0x08, 0x30, 0x33, 0x31, 0x35, 0x31, 0x32, 0x33, 0x30, 0x02, 0x07,
                                0x35, 0x35, 0x35, 0x30, 0x31, 0x30, 0x30, 0x07, 0x03, 0x41, 0x42, 0x43, 0x97};

Bytes Without(Bytes b, std::size_t tail) {
  b.resize(b.size() - tail);
  return b;
}

Bytes BadChecksum(Bytes b) {
  b.back() = static_cast<std::uint8_t>(b.back() + 1);
  return b;
}

// A single-data message whose length byte is 191: 194 bytes, 1940 bits.
Bytes LongestSingle() {
  Bytes m = Concat({0x04, 191}, "03151230");
  m.insert(m.end(), 183, '5');
  return WithChecksum(m);
}

struct Case {
  const char* name;
  Bits bits;
  std::string text;
};

TEST(CallerIdDecoder, BitStreamsGiveTexts) {
  const std::string kName20 = "ABCDEFGHIJKLMNOPQRST";
  const Case cases[] = {
      {"single-data example", Ones(40) + Frame(kSingleExample), "|T03151230|R5550100"},
      {"multiple-data example", Ones(40) + Frame(kMultipleExample), "|T03151230|R5550100|NABC"},
      {"no bits", {}, ""},
      {"marks only", Ones(300), ""},
      {"start bit and seven data bits", Pattern("0" "0010000"), ""},
      {"checksum byte missing", Frame(Without(kSingleExample, 1)), ""},
      {"checksum byte without its stop bit", Without(Frame(kSingleExample), 1), "|T03151230|R5550100"},
      {"marks between characters, zeros where stop bits are due",
       Frame({0x04}) + Ones(7) + Frame({0x0F, 0x30}) + Pattern("0" "11001100" "00" "1") +
           Frame(Bytes(kSingleExample.begin() + 4, kSingleExample.end())),
       "|T03151230|R5550100"},
      {"bits after the checksum are not read", Frame(kSingleExample) + Frame({0x00, 0x12}) + Pattern("0101"),
       "|T03151230|R5550100"},
      {"length 0 with one byte", Frame({0x04}), ""},
      {"length 0 with two bytes", Frame({0x04, 0x00}), ""},
      {"length 0 with three bytes", Frame({0x04, 0x00, 0x00}), "CID1"},
      {"length 0 reads on to the end", Frame({0x80, 0x00, 0x07, 0x01, 0x41, 0x42}), "CID1"},
      {"length 4, type 130, bad checksum", Frame({0x82, 0x04, 0x01, 0x02, 0x03, 0x04, 0x55}), "CID1"},
      {"length 4 incomplete", Frame({0x82, 0x04, 0x01, 0x02, 0x03, 0x04}), ""},
      {"type 130, bad checksum", Frame({0x82, 0x05, 0x31, 0x32, 0x33, 0x34, 0x35, 0x00}), "CID2-130"},
      {"type 0", Frame(WithChecksum({0x00, 0x05, 0x31, 0x32, 0x33, 0x34, 0x35})), "CID2-0"},
      {"type 255", Frame(WithChecksum({0xFF, 0x05, 0x31, 0x32, 0x33, 0x34, 0x35})), "CID2-255"},
      {"bad checksum", Frame(BadChecksum(kSingleExample)), "CID3"},
      {"single-data, length 5: date only up to the checksum",
       Frame(WithChecksum(Concat({0x04, 0x05}, "03151"))), "|T03151}|R"},
      {"single-data, length 6", Frame(WithChecksum(Concat({0x04, 0x06}, "031512"))), "|T031512J|R"},
      {"single-data, length 7 ends its date with the checksum",
       Frame(WithChecksum(Concat({0x04, 0x07}, "0315123"))), "|T0315123\x16|R"},
      {"single-data, length 8", Frame(WithChecksum(Concat({0x04, 0x08}, "03151230"))), "|T03151230|R"},
      {"0x80 in the date ends the text, the number follows",
       Frame(WithChecksum({0x04, 0x09, 0x30, 0x33, 0x80, 0x35, 0x31, 0x32, 0x33, 0x30, 0x35})), "|T03|R5"},
      {"top bits of date and number dropped",
       Frame(WithChecksum({0x04, 0x09, 0xB0, 0x33, 0x31, 0x35, 0x31, 0x32, 0x33, 0x30, 0xB5})), "|T03151230|R5"},
      {"L and N bytes of 128 and above unchanged",
       Frame(WithChecksum({0x80, 0x08, 0x03, 0x02, 0xC1, 0xFF, 0x07, 0x02, 0x80, 0xE9})),
       "|L\xC1\xFF|N\x80\xE9"},
      {"zero-length parameter", Frame(WithChecksum({0x80, 0x07, 0x02, 0x00, 0x07, 0x03, 0x41, 0x42, 0x43})),
       "|R|NABC"},
      {"tags of every parameter type",
       Frame(WithChecksum({0x80, 26,   0x00, 0x01, 0x30, 0x03, 0x01, 0x41, 0x04, 0x01, 0x34, 0x05, 0x01, 0x35,
                           0x06, 0x01, 0x42, 0x08, 0x01, 0x43, 0x09, 0x01, 0x39, 0xFF, 0x01, 0x3F, 0x01, 0x00})),
       "|R0|LA|R4|R5|NB|NC|R9|R?|T"},
      {"fields after the first 32 characters go at the end",
       Frame(WithChecksum(Concat(Concat(Concat(Concat(Concat({0x80, 48, 0x01, 0x08}, "03151230"), {0x02, 0x0A}),
                                                      "5550100123"),
                                               {0x07, 0x14}),
                                        kName20 + "\x03\x02" "XY"))),
       "|T03151230|R5550100123|N" + kName20 + "|LXY"},
      {"parameter data cut after the checksum byte",
       Frame({0x80, 0x06, 0x02, 0x01, 0x31, 0x07, 0x05, 0x41, 0xF9}), "|R1|NA\xF9"},
      {"parameter data ending on the checksum byte",
       Frame({0x80, 0x06, 0x02, 0x01, 0x31, 0x07, 0x02, 0x41, 0xFC}), "|R1|NA\xFC"},
      {"parameter of length 255", Frame({0x80, 0x06, 0x01, 0xFF, 0x30, 0x31, 0x32, 0x33, 0xB4}), "|T01234"},
      {"length 191 completes: the longest text", Frame(LongestSingle()),
       "|T03151230|R" + std::string(183, '5')},
      {"length 192 never completes", Frame(Concat({0x04, 192}, std::string(192, '5'))), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.bits), c.text) << c.name;
}

TEST(CallerIdDecoder, LongestTextHas195Characters) {
  EXPECT_EQ(Decode(Frame(LongestSingle())).size(), 195u);
}

// Whatever the bits, the text stays inside its area and within 195 characters.
TEST(CallerIdDecoder, AnyBitsStayInTheTextArea) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    Bits bits;
    const std::uint8_t type = round % 2 ? 0x80 : 0x04;
    Bytes bytes = {type, static_cast<std::uint8_t>(rng() % 256)};
    for (int i = 0; i < 192; ++i) bytes.push_back(static_cast<std::uint8_t>(rng() % 256));
    bits = round % 3 ? Frame(bytes) : Bits();
    while (bits.size() < static_cast<std::size_t>(pavrino::kBitStoreBits)) bits.push_back(rng() & 1);
    bits.resize(static_cast<std::size_t>(pavrino::kBitStoreBits));
    EXPECT_LE(Decode(bits).size(), 195u);
  }
}

}  // namespace
