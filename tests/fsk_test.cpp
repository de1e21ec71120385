// The FSK demodulator driven by hand-built waveforms: square waves whose
// turning points fall at chosen spacings, so that every expectation follows
// from the turning-point, interval and run-length rules alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "Channels.h"
#include "Fsk.h"
#include "FskChannel.h"

namespace {

using pavrino::FskChannelState;
using Samples = std::vector<std::uint8_t>;
using Turns = std::vector<int>;  // samples from one turning point to the next

// Every test takes slots nobody has fed yet: positions and the carry of a
// slot are never reset.
std::int32_t FreshSlot() {
  static std::int32_t next = 0;
  EXPECT_LT(next, pavrino::kSlotCount);
  return next++;
}

class Fsk : public ::testing::Test {
 protected:
  void SetUp() override { pavrino::FskReset(); }
};

// Sample 0 at the zero level, then a square wave between 96 and 160 that
// flips at each turning point: the sample that leaves a flat level is the
// turning point, so the first one lies turns[0] samples after position 0.
Samples SquareWave(const Turns& turns) {
  Samples s{128};
  bool high = true;
  for (int d : turns) {
    s.insert(s.end(), static_cast<std::size_t>(d - 1), s.back());
    s.push_back(high ? 160 : 96);
    high = !high;
  }
  return s;
}

// Feeds whole blocks, the last one padded with its final value (a plateau,
// no turning point).
void Feed(std::int32_t slot, Samples s, std::size_t fromBlock = 0, std::size_t toBlock = SIZE_MAX) {
  while (s.size() % pavrino::kBlockSamples != 0) s.push_back(s.back());
  const std::size_t blocks = s.size() / pavrino::kBlockSamples;
  for (std::size_t b = fromBlock; b < blocks && b < toBlock; ++b)
    pavrino::FskFeed(slot, s.data() + b * pavrino::kBlockSamples);
}

Turns operator+(Turns a, const Turns& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

int Sum(const Turns& turns) {
  int sum = 0;
  for (int d : turns) sum += d;
  return sum;
}

// Feeds `turns` to a fresh slot so that the last block ends `tail` samples
// after the last turning point (a steady line after it). A lead-in comes
// first: one turning point 9 or more samples after position 0, an invalid
// interval, which leaves the slot hunting with no mark counted.
void FeedEndingAfter(std::int32_t slot, const Turns& turns, int tail) {
  const int used = 9 + Sum(turns) + 1 + tail;  // samples from position 0 with the shortest lead-in
  const int lead = 9 + (pavrino::kBlockSamples - used % pavrino::kBlockSamples) % pavrino::kBlockSamples;
  Samples s = SquareWave(Turns{lead} + turns);
  s.insert(s.end(), static_cast<std::size_t>(tail), s.back());
  Feed(slot, s);
}

// One block of the line's steady level.
void FeedQuietBlock(std::int32_t slot) { pavrino::FskFeed(slot, Samples(62, FskChannelState(slot).lastValue).data()); }

Turns Marks(int n) { return Turns(static_cast<std::size_t>(n), 6); }

// Turns that carry `bits` at exactly 13 samples per bit after a message
// start: a 0 as space intervals 3+3+3+4, a 1 as mark intervals 6+7.
Turns BitTurns(const std::vector<std::uint8_t>& bits) {
  Turns t;
  for (std::uint8_t b : bits) t = t + (b ? Turns{6, 7} : Turns{3, 3, 3, 4});
  return t;
}

std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> bits;
  for (std::uint8_t v : bytes) {
    bits.push_back(0);
    for (int i = 0; i < 8; ++i) bits.push_back((v >> i) & 1);
    bits.push_back(1);
  }
  return bits;
}

std::string StoredBits(std::int32_t slot) {
  std::string bits;
  for (std::int32_t i = 0; i < FskChannelState(slot).bitCount; ++i) bits += pavrino::FskGetBit(slot, i) ? '1' : '0';
  return bits;
}

std::string Text(std::int32_t slot) { return reinterpret_cast<const char*>(FskChannelState(slot).callerIdText); }

TEST_F(Fsk, FirstBlockOfASlot) {
  struct Case {
    const char* name;
    Samples block;
    std::int64_t lastTurnPos;
    std::int32_t markRun;
  };
  const Case cases[] = {
      // The first sample is no turning point; the first sample that differs
      // is one, whichever way it moves, measured from position 0.
      {"all equal", Samples(62, 200), 0, 0},
      {"first change downwards", Samples{200, 200, 200, 200, 200, 200, 190}, 6, 1},
      {"first change upwards", Samples{50, 50, 50, 50, 50, 60}, 5, 1},
      {"first change at once", Samples{50, 40}, 1, 0},
  };
  for (const Case& c : cases) {
    const std::int32_t slot = FreshSlot();
    Feed(slot, c.block);
    EXPECT_EQ(FskChannelState(slot).lastTurnPos, c.lastTurnPos) << c.name;
    EXPECT_EQ(FskChannelState(slot).markRun, c.markRun) << c.name;
    EXPECT_EQ(FskChannelState(slot).samplePos, 62) << c.name;
  }
}

TEST_F(Fsk, PlateausAreSkipped) {
  struct Case {
    const char* name;
    Samples samples;
    std::int64_t lastTurnPos;
  };
  const Case cases[] = {
      // Turning point at 1 (first change), peak plateau at 2..4, the first
      // sample below it (position 5) is the next turning point.
      {"after a peak plateau", Samples{128, 140, 150, 150, 150, 149}, 5},
      {"after a trough plateau", Samples{128, 120, 110, 110, 110, 110, 111}, 6},
      {"plateau inside a rising ramp", Samples{128, 130, 130, 130, 132, 134, 134, 133}, 7},
  };
  for (const Case& c : cases) {
    const std::int32_t slot = FreshSlot();
    Feed(slot, c.samples);
    EXPECT_EQ(FskChannelState(slot).lastTurnPos, c.lastTurnPos) << c.name;
  }
  // A block of 62 equal samples adds no turning point.
  const std::int32_t slot = FreshSlot();
  Feed(slot, Samples{128, 140, 150, 150, 150, 149});
  Feed(slot, Samples(62, 149));
  Feed(slot, Samples(62, 149));
  EXPECT_EQ(FskChannelState(slot).lastTurnPos, 5);
  Feed(slot, Samples{149, 149, 150});
  EXPECT_EQ(FskChannelState(slot).lastTurnPos, 3 * 62 + 2);
}

TEST_F(Fsk, IntervalsRunsAndLevels) {
  constexpr int kAny = -1;
  struct Case {
    const char* name;
    Turns turns;
    int inMessage;
    int level;         // kAny outside a message
    std::string bits;  // bits 0..bitCount-1
    int markRun;       // kAny: not checked
    double carry;      // NAN: not checked
  };
  const double kNone = NAN;
  const Case cases[] = {
      {"mark intervals 5, 6 and 7 count", Turns{5, 6, 7, 7, 5}, 0, kAny, "", 5, kNone},
      {"interval 4 clears the mark run", Marks(20) + Turns{4}, 0, kAny, "", 0, kNone},
      {"interval 8 clears a mark run below 100", Marks(50) + Turns{8}, 0, kAny, "", 0, kNone},
      {"interval 9 clears the mark run", Marks(150) + Turns{9}, 0, kAny, "", 0, kNone},
      {"counting restarts after it", Marks(150) + Turns{9} + Marks(3), 0, kAny, "", 3, kNone},
      {"99 mark intervals do not arm", Marks(99) + Turns{3}, 0, kAny, "", 0, kNone},
      {"100 mark intervals arm, a space interval starts", Marks(100) + Turns{3}, 1, 0, "", 100, kNone},
      {"a mark run above 100 is kept at the start", Marks(140) + Turns{2}, 1, 0, "", 140, kNone},
      {"interval 8 starts a message and changes the level at once", Marks(100) + Turns{8}, 1, 1, "0", 100, 0.5},
      {"level 0 keeps on 4", Marks(100) + Turns{3, 4}, 1, 0, "", kAny, kNone},
      {"level 0 keeps on 1", Marks(100) + Turns{3, 1}, 1, 0, "", kAny, kNone},
      {"level 0 changes on 5", Marks(100) + Turns{3, 5}, 1, 1, "0", kAny, kNone},
      {"level 1 keeps on 5", Marks(100) + Turns{3, 6, 5}, 1, 1, "0", kAny, kNone},
      {"level 1 keeps on 8", Marks(100) + Turns{3, 6, 8}, 1, 1, "0", kAny, kNone},
      {"level 1 changes on 4", Marks(100) + Turns{3, 6, 4}, 1, 0, "01", kAny, kNone},
      {"level 1 changes on 1", Marks(100) + Turns{3, 6, 1}, 1, 0, "01", kAny, kNone},
      // A message's end stores the run open then: 6 samples of level 1 after
      // a carry of (1 - 3/13) / 2, 1 bit; 4 samples of level 0 after a carry
      // of (1 - 6/13) / 2, 1 bit.
      {"interval 9 ends a message", Marks(100) + Turns{3, 6, 9}, 0, kAny, "01", 0, kNone},
      {"a long interval ends a message", Marks(100) + Turns{3, 6, 4, 400}, 0, kAny, "010", 0, 0.3462},
      // Runs: the duration runs from the turning point where a level began to
      // the one where the other tone began.
      {"run of 26 samples: 2 bits, carry 0", Marks(100) + Turns{3, 3, 3, 3, 3, 3, 3, 3, 2, 6}, 1, 1, "00", kAny, 0.0},
      {"run of 19 samples: 1 bit", Marks(100) + Turns{3, 3, 3, 3, 3, 3, 1, 6}, 1, 1, "0", kAny, -0.2308},
      {"then 19 more: 2 bits", Marks(100) + Turns{3, 3, 3, 3, 3, 3, 1, 6, 6, 7, 3}, 1, 0, "011", kAny, 0.2692},
      // The first message leaves -0.2308; the second rounds its run of 19
      // from 0 again: 1 bit, not the 2 that the carry left over would give.
      {"each message starts from a carry of 0",
       Marks(100) + Turns{3, 3, 3, 3, 3, 3, 1, 6, 20} + Marks(100) + Turns{3, 3, 3, 3, 3, 3, 1, 6}, 1, 1, "0", kAny,
       -0.2308},
      {"bits at 13 samples each", Marks(100) + BitTurns({0, 0, 1, 0, 1, 1, 1, 0}), 1, 0, "0010111", kAny, 0.0},
  };
  for (const Case& c : cases) {
    // The line ends at its last turning point: a message still open stays so.
    const std::int32_t slot = FreshSlot();
    FeedEndingAfter(slot, c.turns, 0);
    const pavrino::FskChannel& r = FskChannelState(slot);
    EXPECT_EQ(r.inMessage, c.inMessage) << c.name;
    if (c.level != kAny) {
      EXPECT_EQ(r.level, c.level) << c.name;
    }
    EXPECT_EQ(StoredBits(slot), c.bits) << c.name;
    if (c.markRun != kAny) {
      EXPECT_EQ(r.markRun, c.markRun) << c.name;
    }
    if (!std::isnan(c.carry)) {
      EXPECT_NEAR(r.carry, c.carry, 1e-4) << c.name;
    }
  }
}

TEST_F(Fsk, BitStoreIsCutAtCapacity) {
  const std::int32_t slot = FreshSlot();
  pavrino::FskAppendBits(slot, 1, 1940);
  pavrino::FskAppendBits(slot, 0, 12);  // room for 8
  EXPECT_EQ(FskChannelState(slot).bitCount, 1948);
  pavrino::FskAppendBits(slot, 1, 5);
  EXPECT_EQ(FskChannelState(slot).bitCount, 1948);
  EXPECT_EQ(StoredBits(slot), std::string(1940, '1') + std::string(8, '0'));
  // Bits are kept most significant first within each byte.
  EXPECT_EQ(FskChannelState(slot).bitStore[242], 0xF0);
  EXPECT_EQ(FskChannelState(slot).bitStore[243], 0x00);
}

TEST_F(Fsk, LongMessageFillsTheStoreAndGoesOn) {
  // 100 runs of 20 bits (260 samples) each way, 99 of them closed: more than
  // the store holds.
  Turns wave = Marks(100);
  for (int run = 0; run < 100; ++run) {
    if (run % 2 == 0) {
      wave = wave + Turns(65, 4);
    } else {
      for (int i = 0; i < 20; ++i) wave = wave + Turns{6, 7};
    }
  }
  const std::int32_t slot = FreshSlot();
  FeedEndingAfter(slot, wave, 0);
  EXPECT_EQ(FskChannelState(slot).inMessage, 1);
  EXPECT_EQ(FskChannelState(slot).bitCount, 1948);
  // The open run at its end finds the store full.
  FeedQuietBlock(slot);
  EXPECT_EQ(FskChannelState(slot).inMessage, 0);
  EXPECT_EQ(FskChannelState(slot).bitCount, 1948);
}

const std::vector<std::uint8_t> kSingleExample = {0x04, 0x0F, 0x30, 0x33, 0x31, 0x35, 0x31, 0x32, 0x33,
                                                  0x30, 0x35, 0x35, 0x35, 0x30, 0x31, 0x30, 0x30, 0xFE};

TEST_F(Fsk, MessageEndDecodes) {
  struct Case {
    const char* name;
    Turns turns;
    std::string text;
  };
  const Case cases[] = {
      {"single-data message", Marks(120) + BitTurns(Frame(kSingleExample)) + Turns{3, 40}, "|T03151230|R5550100"},
      // Checksum 0xFE ends in 1s: the run open at the long interval holds
      // its last seven data bits and the stop bit.
      {"final run of 1s kept", Marks(120) + BitTurns(Frame(kSingleExample)) + Turns{40}, "|T03151230|R5550100"},
      {"short message", Marks(100) + BitTurns(Frame({0x04, 0x00, 0x00})) + Turns{40}, "CID1"},
  };
  for (const Case& c : cases) {
    const std::int32_t slot = FreshSlot();
    Feed(slot, SquareWave(c.turns));
    EXPECT_EQ(FskChannelState(slot).inMessage, 0) << c.name;
    EXPECT_EQ(Text(slot), c.text) << c.name;
  }
}

// The single-data example with the checksum 0x03 (the bytes add up to
// 0x100 - 0x03): its last data bits are six 0s.
const std::vector<std::uint8_t> kLowChecksum = {0x04, 0x0F, 0x30, 0x31, 0x30, 0x32, 0x30, 0x33, 0x30,
                                                0x34, 0x35, 0x35, 0x35, 0x30, 0x31, 0x30, 0x30, 0x03};

std::string BitString(const std::vector<std::uint8_t>& bits) {
  std::string s;
  for (std::uint8_t b : bits) s += b ? '1' : '0';
  return s;
}

// A message is over once the line has been steady for more than the highest
// valid interval (8 samples) at the end of a block, and the run open at its
// end is stored before the bits are decoded. Every run here is a whole
// number of 13-sample bits, so the stored bits are the framed bits.
TEST_F(Fsk, MessageEndsWhenTheLineGoesQuiet) {
  const Turns single = Marks(120) + BitTurns(Frame(kSingleExample));  // ends in eight 1s, open
  const std::string singleBits = BitString(Frame(kSingleExample));
  std::vector<std::uint8_t> lowBits = Frame(kLowChecksum);
  lowBits.pop_back();  // no stop bit: the burst stops after six 0s
  struct Case {
    const char* name;
    Turns turns;
    int tail;  // steady samples from the last turning point to the end of the block
    int inMessage;
    std::string bitsAfterBlock;
    std::string text;  // once the line has been quiet long enough
    std::string bits;  // then
  };
  const Case cases[] = {
      {"block ends 8 after the last turning point: still open", single, 8, 1, singleBits.substr(0, 172),
       "|T03151230|R5550100", singleBits},
      {"block ends 9 after: ended, its eight 1s kept", single, 9, 0, singleBits, "|T03151230|R5550100", singleBits},
      // 104 + 8 samples of level 1: 112 / 13 = 8.615 gives 9 bits.
      {"turning point at +8 goes on at level 1", single + Turns{8}, 0, 1, singleBits.substr(0, 172),
       "|T03151230|R5550100", singleBits + "1"},
      {"turning point at +9 ends it there", single + Turns{9}, 0, 0, singleBits, "|T03151230|R5550100", singleBits},
      {"ends at level 0", Marks(120) + BitTurns(lowBits), 9, 0, BitString(lowBits), "|T01020304|R5550100",
       BitString(lowBits)},
  };
  for (const Case& c : cases) {
    const std::int32_t slot = FreshSlot();
    FeedEndingAfter(slot, c.turns, c.tail);
    EXPECT_EQ(FskChannelState(slot).inMessage, c.inMessage) << c.name;
    EXPECT_EQ(StoredBits(slot), c.bitsAfterBlock) << c.name;
    EXPECT_EQ(Text(slot), c.inMessage == 1 ? "" : c.text) << c.name;
    FeedQuietBlock(slot);
    EXPECT_EQ(FskChannelState(slot).inMessage, 0) << c.name;
    EXPECT_EQ(Text(slot), c.text) << c.name;
    EXPECT_EQ(StoredBits(slot), c.bits) << c.name;
  }
}

TEST_F(Fsk, ResetWhileTheLineGoesQuietDropsTheMessage) {
  const std::int32_t slot = FreshSlot();
  FeedEndingAfter(slot, Marks(120) + BitTurns(Frame(kSingleExample)), 8);
  ASSERT_EQ(FskChannelState(slot).inMessage, 1);
  pavrino::FskReset();
  FeedQuietBlock(slot);
  FeedQuietBlock(slot);
  EXPECT_EQ(Text(slot), "");
  EXPECT_EQ(FskChannelState(slot).bitCount, 172);  // the open run of eight 1s never stored
}

// Two messages on one line that is silent after each: each text comes in the
// first block whose last sample lies 9 or more samples after the message's
// last turning point, and the poll's reading of a text empties it.
TEST_F(Fsk, TwoMessagesOnASilentLine) {
  const std::vector<std::uint8_t> multipleExample = {0x80, 0x18, 0x01, 0x08, 0x30, 0x33, 0x31, 0x35, 0x31,
                                                     0x32, 0x33, 0x30, 0x02, 0x07, 0x35, 0x35, 0x35, 0x30,
                                                     0x31, 0x30, 0x30, 0x07, 0x03, 0x41, 0x42, 0x43, 0x97};
  const Turns first = Marks(120) + BitTurns(Frame(kSingleExample));
  const Turns second = Marks(150) + BitTurns(Frame(multipleExample));
  Samples line = SquareWave(first + Turns{500} + second);
  line.insert(line.end(), 300, line.back());
  const int firstEnd = Sum(first);                     // position of each message's last turning point
  const int secondEnd = firstEnd + 500 + Sum(second);
  const std::int32_t slot = FreshSlot();
  std::vector<std::pair<std::size_t, std::string>> texts;
  for (std::size_t b = 0; (b + 1) * pavrino::kBlockSamples <= line.size(); ++b) {
    std::uint8_t* text = pavrino::FskFeed(slot, line.data() + b * pavrino::kBlockSamples);
    if (text[0] != 0) texts.emplace_back(b, reinterpret_cast<const char*>(text));
    text[0] = 0;
  }
  const std::vector<std::pair<std::size_t, std::string>> expected = {
      {static_cast<std::size_t>((firstEnd + 9) / pavrino::kBlockSamples), "|T03151230|R5550100"},
      {static_cast<std::size_t>((secondEnd + 9) / pavrino::kBlockSamples), "|T03151230|R5550100|NABC"},
  };
  EXPECT_EQ(texts, expected);
}

// A second message on a line frames as it would on a fresh line, whatever
// rounding carry the first one left.
TEST_F(Fsk, SecondMessageAfterACarryDecodesLikeTheFirst) {
  const std::vector<std::uint8_t> multipleExample = {0x80, 0x18, 0x01, 0x08, 0x30, 0x33, 0x31, 0x35, 0x31,
                                                     0x32, 0x33, 0x30, 0x02, 0x07, 0x35, 0x35, 0x35, 0x30,
                                                     0x31, 0x30, 0x30, 0x07, 0x03, 0x41, 0x42, 0x43, 0x97};
  // First message: every run a whole number of bits (carry 0), then after
  // the checksum's stop bit a space run of 19 samples (1 bit, carry -0.2308),
  // a mark run of 19 (2 bits, carry +0.2692) and, stored at the end, a space
  // run of 3 (1 bit, carry +0.3846); bits past the checksum are not read, so
  // it still decodes.
  const Turns first = Marks(120) + BitTurns(Frame(kSingleExample)) + Turns{3, 3, 3, 3, 3, 3, 1, 6, 6, 7, 3, 40};
  // Second message: type 128 opens with 8 space bits (start bit and the
  // seven low 0 bits of 0x80), here a run of 100 samples, the tone change
  // seen 4 samples early. 100/13 = 7.6923: from a carry of 0 it rounds to
  // 8 bits; from +0.3846 it would round to trunc(7.6923 - 0.3846 + 0.5) = 7,
  // and every later byte would be framed one bit off.
  std::vector<std::uint8_t> secondBits = Frame(multipleExample);
  secondBits.erase(secondBits.begin(), secondBits.begin() + 8);
  const Turns second = Marks(120) + Turns(33, 3) + Turns{1} + BitTurns(secondBits) + Turns{3, 40};

  const std::int32_t line = FreshSlot();
  Feed(line, SquareWave(first));
  EXPECT_EQ(Text(line), "|T03151230|R5550100");
  EXPECT_NEAR(FskChannelState(line).carry, 0.3846, 1e-4);
  Feed(line, SquareWave(second));
  EXPECT_EQ(Text(line), "|T03151230|R5550100|NABC");

  const std::int32_t fresh = FreshSlot();
  Feed(fresh, SquareWave(second));
  EXPECT_EQ(Text(fresh), "|T03151230|R5550100|NABC");
}

TEST_F(Fsk, ResetDuringAMessageDropsIt) {
  const Samples wave = SquareWave(Marks(100) + BitTurns(Frame({0x04, 0x00, 0x00})) + Turns{40});
  const std::size_t midBlock = (100 * 6 + 15 * 13) / pavrino::kBlockSamples;  // inside the message
  const std::int32_t slot = FreshSlot();
  Feed(slot, wave, 0, midBlock);
  ASSERT_EQ(FskChannelState(slot).inMessage, 1);
  const std::int32_t bitsBefore = FskChannelState(slot).bitCount;
  const float carryBefore = FskChannelState(slot).carry;
  pavrino::FskReset();
  EXPECT_EQ(FskChannelState(slot).inMessage, 0);
  EXPECT_EQ(FskChannelState(slot).markRun, 0);
  EXPECT_EQ(FskChannelState(slot).bitCount, bitsBefore);
  EXPECT_EQ(FskChannelState(slot).carry, carryBefore);
  EXPECT_EQ(FskChannelState(slot).samplePos, static_cast<std::int64_t>(midBlock) * 62);
  Feed(slot, wave, midBlock);
  EXPECT_EQ(Text(slot), "");

  const std::int32_t control = FreshSlot();  // the same signal without the reset
  Feed(control, wave);
  EXPECT_EQ(Text(control), "CID1");
}

}  // namespace
