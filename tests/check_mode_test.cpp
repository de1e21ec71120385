// The ring and FSK detectors' fast forms against their reference forms (the
// rules sample by sample): the same stream through RingFeed / FskFeed on one
// slot and through RingFeedReference / FskFeedReference on another gives the
// same result at every block and, for FSK, the same record. The rules
// themselves are pinned by ring_test and fsk_test; this covers the inputs
// those do not construct (noise, random bytes, bursts cut short, resets in
// the middle, a full bit store). Builds with PAVRINO_CHECK_FAST_PATHS make
// the same comparison inside every poll of the whole suite.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "Channels.h"
#include "Fsk.h"
#include "FskChannel.h"
#include "FskSignal.h"
#include "LineSignal.h"
#include "Ring.h"
#include "Signal.h"

namespace {

namespace ts = pavrino::testsupport;
using pavrino::kBlockSamples;

ts::Samples RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 engine(seed);
  ts::Samples out(n);
  for (auto& x : out) x = static_cast<std::uint8_t>(engine());
  return out;
}

// Square wave between 96 and 160 whose turning points lie `gaps` apart.
ts::Samples Turns(const std::vector<int>& gaps) {
  ts::Samples out{128};
  bool high = true;
  for (int g : gaps) {
    out.insert(out.end(), static_cast<std::size_t>(g), high ? 160 : 96);
    high = !high;
  }
  return out;
}

// 120 mark intervals, then `n` intervals drawn from 1..12 (valid, space,
// mark, 8 and invalid ones), again and again: every state and its changes.
ts::Samples RandomIntervals(int rounds, int n, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::vector<int> gaps;
  for (int r = 0; r < rounds; ++r) {
    gaps.insert(gaps.end(), 120, 6);
    for (int i = 0; i < n; ++i) gaps.push_back(1 + static_cast<int>(engine() % 12));
  }
  return Turns(gaps);
}

ts::Samples Burst(const std::vector<std::uint8_t>& message, double afterNoise, std::size_t afterSamples,
                  double samplesPerBit = ts::kSamplesPerFskBit, double noiseRms = 0.0) {
  ts::FskOptions options;
  options.samplesPerBit = samplesPerBit;
  options.noiseRms = noiseRms;
  ts::Signal s = ts::FskBurst(message, options);
  ts::Append(s, afterNoise > 0 ? ts::Noise(afterNoise, afterSamples, 11u) : ts::Silence(afterSamples));
  return ts::Quantize(s);
}

