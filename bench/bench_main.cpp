// pavrino-bench: CPU cost of each detector and of the whole poll, side by side
// with spandsp's DTMF receiver and CLASS caller-ID receiver on the same audio.
//
// Every benchmark reports two counters:
//   ns_per_sample     CPU nanoseconds per line sample at its own sample rate
//   line_s_per_cpu_s  seconds of line audio handled per CPU-second
// and the run ends with the ratios per line-second of audio.
#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Audio.h"
#include "Dtmf.h"
#include "Fsk.h"
#include "FskSignal.h"
#include "Hz.h"
#include "Pages.h"
#include "PollParts.h"
#include "Ring.h"
#include "pavrino/PavrinoPoll.h"

namespace {

using pavrino::bench::AudioOf;
using pavrino::bench::Kind;
using pavrino::bench::KindName;
using pavrino::bench::kDeviceRate;
using pavrino::bench::kLineChannels;
namespace ts = pavrino::testsupport;

constexpr int kBlock = 62;
constexpr int kBlocksPerChannelPage = ts::kPageRecords / kLineChannels;      // 32
constexpr int kNarrowPerChannelPage = kBlocksPerChannelPage * kBlock / 2;    // 992 samples at 8000/s

void SetCounters(benchmark::State& state, double samplesPerIteration, double lineSecondsPerIteration) {
  using benchmark::Counter;
  state.counters["ns_per_sample"] =
      Counter(samplesPerIteration * 1e-9, Counter::kIsIterationInvariantRate | Counter::kInvert);
  state.counters["line_s_per_cpu_s"] = Counter(lineSecondsPerIteration, Counter::kIsIterationInvariantRate);
}

// One detector's per-block operation over 4 s of one kind of audio on slot 0.
void Detector(benchmark::State& state, Kind kind, const std::function<int(const std::uint8_t*)>& feed) {
  const std::vector<std::uint8_t>& audio = AudioOf(kind, 0).device;
  const std::size_t blocks = audio.size() / kBlock;
  PavrinoResetDetectors();
  for (auto _ : state) {
    for (std::size_t b = 0; b < blocks; ++b) benchmark::DoNotOptimize(feed(audio.data() + kBlock * b));
  }
  const double samples = static_cast<double>(blocks * kBlock);
  SetCounters(state, samples, samples / kDeviceRate);
}

// FSK inside messages: back-to-back bursts of one long message (a short mark
// preamble, no seizure), so that nearly every block is fed while a message
// is being received; `in_message` is the share of blocks that were.
// `reference` runs the detector's reference form, sample by sample, instead.
void FskInMessageBench(benchmark::State& state, bool reference) {
  static const std::vector<std::uint8_t> audio = [] {
    std::vector<std::uint8_t> body(240);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>('A' + i * 7 % 26);
    ts::FskOptions options;
    options.seizureBits = 0;
    options.markBits = 60;
    const ts::Signal burst = ts::FskBurst(ts::CallerIdMessage(128, body), options);
    ts::Signal s;
    while (s.size() < 4 * 16000) ts::Append(s, burst);
    return ts::Quantize(s);
  }();
  const std::size_t blocks = audio.size() / kBlock;
  PavrinoResetDetectors();
  std::size_t fed = 0, inMessage = 0;
  for (auto _ : state) {
    for (std::size_t b = 0; b < blocks; ++b) {
      inMessage += pavrino::FskInMessage(0) ? 1 : 0;
      const std::uint8_t* block = audio.data() + kBlock * b;
      benchmark::DoNotOptimize(reference ? pavrino::FskFeedReference(0, block) : pavrino::FskFeed(0, block));
    }
    fed += blocks;
  }
  const double samples = static_cast<double>(blocks * kBlock);
  SetCounters(state, samples, samples / kDeviceRate);
  state.counters["in_message"] = fed ? static_cast<double>(inMessage) / static_cast<double>(fed) : 0.0;
}

// Orders in which the device may deliver a page's records; every page holds
// 32 blocks of each of the eight channels, the same line time.
enum class Order { kRoundRobin, kSorted, kRandom };

// Full pages of the eight channels' audio in `order`, every record with the
// gate byte `gate`.
std::vector<ts::Page> PagesOf(Kind kind, Order order, std::uint8_t gate) {
  std::vector<ts::Samples> channels;
  for (int c = 0; c < kLineChannels; ++c) channels.push_back(AudioOf(kind, c).device);
  std::vector<ts::Page> pages = ts::InterleavePages(channels, gate);
  pages.pop_back();  // only full pages
  if (order == Order::kRoundRobin) return pages;
  std::mt19937 engine(20261225);
  std::vector<std::size_t> next(kLineChannels, 0);  // next block of each channel
  for (std::size_t p = 0; p < pages.size(); ++p) {
    std::vector<std::uint8_t> sequence;  // the channel byte of each record
    for (int c = 0; c < kLineChannels; ++c) sequence.insert(sequence.end(), kBlocksPerChannelPage, static_cast<std::uint8_t>(c));
    if (order == Order::kRandom) std::shuffle(sequence.begin(), sequence.end(), engine);
    for (int r = 0; r < ts::kPageRecords; ++r) {
      const std::uint8_t c = sequence[static_cast<std::size_t>(r)];
      ts::WriteRecord(pages[p], r, c, gate, channels[c].data() + kBlock * next[c]++);
    }
  }
  return pages;
}

// The poll's walk over full pages of eight channels.
void Poll(benchmark::State& state, Kind kind, Order order, std::uint8_t gate) {
  const std::vector<ts::Page> pages = PagesOf(kind, order, gate);
  static char report[PAVRINO_REPORT_BYTES];
  PavrinoResetDetectors();
  std::size_t next = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(PavrinoWalkPage(0, pages[next].data(), ts::kPageRecords, report));
    events += report[0] != 0;
    if (++next == pages.size()) next = 0;
  }
  const double samples = ts::kPageRecords * kBlock;
  SetCounters(state, samples, samples / kDeviceRate);
  state.counters["pages_with_events"] = benchmark::Counter(static_cast<double>(events));
}

