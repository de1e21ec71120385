// pavrino-report-checksum: walks a long, seeded stream of DataPages through
// the poll and prints one hash over every EventReport and result, with the
// count of each kind of event. Two builds whose hashes match gave the same
// reports, byte for byte, on the same stream: the check that a faster
// detector still computes what the previous one did.
//
//   pavrino-report-checksum [--baseline|--avx2] [PAGES [SEED]]     (defaults 6000 and 1)
//
// --baseline forces the detectors' baseline (SSE2) path where the processor
// would take a wider one, --avx2 caps them at AVX2 where it has AVX-512;
// every path must give the same hash.
//
// The stream mixes everything the detectors react to: silence, noise of
// several levels, random bytes, DTMF digits, 450 Hz and other tones, ringing
// at 20 and 25 Hz, caller-ID bursts (some with corrupted bytes), each segment
// with or without noise over it, at random lengths. Pages come in several
// record orders (interleaved, random channels with invalid records, one
// channel owning long runs, a subset of channels), with live or random gate
// bytes, on all eight device indices, with the resets of a device open now
// and then.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "FskChannel.h"
#include "FskSignal.h"
#include "LineSignal.h"
#include "Pages.h"
#include "Signal.h"
#include "VectorPath.h"
#include "pavrino/PavrinoPoll.h"

namespace {

namespace ts = pavrino::testsupport;

constexpr int kSlots = 64;
constexpr std::size_t kReportBytes = PAVRINO_REPORT_BYTES;

// mt19937 and our own range mapping: the same numbers on every platform
// (the standard distributions are not specified bit for bit).
struct Random {
  std::mt19937 engine;
  explicit Random(std::uint32_t seed) : engine(seed) {}
  std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(engine() % n); }
  double Uniform(double low, double high) { return low + (high - low) * (engine() / 4294967296.0); }
};

struct Hash {
  std::uint64_t value = 1469598103934665603ull;  // FNV-1a, 64 bits
  void Byte(std::uint8_t b) {
    value ^= b;
    value *= 1099511628211ull;
  }
  void Word(std::uint32_t w) {
    for (int i = 0; i < 4; ++i) Byte(static_cast<std::uint8_t>(w >> (8 * i)));
  }
};

std::string RandomDigits(Random& rnd, int count, const char* alphabet) {
  std::string s;
  const std::size_t n = std::string(alphabet).size();
  for (int i = 0; i < count; ++i) s += alphabet[rnd.Below(static_cast<std::uint32_t>(n))];
  return s;
}

