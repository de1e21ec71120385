// The device layer over a recording file layer: which sectors are read, in
// what order and size, the two messages, the DeviceTable, and what a failed
// or short read does to each operation's result.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DtmfAudio.h"
#include "FakeFile.h"
#include "Pages.h"
#include "pavrino/PavrinoDevice.h"

namespace {

using namespace pavrino;
using namespace pavrino::testaudio;
using fake::Op;

constexpr std::uint32_t kSector = 512;

class Device : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 8; ++i) PavrinoClose(i);  // a clean table whatever an earlier test left
    fake::Reset();
  }

  // Opens `path`, returning the index; the message is checked elsewhere.
  static std::int32_t OpenQuietly(const std::string& path) {
    ::testing::internal::CaptureStdout();
    const std::int32_t device = PavrinoInit(path.c_str());
    ::testing::internal::GetCapturedStdout();
    return device;
  }

  // Slot 0 holds a run of three "5" windows that the next window without a
  // digit releases.
  static void StartRunOnSlot0() { ASSERT_TRUE(Feed(0, DigitBlocks('5', 3)).empty()); }
  // True when the run of StartRunOnSlot0 is still held: a silent window releases it.
  static bool RunSurvives() {
    const auto released = Feed(0, SilentBlocks(1));
    return released == std::vector<Release>{{3, '5', 3}};
  }

  // Reads and seeks as (offset, count) in issue order: a seek has count 0.
  static std::vector<std::pair<std::uint32_t, std::uint32_t>> SeeksAndReads() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const fake::Call& c : fake::Calls()) {
      if (c.op == Op::Seek) out.push_back({c.value, 0});
      if (c.op == Op::Read) out.push_back({c.position, c.value});
    }
    return out;
  }
};

TEST_F(Device, OpenMessagesGoToStandardOutput) {
  fake::FailOpenOf("/dev/missing");
  ::testing::internal::CaptureStdout();
  const std::int32_t opened = PavrinoInit("/dev/sdx");
  const std::int32_t failed = PavrinoInit("/dev/missing");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(failed, -1);
  EXPECT_EQ(out, "/dev/sdx opened. fd = 40.\nfailed to open /dev/missing!!!\n");
  ASSERT_EQ(fake::CallsOf(Op::Open).size(), 2u);
  EXPECT_EQ(fake::CallsOf(Op::Open)[0].path, "/dev/sdx");
}

TEST_F(Device, OpenTakesTheLowestFreeEntry) {
  EXPECT_EQ(OpenQuietly("a"), 0);
  EXPECT_EQ(OpenQuietly("b"), 1);
  EXPECT_EQ(OpenQuietly("c"), 2);
  EXPECT_NE(PavrinoClose(1), 0);
  EXPECT_EQ(OpenQuietly("d"), 1);
  EXPECT_EQ(OpenQuietly("e"), 3);
  // Entry 1 now holds the handle of "d", the fourth one handed out.
  PavrinoClose(1);
  EXPECT_EQ(fake::CallsOf(Op::Close).back().handle, fake::kFirstHandle + 3);
}

// A host that probes for a ninth device keeps the state of the eight open
// ones: held digits and caller-ID messages in progress survive the probe.
TEST_F(Device, NinthOpenClosesItsHandleAndFailsWithoutResetting) {
  for (int i = 0; i < 8; ++i) ASSERT_EQ(OpenQuietly("d" + std::to_string(i)), i);
  StartRunOnSlot0();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(PavrinoInit("ninth"), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ninth opened. fd = 48.\n");
  const auto& calls = fake::Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.back().op, Op::Close);
  EXPECT_EQ(calls.back().handle, 48);
  EXPECT_TRUE(RunSurvives()) << "a full table resets nothing, as a failed open";
  // The table is unchanged: entry i still holds handle 40 + i.
  for (int i = 0; i < 8; ++i) {
    PavrinoClose(i);
    EXPECT_EQ(fake::CallsOf(Op::Close).back().handle, fake::kFirstHandle + i);
  }
}

TEST_F(Device, OnlyASuccessfulOpenResetsTheDetectors) {
  struct Case {
    const char* what;
    bool openFails;
    bool runSurvives;
  };
  for (const Case& c : {Case{"successful open", false, false}, Case{"failed open", true, true}}) {
    SCOPED_TRACE(c.what);
    SetUp();
    ASSERT_EQ(OpenQuietly("first"), 0);
    StartRunOnSlot0();
    if (c.openFails) fake::FailOpenOf("second");
    EXPECT_EQ(OpenQuietly("second"), c.openFails ? -1 : 1);
    EXPECT_EQ(RunSurvives(), c.runSurvives);
    if (c.openFails) {
      EXPECT_EQ(OpenQuietly("third"), 1) << "a failed open leaves the table unchanged";
    }
  }
}

