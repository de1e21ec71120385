// The DTMF detector before its first reset, in a process of its own: its
// tables are still zero-filled, the threshold and the coefficients alike. With
// every coefficient 0 all eight frequencies measure the same power, so the low
// peak never holds more than a quarter of its group and no window yields a
// digit, whatever the minimum level.
#include <gtest/gtest.h>

#include "DtmfAudio.h"

namespace {

using namespace pavrino;
using namespace pavrino::testaudio;

TEST(DtmfBeforeReset, NoDigitUntilTheFirstReset) {
  const Blocks run = Join({DigitBlocks('5', 5, 50), SilentBlocks(1), DigitBlocks('#', 3, 8), SilentBlocks(1)});
  for (int slot : {0, 63}) EXPECT_TRUE(Feed(slot, run).empty()) << slot;
  DtmfReset();
  EXPECT_EQ(Feed(0, run), (std::vector<Release>{{23, '5', 5}}))
      << "after the reset a quiet \"#\" is below the minimum level of 12000";
}

}  // namespace