// One random segment of line signal.
ts::Samples Segment(Random& rnd) {
  ts::Signal signal;
  const std::uint32_t kind = rnd.Below(10);
  switch (kind) {
    case 0:
      signal = ts::Silence(ts::SamplesFor(rnd.Uniform(0.01, 0.5)));
      break;
    case 1:
      signal = ts::Noise(rnd.Uniform(0.5, 40.0), ts::SamplesFor(rnd.Uniform(0.05, 0.6)), rnd.engine());
      break;
    case 2: {  // random bytes, full range
      ts::Samples bytes(ts::SamplesFor(rnd.Uniform(0.01, 0.2)));
      for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rnd.Below(256));
      return bytes;
    }
    case 3:
      signal = ts::DtmfDigits(RandomDigits(rnd, 1 + static_cast<int>(rnd.Below(6)), "0123456789*#ABCD"),
                              rnd.Uniform(0.02, 0.15), rnd.Uniform(0.01, 0.1), rnd.Uniform(5.0, 60.0));
      break;
    case 4:
      signal = ts::ToneCadence(rnd.Below(4) == 0 ? rnd.Uniform(300.0, 600.0) : 450.0, rnd.Uniform(5.0, 100.0),
                               {rnd.Uniform(0.05, 0.6), rnd.Uniform(0.02, 0.5)}, 1 + static_cast<int>(rnd.Below(3)));
      break;
    case 5:
      signal = ts::RingCadence(rnd.Below(2) ? 20.0 : 25.0, rnd.Uniform(20.0, 250.0),
                               {rnd.Uniform(0.1, 1.0), rnd.Uniform(0.05, 0.4)}, 1 + static_cast<int>(rnd.Below(2)));
      break;
    case 6:
    case 7: {  // caller ID, then noise or a change that ends the message
      std::vector<std::uint8_t> message =
          rnd.Below(2) ? ts::SingleDataMessage(RandomDigits(rnd, 8, "0123456789"),
                                               RandomDigits(rnd, 1 + static_cast<int>(rnd.Below(15)), "0123456789"))
                       : ts::MultipleDataMessage(RandomDigits(rnd, 8, "0123456789"),
                                                 RandomDigits(rnd, static_cast<int>(rnd.Below(12)), "0123456789PO"),
                                                 RandomDigits(rnd, static_cast<int>(rnd.Below(20)), "ABCXYZ abc"));
      if (rnd.Below(4) == 0) message[rnd.Below(static_cast<std::uint32_t>(message.size()))] ^= 0x10;
      ts::FskOptions options;
      options.amplitude = rnd.Uniform(10.0, 100.0);
      options.noiseRms = rnd.Below(2) ? rnd.Uniform(0.0, 6.0) : 0.0;
      options.seed = rnd.engine();
      options.seizureBits = static_cast<int>(rnd.Below(300));
      options.markBits = 80 + static_cast<int>(rnd.Below(120));
      signal = ts::FskBurst(message, options);
      ts::Append(signal, ts::Noise(rnd.Uniform(0.5, 3.0), ts::SamplesFor(rnd.Uniform(0.01, 0.1)), rnd.engine()));
      break;
    }
    case 8:
      signal = ts::Sine(rnd.Uniform(100.0, 7900.0), rnd.Uniform(1.0, 127.0), ts::SamplesFor(rnd.Uniform(0.02, 0.4)),
                        rnd.Uniform(0.0, 6.28));
      break;
    default:
      signal = ts::DualTone(rnd.Uniform(600.0, 1000.0), rnd.Uniform(1150.0, 1700.0), rnd.Uniform(5.0, 60.0),
                            rnd.Uniform(5.0, 60.0), ts::SamplesFor(rnd.Uniform(0.01, 0.2)));
      break;
  }
  if (kind != 1 && rnd.Below(3) == 0) {
    ts::Signal noise = ts::Noise(rnd.Uniform(0.3, 12.0), signal.size(), rnd.engine());
    ts::MixInto(signal, noise, 0);
  }
  if (rnd.Below(8) == 0) signal.push_back(rnd.Uniform(-128.0, 127.0));  // off the block grid
  return ts::Quantize(signal);
}

// Each slot's line audio, extended by random segments as the pages take it.
struct Line {
  ts::Samples samples;
  std::size_t at = 0;
};

const std::uint8_t* NextBlock(Line& line, Random& rnd) {
  while (line.samples.size() - line.at < ts::kBlockSamples) {
    line.samples.erase(line.samples.begin(), line.samples.begin() + static_cast<std::ptrdiff_t>(line.at));
    line.at = 0;
    const ts::Samples more = Segment(rnd);
    line.samples.insert(line.samples.end(), more.begin(), more.end());
  }
  const std::uint8_t* block = line.samples.data() + line.at;
  line.at += ts::kBlockSamples;
  return block;
}

const char* PathName(bool forcedBaseline) {
  if (forcedBaseline) return " (baseline path)";
  switch (pavrino::ActiveVectorLevel()) {
    case pavrino::VectorLevel::kAvx512: return " (AVX-512 path)";
    case pavrino::VectorLevel::kAvx2: return " (AVX2 path)";
    default: return " (baseline path, no AVX2)";
  }
}

}  // namespace

