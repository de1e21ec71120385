#include "FskSignal.h"

#include <cmath>

namespace pavrino::testsupport {
namespace {
constexpr double kTwoPi = 6.283185307179586476925286766559;

void AppendParameter(std::vector<std::uint8_t>& body, std::uint8_t type, const std::string& data) {
  if (data.empty()) return;
  body.push_back(type);
  body.push_back(static_cast<std::uint8_t>(data.size()));
  body.insert(body.end(), data.begin(), data.end());
}
}  // namespace

std::vector<std::uint8_t> CallerIdMessage(std::uint8_t type, const std::vector<std::uint8_t>& body) {
  const std::size_t length = body.size() > 255 ? 255 : body.size();
  std::vector<std::uint8_t> m;
  m.reserve(length + 3);
  m.push_back(type);
  m.push_back(static_cast<std::uint8_t>(length));
  for (std::size_t i = 0; i < length; ++i) m.push_back(body[i]);
  std::uint8_t sum = 0;
  for (std::uint8_t b : m) sum = static_cast<std::uint8_t>(sum + b);
  m.push_back(static_cast<std::uint8_t>(0x100 - sum));
  return m;
}

std::vector<std::uint8_t> SingleDataMessage(const std::string& dateTime, const std::string& number) {
  std::vector<std::uint8_t> body(dateTime.begin(), dateTime.end());
  body.insert(body.end(), number.begin(), number.end());
  return CallerIdMessage(4, body);
}

std::vector<std::uint8_t> MultipleDataMessage(const std::string& dateTime, const std::string& number,
                                              const std::string& name) {
  std::vector<std::uint8_t> body;
  AppendParameter(body, 1, dateTime);
  AppendParameter(body, 2, number);
  AppendParameter(body, 7, name);
  return CallerIdMessage(128, body);
}

std::vector<std::uint8_t> FskBits(const std::vector<std::uint8_t>& message, const FskOptions& options) {
  std::vector<std::uint8_t> bits;
  for (int i = 0; i < options.seizureBits; ++i) bits.push_back(static_cast<std::uint8_t>(i % 2));
  bits.insert(bits.end(), static_cast<std::size_t>(options.markBits > 0 ? options.markBits : 0), 1);
  for (std::uint8_t byte : message) {
    bits.push_back(0);
    for (int i = 0; i < 8; ++i) bits.push_back(static_cast<std::uint8_t>((byte >> i) & 1));
    bits.push_back(1);
  }
  bits.insert(bits.end(), static_cast<std::size_t>(options.trailingMarkBits > 0 ? options.trailingMarkBits : 0), 1);
  return bits;
}

Signal FskBurst(const std::vector<std::uint8_t>& message, const FskOptions& options) {
  const std::vector<std::uint8_t> bits = FskBits(message, options);
  Signal s;
  s.reserve(static_cast<std::size_t>(static_cast<double>(bits.size()) * options.samplesPerBit) + 1);
  double phase = 0.0;
  for (std::size_t k = 0; k < bits.size(); ++k) {
    const double step = kTwoPi * (bits[k] ? kMarkHz : kSpaceHz) / kSampleRate;
    const auto end = static_cast<std::size_t>(std::floor(static_cast<double>(k + 1) * options.samplesPerBit + 0.5));
    while (s.size() < end) {
      s.push_back(options.amplitude * std::sin(phase));
      phase = std::fmod(phase + step, kTwoPi);
    }
  }
  if (options.noiseRms > 0.0) MixInto(s, Noise(options.noiseRms, s.size(), options.seed), 0);
  return s;
}

}  // namespace pavrino::testsupport
