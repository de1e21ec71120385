// Line audio shared by the benchmarks: each kind of signal at the device's
// 16000 samples/s as unsigned 8-bit samples, and the same audio at 8000
// samples/s as 16-bit samples for spandsp's receivers.
#ifndef PAVRINO_BENCH_AUDIO_H
#define PAVRINO_BENCH_AUDIO_H

#include <cstdint>
#include <string>
#include <vector>

namespace pavrino::bench {

enum class Kind { kSilence, kNoise, kRing, kTone, kDtmf, kCallerId, kLine };

struct Audio {
  std::vector<std::uint8_t> device;  // 16000 samples/s, 128 = zero level
  std::vector<std::int16_t> narrow;  // 8000 samples/s, the same line signal
};

constexpr int kLineChannels = 8;
constexpr double kDeviceRate = 16000.0;

const char* KindName(Kind kind);

// About `seconds` of audio of one kind for line channel `channel` (0..7):
// channels differ in digits, phase and noise. kLine is a caller ID followed by
// dialled digits over low noise, the mix a monitored line carries.
const Audio& AudioOf(Kind kind, int channel);

}  // namespace pavrino::bench

#endif  // PAVRINO_BENCH_AUDIO_H
