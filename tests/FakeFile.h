// A recording stand-in for the platform file layer, linked in its place so
// that the device layer's reads can be inspected and made to fail. It models
// one device image shared by all handles, a read position per handle and
// failures injected by call number.
#ifndef PAVRINO_TESTS_FAKE_FILE_H
#define PAVRINO_TESTS_FAKE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/File.h"

namespace pavrino::fake {

enum class Op { Open, Seek, Read, Close };

struct Call {
  Op op;
  FileHandle handle;      // for Open: the handle returned (kInvalidFileHandle on failure)
  std::uint32_t value;    // Seek: offset asked for; Read: byte count asked for
  std::uint32_t position; // Read: where the read started
  std::string path;       // Open only
};

constexpr FileHandle kFirstHandle = 40;  // handles count up from here, one per successful open
constexpr std::uint32_t kImageBytes = 2u << 20;  // beyond the last volume command

// Forgets calls, failures and image contents; the image becomes all zero.
void Reset();
const std::vector<Call>& Calls();
std::vector<Call> CallsOf(Op op);

// Failure injection; calls are numbered from 0 per kind since Reset.
void FailOpenOf(const std::string& path);  // every open of this path fails
void FailSeek(int index);
void FailRead(int index);
void ShortRead(int index, std::uint32_t bytes);  // delivers only `bytes`, still reports success
void FailClose(int index);

// Device image contents, read by FileRead at the handle's position.
void Write(std::uint32_t offset, const std::vector<std::uint8_t>& bytes);

}  // namespace pavrino::fake

#endif  // PAVRINO_TESTS_FAKE_FILE_H