TEST_F(Device, CloseFreesTheEntryEvenWhenTheCloseFails) {
  ASSERT_EQ(OpenQuietly("a"), 0);
  StartRunOnSlot0();
  fake::FailClose(0);
  EXPECT_EQ(PavrinoClose(0), 0);
  EXPECT_EQ(fake::CallsOf(Op::Close).at(0).handle, fake::kFirstHandle);
  EXPECT_TRUE(RunSurvives()) << "closing resets nothing";
  EXPECT_EQ(OpenQuietly("b"), 0);
  EXPECT_NE(PavrinoClose(0), 0);
  EXPECT_EQ(fake::CallsOf(Op::Close).at(1).handle, fake::kFirstHandle + 1);
}

TEST_F(Device, VolumeCommandsReadOneSectorPerChannelInChannelOrder) {
  struct Case {
    std::vector<std::uint8_t> volumes;
    std::vector<std::uint32_t> sectors;  // sector 80 + volume * 8 + channel
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, {80, 81, 82, 83, 84, 85, 86, 87}},
      {{0, 0, 0, 0, 0, 0, 0, 255}, {80, 81, 82, 83, 84, 85, 86, 2127}},
      {{0, 0, 0, 0, 0, 0, 5, 0}, {80, 81, 82, 83, 84, 85, 126, 87}},  // 126: the StatusPage sector
      {{1, 2, 3, 4, 5, 6, 7, 8}, {88, 97, 106, 115, 124, 133, 142, 151}},
      {{255, 255, 255, 255, 255, 255, 255, 255}, {2120, 2121, 2122, 2123, 2124, 2125, 2126, 2127}},
  };
  for (const Case& c : cases) {
    SetUp();
    ASSERT_EQ(OpenQuietly("dev"), 0);
    ASSERT_EQ(OpenQuietly("dev"), 1);
    const std::size_t before = fake::Calls().size();
    EXPECT_NE(PavrinoSetVolumes(1, c.volumes.data()), 0);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
    for (std::uint32_t s : c.sectors) {
      expected.push_back({s * kSector, 0});
      expected.push_back({s * kSector, kSector});
    }
    EXPECT_EQ(SeeksAndReads(), expected);
    for (std::size_t i = before; i < fake::Calls().size(); ++i)
      EXPECT_EQ(fake::Calls()[i].handle, fake::kFirstHandle + 1) << "the handle of device 1";
  }
  EXPECT_EQ(2127u * kSector, 1089024u);
  EXPECT_EQ(126u * kSector, 64512u);
}

TEST_F(Device, SetVolumesIssuesAllEightAndSucceedsOnlyWhenAllArrived) {
  struct Case {
    const char* what;
    void (*inject)();
    std::int32_t ok;
    std::size_t reads;  // a command whose positioning failed is not read at a wrong place
  };
  const Case cases[] = {
      {"all arrive", [] {}, 1, 8},
      {"third read fails", [] { fake::FailRead(2); }, 0, 8},
      {"first read fails", [] { fake::FailRead(0); }, 0, 8},
      {"eighth read fails", [] { fake::FailRead(7); }, 0, 8},
      {"third positioning fails", [] { fake::FailSeek(2); }, 0, 7},
      {"fifth read short", [] { fake::ShortRead(4, 511); }, 0, 8},
      {"first read empty", [] { fake::ShortRead(0, 0); }, 0, 8},
  };
  const std::uint8_t volumes[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ASSERT_EQ(OpenQuietly("dev"), 0);
    c.inject();
    EXPECT_EQ(PavrinoSetVolumes(0, volumes) != 0, c.ok != 0);
    EXPECT_EQ(fake::CallsOf(Op::Seek).size(), 8u) << "all eight commands are issued";
    EXPECT_EQ(fake::CallsOf(Op::Read).size(), c.reads);
  }
}

