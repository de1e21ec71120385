// Fuzz target: the caller-ID decoder over arbitrary bit stores.
//
// Input: two bytes of bit count (little-endian, taken modulo 1949, so 0..1948
// bits), then the bit store's bytes (bits the input leaves out are 0). The store and the
// text area are heap blocks of exactly their documented sizes, so the address
// sanitizer catches any access past them.
//
// Checks: the text is NUL-terminated within its 256 bytes and at most 195
// characters long; it is empty, "CID1", "CID2-<type 0..255>", "CID3", or
// starts with a field "|" + tag; bits past the bit count are never read (the
// text is the same whatever they hold).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CallerId.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::uint8_t* text) {
  std::fprintf(stderr, "decoder invariant broken: %s\ntext: \"%.256s\"\n", what, reinterpret_cast<const char*>(text));
  std::abort();
}

bool WellFormed(const std::string& t) {
  if (t.empty() || t == "CID1" || t == "CID3") return true;
  if (t.rfind("CID2-", 0) == 0) {
    const std::string n = t.substr(5);
    if (n.empty() || n.size() > 3 || (n.size() > 1 && n[0] == '0')) return false;
    for (char c : n)
      if (c < '0' || c > '9') return false;
    return std::atoi(n.c_str()) <= 255;
  }
  return t.size() >= 2 && t[0] == '|' && std::strchr("TRLN", t[1]) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::int32_t bitCount = (data[0] | data[1] << 8) % (pavrino::kBitStoreBits + 1);
  std::uint8_t* store = static_cast<std::uint8_t*>(std::malloc(pavrino::kBitStoreBytes));
  std::uint8_t* text = static_cast<std::uint8_t*>(std::malloc(pavrino::kCallerIdTextBytes));
  std::uint8_t* again = static_cast<std::uint8_t*>(std::malloc(pavrino::kCallerIdTextBytes));
  const std::size_t given = size - 2 < static_cast<std::size_t>(pavrino::kBitStoreBytes) ? size - 2 : pavrino::kBitStoreBytes;

  // First with every bit past the count 0, then 1; the text area starts
  // filled with leftovers of an earlier message, as it does in a slot.
  for (int pass = 0; pass < 2; ++pass) {
    std::uint8_t* out = pass == 0 ? text : again;
    std::memset(store, 0, pavrino::kBitStoreBytes);  // bits the input leaves out are 0
    std::memcpy(store, data + 2, given);
    for (std::int32_t i = bitCount; i < pavrino::kBitStoreBytes * 8; ++i) {
      const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (i % 8));
      store[i / 8] = static_cast<std::uint8_t>(pass == 0 ? store[i / 8] & ~mask : store[i / 8] | mask);
    }
    std::memset(out, pass == 0 ? 'A' : 'B', pavrino::kCallerIdTextBytes);
    pavrino::CallerIdDecode(store, bitCount, out);
  }

  const void* nul = std::memchr(text, 0, pavrino::kCallerIdTextBytes);
  if (nul == nullptr) Fail("text not terminated within its 256 bytes", text);
  const std::string t(reinterpret_cast<const char*>(text));
  if (t.size() > static_cast<std::size_t>(pavrino::kCallerIdTextLongest)) Fail("text longer than 195", text);
  if (!WellFormed(t)) Fail("text neither empty, an error text nor fields", text);
  if (std::strcmp(reinterpret_cast<const char*>(text), reinterpret_cast<const char*>(again)) != 0)
    Fail("bits past the bit count changed the text", text);

  std::free(store);
  std::free(text);
  std::free(again);
  return 0;
}