struct SpandspLine {
  dtmf_rx_state_t* dtmf = nullptr;
  adsi_rx_state_t* adsi = nullptr;
};

void CountDigits(void* user, const char*, int len) { *static_cast<std::size_t*>(user) += static_cast<std::size_t>(len); }
void CountMessages(void* user, const std::uint8_t*, int len) {
  if (len > 0) ++*static_cast<std::size_t*>(user);
}

// spandsp's receivers at 8000 samples/s over the same eight channels, one
// page's worth of line time (32 blocks per channel) per iteration.
void Spandsp(benchmark::State& state, Kind kind, bool dtmf, bool adsi) {
  std::size_t digits = 0, messages = 0;
  SpandspLine lines[kLineChannels];
  for (SpandspLine& l : lines) {
    if (dtmf) l.dtmf = dtmf_rx_init(nullptr, CountDigits, &digits);
    if (adsi) l.adsi = adsi_rx_init(nullptr, ADSI_STANDARD_CLASS, CountMessages, &messages);
  }
  const std::size_t length = AudioOf(kind, 0).narrow.size() / kNarrowPerChannelPage * kNarrowPerChannelPage;
  std::size_t at = 0;
  for (auto _ : state) {
    for (int c = 0; c < kLineChannels; ++c) {
      // spandsp takes non-const buffers in some versions; it only reads them.
      std::int16_t* amp = const_cast<std::int16_t*>(AudioOf(kind, c).narrow.data()) + at;
      if (dtmf) dtmf_rx(lines[c].dtmf, amp, kNarrowPerChannelPage);
      if (adsi) adsi_rx(lines[c].adsi, amp, kNarrowPerChannelPage);
    }
    at += kNarrowPerChannelPage;
    if (at >= length) at = 0;
  }
  for (SpandspLine& l : lines) {
    if (l.dtmf) dtmf_rx_free(l.dtmf);
    if (l.adsi) adsi_rx_free(l.adsi);
  }
  const double samples = kLineChannels * kNarrowPerChannelPage;
  SetCounters(state, samples, samples / 8000.0);
  state.counters["digits"] = benchmark::Counter(static_cast<double>(digits));
  state.counters["messages"] = benchmark::Counter(static_cast<double>(messages));
}