TEST_F(Device, ReadStatusReadsTheStatusPageAndSucceedsOnlyWhenAll512Arrived) {
  std::vector<std::uint8_t> status(kSector);
  for (std::size_t i = 0; i < status.size(); ++i) status[i] = static_cast<std::uint8_t>(i * 7 + 3);
  struct Case {
    const char* what;
    void (*inject)();
    bool ok;
  };
  const Case cases[] = {
      {"all arrive", [] {}, true},
      {"positioning fails", [] { fake::FailSeek(0); }, false},
      {"read fails", [] { fake::FailRead(0); }, false},
      {"511 bytes", [] { fake::ShortRead(0, 511); }, false},
      {"no bytes", [] { fake::ShortRead(0, 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fake::Write(64512, status);
    ASSERT_EQ(OpenQuietly("dev"), 0);
    c.inject();
    std::vector<std::uint8_t> got(kSector, 0);
    EXPECT_EQ(PavrinoReadStatus(0, got.data()) != 0, c.ok);
    using P = std::pair<std::uint32_t, std::uint32_t>;
    if (c.ok) {
      EXPECT_EQ(got, status);
      EXPECT_EQ(SeeksAndReads(), (std::vector<P>{{64512, 0}, {64512, PAVRINO_STATUS_PAGE_BYTES}}));
    }
  }
}

// The poll over the recording layer. The device image holds a DataPage of
// 256 silent channel-0 records; slot 0 holds a run of three "5" windows, and
// the caller's page buffer holds stale silent records too. Walking any four
// records would release the run into the report.
TEST_F(Device, ReadDataReadsTheDataPageAndWalksOnlyWhatArrived) {
  struct Case {
    const char* what;
    void (*inject)();
    std::int32_t result;
    const char* report;
    bool positioned;
    int blocksUntilRelease;  // further silent blocks the run needs (0: released by the poll)
  };
  const Case cases[] = {
      {"whole page", [] {}, 256, ".0253", true, 0},
      {"positioning fails", [] { fake::FailSeek(0); }, -1, "", false, 4},
      {"read fails", [] { fake::FailRead(0); }, -1, "", true, 4},
      {"three records and a part", [] { fake::ShortRead(0, 3 * 64 + 10); }, 3, "", true, 1},
      {"nothing arrives", [] { fake::ShortRead(0, 0); }, 0, "", true, 4},
      {"all but one byte", [] { fake::ShortRead(0, 16383); }, 255, ".0253", true, 0},
  };
  testsupport::Page silentPage = testsupport::EmptyPage();
  for (int i = 0; i < 256; ++i) testsupport::WriteRecord(silentPage, i, 0, 255, nullptr, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fake::Write(10240, silentPage);
    ASSERT_EQ(OpenQuietly("dev"), 0);
    StartRunOnSlot0();
    c.inject();
    std::vector<std::uint8_t> page = silentPage;  // stale contents of the caller's buffer
    std::vector<char> report(PAVRINO_REPORT_BYTES, 'x');
    EXPECT_EQ(PavrinoReadData(0, page.data(), report.data()), c.result);
    EXPECT_STREQ(report.data(), c.report);
    using P = std::pair<std::uint32_t, std::uint32_t>;
    const auto io = SeeksAndReads();
    ASSERT_FALSE(io.empty());
    EXPECT_EQ(io[0], P(10240, 0));
    if (c.positioned) {
      EXPECT_EQ(io, (std::vector<P>{{10240, 0}, {10240, PAVRINO_DATA_PAGE_BYTES}}));
    }
    if (c.blocksUntilRelease > 0) {
      const auto released = Feed(0, SilentBlocks(1));
      EXPECT_EQ(released, (std::vector<Release>{{c.blocksUntilRelease - 1, '5', 3}}));
    }
  }
}

TEST_F(Device, ReadDataUsesTheDevicesOwnHandleAndSlots) {
  ASSERT_EQ(OpenQuietly("a"), 0);
  ASSERT_EQ(OpenQuietly("b"), 1);
  // Device 1, channel 2: slot 10. A run of three "9" windows, then silence.
  testsupport::Page page = testsupport::EmptyPage();
  const Blocks blocks = Join({DigitBlocks('9', 3), SilentBlocks(1)});
  for (std::size_t i = 0; i < blocks.size(); ++i)
    testsupport::WriteRecord(page, static_cast<int>(i), 2, 255, blocks[i].data());
  fake::Write(10240, page);
  std::vector<std::uint8_t> buffer(PAVRINO_DATA_PAGE_BYTES);
  std::vector<char> report(PAVRINO_REPORT_BYTES);
  EXPECT_EQ(PavrinoReadData(1, buffer.data(), report.data()), 16);
  EXPECT_STREQ(report.data(), ".2293");
  EXPECT_EQ(buffer, page);
  for (const fake::Call& c : fake::Calls()) {
    if (c.op == Op::Seek || c.op == Op::Read) {
      EXPECT_EQ(c.handle, fake::kFirstHandle + 1);
    }
  }
}

TEST_F(Device, OnlyOpeningWritesToStandardOutput) {
  ASSERT_EQ(OpenQuietly("a"), 0);
  std::vector<std::uint8_t> buffer(PAVRINO_DATA_PAGE_BYTES);
  std::vector<char> report(PAVRINO_REPORT_BYTES);
  const std::uint8_t volumes[8] = {};
  ::testing::internal::CaptureStdout();
  PavrinoReadStatus(0, buffer.data());
  PavrinoSetVolumes(0, volumes);
  PavrinoReadData(0, buffer.data(), report.data());
  fake::FailRead(10);  // the second poll's read
  PavrinoReadData(0, buffer.data(), report.data());
  PavrinoClose(0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