int main(int argc, char** argv) {
  long pages = 6000;
  unsigned long seed = 1;
  int arg = 1;
  const bool baseline = argc > arg && std::string(argv[arg]) == "--baseline";
  const bool avx2 = argc > arg && std::string(argv[arg]) == "--avx2";
  if (baseline || avx2) ++arg;
  // Whole decimal numbers only: "1e3" or "x" would otherwise stand for another stream.
  bool wellFormed = true;
  auto whole = [&wellFormed](const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || v > 0xFFFFFFFFul) wellFormed = false;
    return v;
  };
  if (argc > arg) pages = static_cast<long>(whole(argv[arg]));
  if (argc > arg + 1) seed = whole(argv[arg + 1]);
  if (argc > arg + 2 || !wellFormed || pages <= 0) {
    std::fprintf(stderr, "usage: %s [--baseline|--avx2] [PAGES [SEED]]  (PAGES a positive number, SEED 0 to 4294967295)\n",
                 argv[0]);
    return 2;
  }
  pavrino::LimitVectorLevel(baseline ? pavrino::VectorLevel::kSse2
                                     : (avx2 ? pavrino::VectorLevel::kAvx2 : pavrino::VectorLevel::kAvx512));

  Random rnd(static_cast<std::uint32_t>(seed));
  std::vector<Line> lines(kSlots);
  std::vector<char> report(kReportBytes);
  Hash hash;
  long events[5] = {};
  PavrinoResetDetectors();
  int device = 0;
  for (long p = 0; p < pages; ++p) {
    if (rnd.Below(40) == 0) device = static_cast<int>(rnd.Below(8));
    if (rnd.Below(300) == 0) PavrinoResetDetectors();

    ts::Page page = ts::EmptyPage();
    const std::uint32_t order = rnd.Below(8);
    const bool randomGates = rnd.Below(6) == 0;
    const std::uint32_t subset = 1 + rnd.Below(8);
    std::uint8_t owner = static_cast<std::uint8_t>(rnd.Below(8));
    for (int r = 0; r < ts::kPageRecords; ++r) {
      std::uint8_t channel;
      if (order <= 3) {
        channel = static_cast<std::uint8_t>(r % 8);  // the device's own interleaving
      } else if (order == 4) {
        const std::uint32_t c = rnd.Below(10);  // random channels, some records invalid
        channel = static_cast<std::uint8_t>(c < 8 ? c : (c == 8 ? 8 : 255));
      } else if (order == 5) {
        if (rnd.Below(50) == 0) owner = static_cast<std::uint8_t>(rnd.Below(8));  // long runs of one channel
        channel = owner;
      } else if (order == 6) {
        channel = static_cast<std::uint8_t>(r % subset);
      } else {
        channel = static_cast<std::uint8_t>(rnd.Below(8));
      }
      const std::uint8_t gate = randomGates ? static_cast<std::uint8_t>(rnd.Below(256)) : ts::kLiveGate;
      if (channel < 8) {
        const std::uint8_t* block = NextBlock(lines[static_cast<std::size_t>(device * 8 + channel)], rnd);
        ts::WriteRecord(page, r, channel, gate, block);
      } else {
        ts::Samples junk(ts::kBlockSamples, static_cast<std::uint8_t>(rnd.Below(256)));
        ts::WriteRecord(page, r, channel, gate, junk.data());
      }
    }
    const int records = rnd.Below(100) == 0 ? static_cast<int>(rnd.Below(257)) : ts::kPageRecords;
    const std::int32_t valid = PavrinoWalkPage(device, page.data(), records, report.data());
    hash.Word(static_cast<std::uint32_t>(valid));
    for (const char* c = report.data(); *c != 0; ++c) {
      hash.Byte(static_cast<std::uint8_t>(*c));
      if (*c == '.' && c[1] != 0 && c[2] >= '1' && c[2] <= '4') ++events[c[2] - '0'];
    }
    hash.Byte(0);
  }
  // The FSK records' positions and bit stores as they end.
  for (int s = 0; s < kSlots; ++s) {
    const pavrino::FskChannel& f = pavrino::FskChannelState(s);
    hash.Word(static_cast<std::uint32_t>(f.lastTurnPos));
    hash.Word(static_cast<std::uint32_t>(f.runStartPos));
    hash.Word(static_cast<std::uint32_t>(f.bitCount));
    hash.Word(static_cast<std::uint32_t>(f.markRun));
  }
  std::printf("pages %ld seed %lu%s: caller ID %ld, DTMF %ld, ring %ld, tone %ld entries; hash %016llx\n", pages, seed,
              PathName(baseline),
              events[1], events[2], events[3], events[4], static_cast<unsigned long long>(hash.value));
  return 0;
}
