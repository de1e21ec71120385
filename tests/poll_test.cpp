// The poll's walk over a DataPage in memory: which records feed which slot,
// what the report holds and what the result counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DtmfAudio.h"
#include "Pages.h"
#include "pavrino/PavrinoDevice.h"
#include "pavrino/PavrinoPoll.h"

namespace {

using namespace pavrino;
using namespace pavrino::testaudio;
using testsupport::Page;

struct Record {
  std::uint8_t channel;
  Block block;
};

// Records of several channels, one record each in turn, in page order.
std::vector<Record> Interleave(const std::vector<std::pair<std::uint8_t, Blocks>>& streams) {
  std::vector<Record> out;
  for (std::size_t i = 0;; ++i) {
    bool any = false;
    for (const auto& [channel, blocks] : streams)
      if (i < blocks.size()) {
        out.push_back({channel, blocks[i]});
        any = true;
      }
    if (!any) return out;
  }
}

Page PageOf(const std::vector<Record>& records, std::uint8_t gate = 255) {
  Page page = testsupport::EmptyPage();
  for (std::size_t i = 0; i < records.size(); ++i)
    testsupport::WriteRecord(page, static_cast<int>(i), records[i].channel, gate, records[i].block.data());
  return page;
}

struct Poll {
  std::int32_t result;
  std::string report;
};

Poll Walk(std::int32_t device, const Page& page) {
  std::vector<char> report(PAVRINO_REPORT_BYTES, 'x');
  const std::int32_t result = PavrinoWalkPage(device, page.data(), 256, report.data());
  return {result, report.data()};
}

class PollWalk : public ::testing::Test {
 protected:
  void SetUp() override { DtmfReset(); }
};

TEST_F(PollWalk, PagesWithoutEventsGiveAnEmptyReport) {
  EXPECT_EQ(Walk(0, testsupport::EmptyPage()).result, 0);
  EXPECT_EQ(Walk(0, testsupport::EmptyPage()).report, "");
  Page silent = testsupport::EmptyPage();
  for (int i = 0; i < 256; ++i) testsupport::WriteRecord(silent, i, static_cast<std::uint8_t>(i % 8), 255, nullptr, 0);
  EXPECT_EQ(Walk(3, silent).result, 256);
  EXPECT_EQ(Walk(3, silent).report, "");
}

TEST_F(PollWalk, ReportFormats) {
  struct Case {
    std::uint8_t channel;
    char digit;
    int windows;
    const char* report;
  };
  const Case cases[] = {
      {2, '5', 7, ".2257"}, {0, '*', 3, ".02*3"}, {7, '#', 12, ".72#12"},
      {5, 'D', 10, ".52D10"}, {1, '0', 4, ".1204"}, {6, 'A', 100, ".62A100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    SetUp();
    const Blocks blocks = Join({DigitBlocks(c.digit, c.windows), SilentBlocks(1)});
    std::vector<Record> records;
    for (const Block& b : blocks) records.push_back({c.channel, b});
    std::string report;
    std::int32_t valid = 0;
    for (std::size_t at = 0; at < records.size(); at += 256) {
      const std::vector<Record> part(records.begin() + at, records.begin() + std::min(records.size(), at + 256));
      const Poll p = Walk(0, PageOf(part));
      report += p.report;
      valid += p.result;
    }
    EXPECT_EQ(report, c.report);
    EXPECT_EQ(valid, 4 * (c.windows + 1));
  }
}

TEST_F(PollWalk, InvalidChannelBytesFeedNoDetectorAndAreNotCounted) {
  for (std::uint8_t invalid : {8, 9, 63, 128, 255}) {
    SCOPED_TRACE(static_cast<int>(invalid));
    SetUp();
    // Channel 0 dials "5"; the invalid records between carry "9", which would
    // be released if any detector saw them.
    const auto records = Interleave({{0, Join({DigitBlocks('5', 3), SilentBlocks(1)})},
                                     {invalid, Join({DigitBlocks('9', 3), SilentBlocks(1)})}});
    const Poll p = Walk(0, PageOf(records));
    EXPECT_EQ(p.result, 16);
    EXPECT_EQ(p.report, ".0253");
  }
}

TEST_F(PollWalk, DeviceOneChannelThreeFeedsSlotEleven) {
  std::vector<Record> records;
  for (const Block& b : DigitBlocks('7', 4)) records.push_back({3, b});
  EXPECT_EQ(Walk(1, PageOf(records)).report, "");
  EXPECT_TRUE(Feed(3, SilentBlocks(1)).empty()) << "slot 3 belongs to device 0";
  EXPECT_EQ(Feed(11, SilentBlocks(1)), (std::vector<Release>{{3, '7', 4}}));

  // The report names the channel only, not the device.
  records.clear();
  for (const Block& b : Join({DigitBlocks('7', 4), SilentBlocks(1)})) records.push_back({3, b});
  EXPECT_EQ(Walk(1, PageOf(records)).report, ".3274");
}

TEST_F(PollWalk, EntriesComeInRecordOrderAndChannelsAdvanceInPageOrder) {
  // Interleaved one record each: channel 6 releases its "9" (5 windows) at
  // record 47, channel 4 its "1" (3 windows) at record 30.
  const auto records = Interleave({{4, Join({DigitBlocks('1', 3), SilentBlocks(3)})},
                                   {6, Join({DigitBlocks('9', 5), SilentBlocks(1)})}});
  EXPECT_EQ(Walk(0, PageOf(records)).report, ".4213.6295");

  // Both runs on the same channel: the page's records of a channel follow each
  // other in time, so the first run ends before the second begins.
  SetUp();
  std::vector<Record> sameChannel;
  for (const Block& b : Join({DigitBlocks('1', 3), SilentBlocks(1), DigitBlocks('9', 5), SilentBlocks(1)}))
    sameChannel.push_back({4, b});
  EXPECT_EQ(Walk(0, PageOf(sameChannel)).report, ".4213.4295");
}

TEST_F(PollWalk, ThePreviousReportIsGone) {
  std::vector<Record> records;
  for (const Block& b : Join({DigitBlocks('5', 7), SilentBlocks(1)})) records.push_back({2, b});
  std::vector<char> report(PAVRINO_REPORT_BYTES, 'x');
  ASSERT_EQ(PavrinoWalkPage(0, PageOf(records).data(), 256, report.data()), 32);
  ASSERT_STREQ(report.data(), ".2257");
  records.clear();
  for (const Block& b : SilentBlocks(2)) records.push_back({2, b});
  EXPECT_EQ(PavrinoWalkPage(0, PageOf(records).data(), 256, report.data()), 8);
  EXPECT_STREQ(report.data(), "");
  ASSERT_EQ(PavrinoWalkPage(0, PageOf({}).data(), 256, report.data()), 0);
  EXPECT_STREQ(report.data(), "");
}

TEST_F(PollWalk, TheResultCountsValidRecordsNotEvents) {
  // Slot 1 has held "8" for three windows and needs one more block to end the
  // window that releases it.
  const Blocks run = Join({DigitBlocks('8', 3), SilentBlocks(1)});
  for (int validRecords : {1, 2, 17, 256}) {
    SCOPED_TRACE(validRecords);
    SetUp();
    ASSERT_TRUE(Feed(1, Blocks(run.begin(), run.end() - 1)).empty());
    Page page = testsupport::EmptyPage();
    for (int i = 0; i < validRecords; ++i) testsupport::WriteRecord(page, 255 - i, 1, 255, nullptr, 0);
    const Poll p = Walk(0, page);
    EXPECT_EQ(p.result, validRecords);
    EXPECT_EQ(p.report, ".1283");
  }
}

TEST_F(PollWalk, OnlyTheGivenNumberOfRecordsIsWalked) {
  const Blocks run = Join({DigitBlocks('3', 3), SilentBlocks(1)});
  std::vector<Record> records;
  for (const Block& b : run) records.push_back({0, b});
  const Page page = PageOf(records);
  std::vector<char> report(PAVRINO_REPORT_BYTES, 'x');
  EXPECT_EQ(PavrinoWalkPage(0, page.data(), 15, report.data()), 15);
  EXPECT_STREQ(report.data(), "") << "the releasing record is the 16th";
  EXPECT_EQ(PavrinoWalkPage(0, page.data() + 15 * 64, 1, report.data()), 1);
  EXPECT_STREQ(report.data(), ".0233");
}

}  // namespace
