// pavrino-poll-timing: the poll's cost per sample on each kind of audio, in
// nanoseconds and in cycles of a clock measured while it runs. It needs the
// static library and the test signals only, so the same program builds for
// Linux and, with MinGW-w64, for Windows, where Wine runs it on the 32-bit
// and the 64-bit build of the library (bench/wine-timing.sh).
//
//   pavrino-poll-timing [--baseline|--avx2] [--parts] [ROUNDS]     (default 400)
//
// Every round walks one page of each kind (eight lines, the device's own
// record order, each kind on a device index of its own) and times a chain of
// dependent additions, one cycle each, which gives the core's clock in that
// round. The rounds alternate the kinds, so a load that comes and goes
// touches them alike; the figures are each kind's median over the rounds and
// the range of the middle 80 %. With --parts it then walks the pages once
// more in the poll's parts (the DTMF page cut, the tone page form with the
// DTMF passes beside it, the DTMF finish, the ring and the FSK feeds of every
// record), each timed by the time-stamp counter, and prints each part's
// median per page: which part a build or a path makes slower.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FskSignal.h"
#include "Pages.h"
#include "PollParts.h"
#include "Signal.h"
#include "VectorPath.h"
#include "pavrino/PavrinoPoll.h"

namespace {

namespace ts = pavrino::testsupport;

constexpr int kLines = 8;
constexpr double kSeconds = 2.0;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A chain of kChainAdds additions, each waiting for the one before: one cycle
// apiece on every x86 core. Returns the clock in GHz, or 0 where the chain
// cannot be written.
constexpr int kChainAdds = 64 * 1024;
double MeasuredGhz() {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  std::uint32_t x = 0;
  const double t0 = Now();
  for (int i = 0; i < kChainAdds; i += 16)
    __asm__ volatile(
        "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
        "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
        "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
        "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
        : "+r"(x));
  const double t1 = Now();
  return t1 > t0 ? kChainAdds / (t1 - t0) * 1e-9 : 0.0;
#else
  return 0.0;
#endif
}

struct Kind {
  const char* name;
  ts::Signal (*line)(int channel);
};

ts::Signal Fit(ts::Signal s) {
  s.resize(ts::SamplesFor(kSeconds));
  return s;
}

const Kind kKinds[] = {
    {"silence", [](int) { return Fit(ts::Silence(0)); }},
    {"noise", [](int c) { return ts::Noise(12.0, ts::SamplesFor(kSeconds), 1000u + static_cast<std::uint32_t>(c)); }},
    {"dtmf",
     [](int c) {
       ts::Signal s;
       while (s.size() < ts::SamplesFor(kSeconds))
         ts::Append(s, ts::DtmfDigits(std::string("0123456789*#ABCD").substr(static_cast<std::size_t>(c), 8), 0.06,
                                      0.06, 40.0));
       return Fit(s);
     }},
    {"callerid",
     [](int c) {
       ts::Signal s;
       const auto message = ts::MultipleDataMessage("12251030", "555010" + std::to_string(c), "ALICE SMITH");
       while (s.size() < ts::SamplesFor(kSeconds)) {
         ts::Append(s, ts::FskBurst(message));
         ts::Append(s, ts::Noise(0.5, 200, 7u));
         ts::Append(s, ts::Silence(3800));
       }
       return Fit(s);
     }},
    {"line",
     [](int c) {
       ts::Signal s = ts::FskBurst(ts::SingleDataMessage("12251030", "555010" + std::to_string(c)));
       ts::Append(s, ts::Silence(4000));
       while (s.size() < ts::SamplesFor(kSeconds))
         ts::Append(s, ts::DtmfDigits(std::string("0123456789*#ABCD").substr(static_cast<std::size_t>(c), 8), 0.06,
                                      0.06, 40.0));
       s = Fit(s);
       ts::MixInto(s, ts::Noise(2.0, s.size(), 2000u + static_cast<std::uint32_t>(c)), 0);
       return s;
     }},
};
constexpr int kKindCount = sizeof kKinds / sizeof kKinds[0];

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}


}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  const bool baseline = argc > arg && std::strcmp(argv[arg], "--baseline") == 0;
  const bool avx2 = argc > arg && std::strcmp(argv[arg], "--avx2") == 0;
  if (baseline || avx2) ++arg;
  const bool parts = argc > arg && std::strcmp(argv[arg], "--parts") == 0;
  if (parts) ++arg;
  long rounds = 400;
  if (argc > arg) {
    char* end = nullptr;
    rounds = std::strtol(argv[arg], &end, 10);
    if (*end != '\0' || rounds < 10 || rounds > 10000000 || argc > arg + 1) {
      std::fprintf(stderr, "usage: %s [--baseline|--avx2] [--parts] [ROUNDS]  (ROUNDS a whole number, at least 10)\n",
                   argv[0]);
      return 2;
    }
  }
  pavrino::ForceBaselinePath(baseline);
  if (avx2) pavrino::LimitVectorLevel(pavrino::VectorLevel::kAvx2);

  std::vector<std::vector<ts::Page>> pages(kKindCount);
  for (int k = 0; k < kKindCount; ++k) {
    std::vector<ts::Samples> lines;
    for (int c = 0; c < kLines; ++c) lines.push_back(ts::Quantize(kKinds[k].line(c)));
    pages[static_cast<std::size_t>(k)] = ts::InterleavePages(lines);
    pages[static_cast<std::size_t>(k)].pop_back();  // full pages only
  }
  std::vector<char> report(PAVRINO_REPORT_BYTES);
  PavrinoResetDetectors();
  std::vector<std::vector<double>> ns(kKindCount), cycles(kKindCount);
  std::vector<double> ghz;
  constexpr double kSamples = ts::kPageRecords * ts::kBlockSamples;
  for (long r = 0; r < rounds; ++r) {
    const double clock = MeasuredGhz();
    ghz.push_back(clock);
    for (int k = 0; k < kKindCount; ++k) {
      const auto& kindPages = pages[static_cast<std::size_t>(k)];
      const ts::Page& page = kindPages[static_cast<std::size_t>(r) % kindPages.size()];
      const double t0 = Now();
      PavrinoWalkPage(k, page.data(), ts::kPageRecords, report.data());
      const double perSample = (Now() - t0) * 1e9 / kSamples;
      ns[static_cast<std::size_t>(k)].push_back(perSample);
      cycles[static_cast<std::size_t>(k)].push_back(perSample * clock);
    }
  }
  std::printf("%ld rounds, %s path, %d-bit build; clock measured by a chain of additions: %.2f GHz (%.2f to %.2f)\n",
              rounds,
              pavrino::UseAvx512() ? "AVX-512"
              : pavrino::UseAvx2() ? "AVX2"
              : baseline           ? "baseline"
                                   : "baseline (no AVX2)",
              static_cast<int>(8 * sizeof(void*)), Quantile(ghz, 0.5), Quantile(ghz, 0.1), Quantile(ghz, 0.9));
  for (int k = 0; k < kKindCount; ++k) {
    const auto& n = ns[static_cast<std::size_t>(k)];
    const auto& c = cycles[static_cast<std::size_t>(k)];
    std::printf("  %-9s %6.2f ns per poll sample (%.2f to %.2f), %6.2f cycles (%.2f to %.2f)\n", kKinds[k].name,
                Quantile(n, 0.5), Quantile(n, 0.1), Quantile(n, 0.9), Quantile(c, 0.5), Quantile(c, 0.1),
                Quantile(c, 0.9));
  }
  if (parts) {
#if defined(PAVRINO_HAVE_TSC)
    PavrinoResetDetectors();
    std::printf("time-stamp counter ticks per page (median): %s\n", pavrino::bench::kPollPartNames);
    for (int k = 0; k < kKindCount; ++k) {
      const auto& kindPages = pages[static_cast<std::size_t>(k)];
      std::vector<std::vector<double>> ticks(pavrino::bench::kPollParts);
      for (long r = 0; r < rounds; ++r) {
        double t[pavrino::bench::kPollParts];
        pavrino::bench::TimePollParts(k, kindPages[static_cast<std::size_t>(r) % kindPages.size()].data(), t);
        for (int part = 0; part < pavrino::bench::kPollParts; ++part)
          ticks[static_cast<std::size_t>(part)].push_back(t[part]);
      }
      std::printf("  %-9s", kKinds[k].name);
      for (const auto& v : ticks) std::printf(" %7.0f", Quantile(v, 0.5));
      std::printf("\n");
    }
#else
    std::printf("--parts: no time-stamp counter on this processor\n");
#endif
  }
  return 0;
}
