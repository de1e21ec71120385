// The monitor's text handling: EventReports split into events, caller-ID
// texts read, and the output lines.
#include <gtest/gtest.h>

#include "EventFormat.h"
#include "ReportText.h"

namespace pavrino::tools {
void PrintTo(const Event& e, std::ostream* os) {
  *os << "{kind " << static_cast<int>(e.kind) << " ch " << e.channel << " digit '" << (e.digit ? e.digit : ' ')
      << "' value " << e.value << " text \"" << e.text << "\"}";
}
}  // namespace pavrino::tools

namespace {

using namespace pavrino::monitor;
using namespace pavrino::tools;

Event Ring(int ch, std::int64_t n) { return {EventKind::Ring, ch, 0, n, ""}; }
Event Tone(int ch, std::int64_t p) { return {EventKind::Tone, ch, 0, p, ""}; }
Event Dtmf(int ch, char d, std::int64_t hold) { return {EventKind::Dtmf, ch, d, hold, ""}; }
Event Cid(int ch, const std::string& text) { return {EventKind::CallerId, ch, 0, 0, text}; }
Event Unparsed(const std::string& rest) { return {EventKind::Unparsed, -1, 0, 0, rest}; }

TEST(ReportParse, SplitsReportsIntoEvents) {
  struct Case {
    std::string report;
    std::vector<Event> events;
  };
  const Case cases[] = {
      {"", {}},
      {".0320", {Ring(0, 20)}},
      {".74100000", {Tone(7, 100000)}},
      {".2257", {Dtmf(2, '5', 7)}},
      {".51CID1", {Cid(5, "CID1")}},
      {".0320.04100000", {Ring(0, 20), Tone(0, 100000)}},
      {".21|T03151230|R5550100", {Cid(2, "|T03151230|R5550100")}},
      {".72#12.6299.02*3.32D100", {Dtmf(7, '#', 12), Dtmf(6, '9', 9), Dtmf(0, '*', 3), Dtmf(3, 'D', 100)}},
      // A caller-ID text runs to the next entry, dots of its own included.
      {".21|T03151230|R5550100|NST. JOHN.3253", {Cid(2, "|T03151230|R5550100|NST. JOHN"), Dtmf(3, '5', 3)}},
      {".11CID2-130.11CID3.0317", {Cid(1, "CID2-130"), Cid(1, "CID3"), Ring(0, 17)}},
      {".41|NA.B.4", {Cid(4, "|NA.B.4")}},
      // Anything else is handed back as it stands.
      {"garbage", {Unparsed("garbage")}},
      {".0320.9312", {Ring(0, 20), Unparsed(".9312")}},
      {".0320x", {Unparsed(".0320x")}},
      {".02X3", {Unparsed(".02X3")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(ParseReport(c.report), c.events);
  }
}

// In one record's report the caller-ID text is the last entry: it runs to the
// end, whatever it holds.
TEST(ReportParse, OneRecordsCallerIdTextRunsToTheEnd) {
  struct Case {
    std::string report;
    std::vector<Event> events;
  };
  const Case cases[] = {
      {".21|T03151230|R5550100|NST. JOHN.3253", {Cid(2, "|T03151230|R5550100|NST. JOHN.3253")}},
      {".0320.04100000.0257.01|NA.B.4", {Ring(0, 20), Tone(0, 100000), Dtmf(0, '5', 7), Cid(0, "|NA.B.4")}},
      {".51CID1", {Cid(5, "CID1")}},
      {".0320.9312", {Ring(0, 20), Unparsed(".9312")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(ParseReport(c.report, CallerIdEnd::ReportEnd), c.events);
  }
}

TEST(ReportText, JsonStrings) {
  EXPECT_EQ(JsonString(""), "\"\"");
  EXPECT_EQ(JsonString("a \"b\" \\ ~"), "\"a \\\"b\\\" \\\\ ~\"");
  EXPECT_EQ(JsonString(std::string("\x00\x1F\x7F\x80\xFF", 5)), "\"\\u0000\\u001f\\u007f\\u0080\\u00ff\"");
}

TEST(ReportParse, CallerIdTexts) {
  using F = std::vector<CallerIdField>;
  EXPECT_EQ(CallerIdFields("|T03151230|R5550100|NABC"), (F{{'T', "03151230"}, {'R', "5550100"}, {'N', "ABC"}}));
  EXPECT_EQ(CallerIdFields("|T03151230|R"), (F{{'T', "03151230"}, {'R', ""}}));
  EXPECT_EQ(CallerIdFields("CID1"), F{});
  EXPECT_EQ(CallerIdError("CID1"), "length below 5");
  EXPECT_EQ(CallerIdError("CID2-130"), "unknown message type 130");
  EXPECT_EQ(CallerIdError("CID2-0"), "unknown message type 0");
  EXPECT_EQ(CallerIdError("CID3"), "checksum error");
  EXPECT_EQ(CallerIdError("|T03151230"), "");
  EXPECT_DOUBLE_EQ(HoldMilliseconds(7), 108.5);
}

TEST(EventFormat, HumanLines) {
  struct Case {
    Event event;
    const char* line;
  };
  const Case cases[] = {
      {Dtmf(2, '5', 7), "  0.123s  dev0 ch 2  DTMF 5  held 7 windows (108 ms)"},
      {Ring(0, 17), "  0.123s  dev0 ch 0  RING count 17"},
      {Tone(5, 103000), "  0.123s  dev0 ch 5  TONE 450 Hz power 103000"},
      {Cid(1, "|T12251030|R5550100|NCITY LIBRARY"),
       "  0.123s  dev0 ch 1  CALLER ID |T12251030|R5550100|NCITY LIBRARY  date 12-25 10:30  number 5550100  name "
       "CITY LIBRARY"},
      {Cid(1, "|T03151230|RP|NO"), "  0.123s  dev0 ch 1  CALLER ID |T03151230|RP|NO  date 03-15 12:30  number "
                                   "private (P)  name unavailable (O)"},
      {Cid(3, "|L5551234|NBOB"), "  0.123s  dev0 ch 3  CALLER ID |L5551234|NBOB  directory number 5551234  name BOB"},
      {Cid(3, "|N\xC9\x01"), "  0.123s  dev0 ch 3  CALLER ID |N\\xC9\\x01  name \\xC9\\x01"},
      {Cid(6, "CID1"), "  0.123s  dev0 ch 6  CALLER ID error: length below 5 (CID1)"},
      {Cid(6, "CID2-130"), "  0.123s  dev0 ch 6  CALLER ID error: unknown message type 130 (CID2-130)"},
      {Cid(6, "CID3"), "  0.123s  dev0 ch 6  CALLER ID error: checksum error (CID3)"},
      {Unparsed(".9"), "  0.123s  dev0 UNPARSED .9"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatHuman(0.1234, 0, c.event), c.line);
  EXPECT_EQ(FormatHuman(61.5, 7, Ring(1, 20)), " 61.500s  dev7 ch 1  RING count 20");
}

TEST(EventFormat, JsonObjects) {
  const std::string p = ",\"device\":1,\"path\":\"/dev/\\\"q\\\"\"";
  struct Case {
    Event event;
    std::string json;
  };
  const Case cases[] = {
      {Dtmf(2, '5', 7), "{\"time\":2.000" + p + ",\"channel\":2,\"kind\":\"dtmf\",\"digit\":\"5\",\"hold\":7,\"ms\":108.5}"},
      {Ring(0, 17), "{\"time\":2.000" + p + ",\"channel\":0,\"kind\":\"ring\",\"count\":17}"},
      {Tone(5, 103000), "{\"time\":2.000" + p + ",\"channel\":5,\"kind\":\"tone\",\"hz\":450,\"power\":103000}"},
      {Cid(1, "|T1225|N\"A\"\xC9\x01"),
       "{\"time\":2.000" + p +
           ",\"channel\":1,\"kind\":\"callerid\",\"text\":\"|T1225|N\\\"A\\\"\\u00c9\\u0001\",\"fields\":["
           "{\"tag\":\"T\",\"key\":\"date\",\"value\":\"1225\"},"
           "{\"tag\":\"N\",\"key\":\"name\",\"value\":\"\\\"A\\\"\\u00c9\\u0001\"}]}"},
      {Cid(1, "CID3"), "{\"time\":2.000" + p + ",\"channel\":1,\"kind\":\"callerid\",\"text\":\"CID3\",\"error\":\"checksum error\"}"},
      {Unparsed("x\\"), "{\"time\":2.000" + p + ",\"kind\":\"unparsed\",\"text\":\"x\\\\\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatJson(2.0, 1, "/dev/\"q\"", c.event), c.json);
}

}  // namespace
