#include "Audio.h"

#include <samplerate.h>
#include <spandsp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "Signal.h"

namespace pavrino::bench {
namespace {

namespace ts = testsupport;

constexpr double kSeconds = 4.0;

// Converts between 16000 and 8000 samples/s (line signal in sample steps).
ts::Signal Resample(const ts::Signal& in, double ratio) {
  std::vector<float> src(in.begin(), in.end());
  std::vector<float> dst(static_cast<std::size_t>(static_cast<double>(in.size()) * ratio) + 64);
  SRC_DATA data{};
  data.data_in = src.data();
  data.input_frames = static_cast<long>(src.size());
  data.data_out = dst.data();
  data.output_frames = static_cast<long>(dst.size());
  data.src_ratio = ratio;
  if (src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1) != 0) {
    std::fprintf(stderr, "bench: resampling failed\n");
    std::exit(1);
  }
  return ts::Signal(dst.begin(), dst.begin() + data.output_frames_gen);
}

// A CLASS multiple-data caller-ID message (date, number, name) as spandsp's
// transmitter sends it at 8000 samples/s, in 16 kHz sample steps.
ts::Signal CallerIdBurst(int channel) {
  adsi_tx_state_t* tx = adsi_tx_init(nullptr, ADSI_STANDARD_CLASS);
  std::uint8_t msg[256];
  int len = adsi_add_field(tx, msg, -1, CLASS_MDMF_CALLERID, nullptr, 0);
  const std::string number = "555010" + std::to_string(channel);
  len = adsi_add_field(tx, msg, len, MCLASS_DATETIME, reinterpret_cast<const std::uint8_t*>("12251030"), 8);
  len = adsi_add_field(tx, msg, len, MCLASS_CALLER_NUMBER, reinterpret_cast<const std::uint8_t*>(number.data()),
                       static_cast<int>(number.size()));
  len = adsi_add_field(tx, msg, len, MCLASS_CALLER_NAME, reinterpret_cast<const std::uint8_t*>("ALICE SMITH"), 11);
  adsi_tx_put_message(tx, msg, len);
  ts::Signal narrow;
  std::int16_t amp[160];
  for (int n; (n = adsi_tx(tx, amp, 160)) > 0;)
    for (int i = 0; i < n; ++i) narrow.push_back(amp[i] / 256.0);
  adsi_tx_free(tx);
  return Resample(narrow, 2.0);
}

ts::Signal SignalOf(Kind kind, int channel) {
  const std::size_t n = ts::SamplesFor(kSeconds);
  const std::string digits = std::string("0123456789*#ABCD").substr(channel, 8);
  switch (kind) {
    case Kind::kSilence:
      return ts::Silence(n);
    case Kind::kNoise:
      return ts::Noise(12.0, n, 1000u + static_cast<std::uint32_t>(channel));
    case Kind::kRing: {  // 20 Hz square wave, full swing
      ts::Signal s(n);
      for (std::size_t i = 0; i < n; ++i) s[i] = (i / 400) % 2 ? -127.0 : 127.0;
      return s;
    }
    case Kind::kTone:
      return ts::Sine(450.0, 40.0, n, 0.3 * channel);
    case Kind::kDtmf: {
      ts::Signal s;
      while (s.size() < n) ts::Append(s, ts::DtmfDigits(digits, 0.06, 0.06, 40.0));
      s.resize(n);
      return s;
    }
    case Kind::kCallerId: {
      ts::Signal s;
      // Each burst is followed by a moment of faint line noise, which ends the
      // message (and keeps its final mark bits), then silence until the next.
      while (s.size() < n)
        ts::Append(s, CallerIdBurst(channel)), ts::Append(s, ts::Noise(0.5, 200, 7u)), ts::Append(s, ts::Silence(3800));
      s.resize(n);
      return s;
    }
    case Kind::kLine: {
      ts::Signal s = CallerIdBurst(channel);
      ts::Append(s, ts::Silence(4000));
      while (s.size() < n) ts::Append(s, ts::DtmfDigits(digits, 0.06, 0.06, 40.0));
      s.resize(n);
      ts::MixInto(s, ts::Noise(2.0, n, 2000u + static_cast<std::uint32_t>(channel)), 0);
      return s;
    }
  }
  return {};
}

}  // namespace

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kSilence: return "silence";
    case Kind::kNoise: return "noise";
    case Kind::kRing: return "ring";
    case Kind::kTone: return "tone";
    case Kind::kDtmf: return "dtmf";
    case Kind::kCallerId: return "callerid";
    case Kind::kLine: return "line";
  }
  return "?";
}

const Audio& AudioOf(Kind kind, int channel) {
  static std::map<std::pair<int, int>, Audio> cache;
  const auto key = std::make_pair(static_cast<int>(kind), channel);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  const ts::Signal wide = SignalOf(kind, channel);
  Audio a;
  a.device = ts::Quantize(wide);
  for (double v : Resample(wide, 0.5)) {
    const double x = std::nearbyint(v * 256.0);
    a.narrow.push_back(static_cast<std::int16_t>(x < -32768.0 ? -32768.0 : x > 32767.0 ? 32767.0 : x));
  }
  return cache.emplace(key, std::move(a)).first->second;
}

}  // namespace pavrino::bench