// Keeps each run's line-seconds per CPU-second for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const auto c = r.counters.find("line_s_per_cpu_s");
      if (c != r.counters.end() && r.run_type == Run::RT_Iteration) speed[r.benchmark_name()] = c->second.value;
    }
  }
  std::map<std::string, double> speed;
};

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// --interleaved: one page of the poll, then the same line time through
// spandsp's dtmf_rx, alternately, each timed by the thread's CPU clock. On a
// busy machine whatever slows one round slows both sides of it alike, so the
// median of the rounds' ratios is steadier than separate runs' figures.
void InterleavedRow(const char* label, Kind kind, Order order, int rounds) {
  static char report[PAVRINO_REPORT_BYTES];
  const std::vector<ts::Page> pages = PagesOf(kind, order, ts::kLiveGate);
  std::size_t digits = 0;
  dtmf_rx_state_t* lines[kLineChannels];
  for (dtmf_rx_state_t*& l : lines) l = dtmf_rx_init(nullptr, CountDigits, &digits);
  const std::size_t length = AudioOf(kind, 0).narrow.size() / kNarrowPerChannelPage * kNarrowPerChannelPage;
  PavrinoResetDetectors();
  std::vector<double> ratios;
  double ours = 0, theirs = 0;
  std::size_t page = 0, at = 0;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = ThreadCpuSeconds();
    benchmark::DoNotOptimize(PavrinoWalkPage(0, pages[page].data(), ts::kPageRecords, report));
    const double t1 = ThreadCpuSeconds();
    for (int c = 0; c < kLineChannels; ++c)
      dtmf_rx(lines[c], const_cast<std::int16_t*>(AudioOf(kind, c).narrow.data()) + at, kNarrowPerChannelPage);
    const double t2 = ThreadCpuSeconds();
    if (++page == pages.size()) page = 0;
    at += kNarrowPerChannelPage;
    if (at >= length) at = 0;
    ours += t1 - t0;
    theirs += t2 - t1;
    if (t1 > t0) ratios.push_back((t2 - t1) / (t1 - t0));
  }
  for (dtmf_rx_state_t* l : lines) dtmf_rx_free(l);
  std::sort(ratios.begin(), ratios.end());
  const double lineSeconds = rounds * ts::kPageRecords / kLineChannels * kBlock / kDeviceRate * kLineChannels;
  std::printf("  %-14s ours %6.2f us, dtmf_rx %6.2f us per line-second; spandsp/ours median %.2f, of the sums %.2f\n",
              label, 1e6 * ours / lineSeconds, 1e6 * theirs / lineSeconds,
              ratios.empty() ? 0.0 : ratios[ratios.size() / 2], ours > 0 ? theirs / ours : 0.0);
}

void Interleaved(int rounds) {
  std::printf("CPU per line-second, spandsp dtmf_rx at 8000/s over our poll at 16000/s, %d alternated rounds:\n",
              rounds);
  for (Kind kind : {Kind::kSilence, Kind::kNoise, Kind::kDtmf, Kind::kCallerId, Kind::kLine})
    InterleavedRow(KindName(kind), kind, Order::kRoundRobin, rounds);
  // The other record orders the device may deliver, on the line mix.
  InterleavedRow("line/sorted", Kind::kLine, Order::kSorted, rounds);
  InterleavedRow("line/random", Kind::kLine, Order::kRandom, rounds);
}

// --detectors: the poll's walk in its parts (PollParts.h), the median of
// each over the pages, and the sum of the medians.
void DetectorRow(const char* label, Kind kind, Order order, int rounds) {
  const std::vector<ts::Page> pages = PagesOf(kind, order, ts::kLiveGate);
  PavrinoResetDetectors();
  std::vector<double> ticks[pavrino::bench::kPollParts];
  std::size_t page = 0;
  for (int r = 0; r < rounds; ++r) {
    double t[pavrino::bench::kPollParts];
    pavrino::bench::TimePollParts(0, pages[page].data(), t);
    for (int k = 0; k < pavrino::bench::kPollParts; ++k) ticks[k].push_back(t[k]);
    if (++page == pages.size()) page = 0;
  }
  std::printf("  %-14s", label);
  double sum = 0;
  for (std::vector<double>& v : ticks) {
    std::sort(v.begin(), v.end());
    std::printf(" %7.0f", v[v.size() / 2]);
    sum += v[v.size() / 2];
  }
  std::printf(" %8.0f\n", sum);
}