ts::Samples Joined(std::initializer_list<ts::Samples> parts) {
  ts::Samples out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Case {
  const char* name;
  std::function<ts::Samples()> stream;
  std::size_t resetAtBlock;  // the detector's reset before this block; 0: none
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// FSK positions are never reset, so every case takes two slots nobody has fed.
std::int32_t FreshSlotPair() {
  static std::int32_t next = 0;
  const std::int32_t slot = next;
  next += 2;
  EXPECT_LE(next, pavrino::kSlotCount);
  return slot;
}

void ExpectSameRecord(const pavrino::FskChannel& fast, const pavrino::FskChannel& reference) {
  EXPECT_EQ(fast.lastTurnPos, reference.lastTurnPos);
  EXPECT_EQ(fast.runStartPos, reference.runStartPos);
  EXPECT_EQ(fast.samplePos, reference.samplePos);
  EXPECT_EQ(fast.level, reference.level);
  EXPECT_EQ(fast.lastValue, reference.lastValue);
  EXPECT_EQ(fast.prevValue, reference.prevValue);
  EXPECT_EQ(0, std::memcmp(fast.callerIdText, reference.callerIdText, sizeof fast.callerIdText));
  EXPECT_EQ(0, std::memcmp(fast.bitStore, reference.bitStore, sizeof fast.bitStore));
  EXPECT_EQ(fast.bitCount, reference.bitCount);
  EXPECT_EQ(fast.inMessage, reference.inMessage);
  EXPECT_EQ(fast.markRun, reference.markRun);
  EXPECT_EQ(0, std::memcmp(&fast.carry, &reference.carry, sizeof fast.carry));
}

class FskForms : public ::testing::TestWithParam<Case> {};

TEST_P(FskForms, FastAndReferenceLeaveTheSameRecord) {
  const ts::Samples stream = GetParam().stream();
  const std::int32_t fast = FreshSlotPair(), reference = fast + 1;
  pavrino::FskReset();
  std::size_t texts = 0;
  for (std::size_t b = 0; b + kBlockSamples <= stream.size(); b += kBlockSamples) {
    if (b / kBlockSamples == GetParam().resetAtBlock && b > 0) pavrino::FskReset();
    std::uint8_t* fastText = pavrino::FskFeed(fast, stream.data() + b);
    std::uint8_t* referenceText = pavrino::FskFeedReference(reference, stream.data() + b);
    SCOPED_TRACE("block " + std::to_string(b / kBlockSamples));
    ExpectSameRecord(pavrino::FskChannelState(fast), pavrino::FskChannelState(reference));
    if (HasFailure()) return;
    texts += fastText[0] != 0;
    fastText[0] = 0;  // as the poll empties it
    referenceText[0] = 0;
  }
  RecordProperty("texts", static_cast<int>(texts));
}

const std::vector<std::uint8_t> kSdmf = ts::SingleDataMessage("12251030", "5550100");
const std::vector<std::uint8_t> kMdmf = ts::MultipleDataMessage("03151230", "5550123", "ALICE SMITH");

INSTANTIATE_TEST_SUITE_P(
    Streams, FskForms,
    ::testing::Values(
        Case{"TwoMessagesOnASilentLine", [] { return Joined({Burst(kSdmf, 0, 3000), Burst(kMdmf, 0, 3000)}); }, 0},
        Case{"MessagesEndedByFaintNoise", [] { return Joined({Burst(kMdmf, 0.4, 2000), Burst(kSdmf, 0.2, 2000)}); }, 0},
        Case{"NoisyBurstsAt1200BitsPerSecond",
             [] { return Joined({Burst(kMdmf, 1.0, 1500, 16000.0 / 1200, 2.0), Burst(kSdmf, 0, 1500, 16000.0 / 1200)}); },
             0},
        Case{"LongMessageFillsTheStore",
             [] { return Burst(ts::CallerIdMessage(128, std::vector<std::uint8_t>(250, 0xA5)), 0.3, 2000); }, 0},
        Case{"ResetInsideAMessage", [] { return Joined({Burst(kMdmf, 0, 2000), Burst(kMdmf, 0, 2000)}); }, 100},
        Case{"RandomIntervals", [] { return RandomIntervals(40, 60, 3u); }, 0},
        Case{"LineNoise", [] { return ts::Quantize(ts::Noise(12.0, 40000, 5u)); }, 0},
        Case{"RandomBytes", [] { return RandomBytes(40000, 9u); }, 0}),
    CaseName);

class RingForms : public ::testing::TestWithParam<Case> {};

TEST_P(RingForms, FastAndReferenceGiveTheSameResults) {
  const ts::Samples stream = GetParam().stream();
  pavrino::RingReset();
  std::vector<int> fast, reference;
  for (std::size_t b = 0; b + kBlockSamples <= stream.size(); b += kBlockSamples) {
    if (b / kBlockSamples == GetParam().resetAtBlock && b > 0) pavrino::RingReset();
    fast.push_back(pavrino::RingFeed(0, stream.data() + b));
    reference.push_back(pavrino::RingFeedReference(1, stream.data() + b));
  }
  EXPECT_EQ(fast, reference);
}

ts::Samples Square(int high, int low, std::size_t n) {
  ts::Samples out;
  while (out.size() < n) {
    out.insert(out.end(), static_cast<std::size_t>(high), 255);
    out.insert(out.end(), static_cast<std::size_t>(low), 0);
  }
  out.resize(n);
  return out;
}

// A slow triangle from 100 to 155 and back with a little noise: the mean
// crosses both thresholds a few steps per block, some 700 samples apart (a
// run that reports), so blocks just short of a crossing, which the fast
// form may pass over without the masks, and blocks holding one alternate.
ts::Samples SlowSwings(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> jitter(-3, 3);
  ts::Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int phase = static_cast<int>(i % 1400);
    const int level = phase < 700 ? 100 + phase * 2 / 25 : 155 - (phase - 700) * 2 / 25;
    out[i] = static_cast<std::uint8_t>(level + jitter(random));
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RingForms,
    ::testing::Values(
        Case{"RingCadence", [] { return ts::Quantize(ts::RingCadence(20.0, 120.0, {0.4, 0.2, 0.4, 2.0}, 3)); }, 0},
        Case{"LongRingPastCount127", [] { return ts::Quantize(ts::RingWave(25.0, 100.0, 16000 * 4)); }, 0},
        Case{"ResetInsideARing", [] { return ts::Quantize(ts::RingWave(20.0, 100.0, 16000 * 2)); }, 200},
        Case{"GapsOf801And802", [] { return Joined({Square(799, 803, 40000), Square(800, 804, 40000)}); }, 0},
        Case{"GroupsTooFast", [] { return Square(16, 16, 20000); }, 0},
        Case{"SlowSwingsAcrossTheThresholds", [] { return SlowSwings(60000, 11u); }, 0},
        Case{"LineNoise", [] { return ts::Quantize(ts::Noise(40.0, 40000, 6u)); }, 0},
        Case{"RandomBytes", [] { return RandomBytes(40000, 10u); }, 0}),
    CaseName);

}  // namespace