void Detectors(int rounds) {
  std::printf("time-stamp counter ticks per page (median of %d pages): %s, sum of the medians\n", rounds,
              pavrino::bench::kPollPartNames);
  for (Kind kind : {Kind::kSilence, Kind::kNoise, Kind::kDtmf, Kind::kCallerId, Kind::kLine})
    DetectorRow(KindName(kind), kind, Order::kRoundRobin, rounds);
  DetectorRow("line/sorted", Kind::kLine, Order::kSorted, rounds);
  DetectorRow("line/random", Kind::kLine, Order::kRandom, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--interleaved") == 0) {
    Interleaved(20000);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--detectors") == 0) {
    Detectors(20000);
    return 0;
  }
  const Kind signals[] = {Kind::kSilence, Kind::kNoise};
  struct DetectorEntry {
    const char* name;
    Kind active;
    std::function<int(const std::uint8_t*)> feed;
  };
  std::int32_t hold = 0;
  const DetectorEntry detectors[] = {
      {"Ring", Kind::kRing, [](const std::uint8_t* b) { return static_cast<int>(pavrino::RingFeed(0, b)); }},
      {"Hz", Kind::kTone, [](const std::uint8_t* b) { return static_cast<int>(pavrino::HzFeed(0, b)); }},
      {"Dtmf", Kind::kDtmf,
       [&hold](const std::uint8_t* b) { return static_cast<int>(pavrino::DtmfFeed(0, 255, b, &hold)); }},
      {"Fsk", Kind::kCallerId, [](const std::uint8_t* b) { return static_cast<int>(pavrino::FskFeed(0, b)[0]); }},
  };
  for (const DetectorEntry& d : detectors) {
    for (Kind k : {signals[0], signals[1], d.active})
      benchmark::RegisterBenchmark((std::string(d.name) + "/" + KindName(k)).c_str(), Detector, k, d.feed);
  }
  benchmark::RegisterBenchmark("Fsk/in_message", FskInMessageBench, false);
  benchmark::RegisterBenchmark("Fsk/in_message_reference", FskInMessageBench, true);
  for (Kind k : {Kind::kSilence, Kind::kNoise, Kind::kDtmf, Kind::kCallerId, Kind::kLine}) {
    benchmark::RegisterBenchmark((std::string("Poll/") + KindName(k)).c_str(), Poll, k, Order::kRoundRobin,
                                 ts::kLiveGate);
    benchmark::RegisterBenchmark((std::string("Spandsp_DtmfRx/") + KindName(k)).c_str(), Spandsp, k, true, false);
    benchmark::RegisterBenchmark((std::string("Spandsp_AdsiRx/") + KindName(k)).c_str(), Spandsp, k, false, true);
    benchmark::RegisterBenchmark((std::string("Spandsp_DtmfRx_AdsiRx/") + KindName(k)).c_str(), Spandsp, k, true,
                                 true);
  }

  // The record orders the device may deliver, and gate bytes below 4 (no
  // window analysed), on the line mix.
  const struct {
    const char* name;
    Order order;
    std::uint8_t gate;
  } variants[] = {{"PollOrder/line/round_robin", Order::kRoundRobin, ts::kLiveGate},
                  {"PollOrder/line/sorted", Order::kSorted, ts::kLiveGate},
                  {"PollOrder/line/random", Order::kRandom, ts::kLiveGate},
                  {"PollGate/line/below_4", Order::kRoundRobin, 3}};
  for (const auto& v : variants) benchmark::RegisterBenchmark(v.name, Poll, Kind::kLine, v.order, v.gate);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Per line-second of audio: how many times more CPU spandsp's receivers
  // at 8000 samples/s take than our detectors at 16000 samples/s.
  const auto& s = reporter.speed;
  auto ratio = [&s](const std::string& ours, const std::string& theirs) {
    if (!s.count(ours) || !s.count(theirs)) return;
    std::printf("%-14s vs %-30s  CPU per line-second: ours %.3f us, spandsp %.3f us, spandsp/ours %.2f\n",
                ours.c_str(), theirs.c_str(), 1e6 / s.at(ours), 1e6 / s.at(theirs), s.at(ours) / s.at(theirs));
  };
  for (Kind k : {Kind::kSilence, Kind::kNoise, Kind::kDtmf, Kind::kCallerId, Kind::kLine})
    ratio(std::string("Poll/") + KindName(k), std::string("Spandsp_DtmfRx/") + KindName(k));
  for (Kind k : {Kind::kSilence, Kind::kNoise, Kind::kDtmf, Kind::kCallerId, Kind::kLine})
    ratio(std::string("Poll/") + KindName(k), std::string("Spandsp_DtmfRx_AdsiRx/") + KindName(k));
  for (const auto& v : variants) ratio(v.name, "Spandsp_DtmfRx/line");
  ratio("Dtmf/dtmf", "Spandsp_DtmfRx/dtmf");
  ratio("Fsk/callerid", "Spandsp_AdsiRx/callerid");
  benchmark::Shutdown();
  return 0;
}
