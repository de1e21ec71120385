// The host's report parser (pavrino/PavrinoReport.h): EventReports split
// into events, caller-ID texts into fields and error texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pavrino/PavrinoReport.h"

namespace {

struct Expected {
  PavrinoEventKind kind;
  int channel;
  char digit;
  std::int64_t value;
  std::string text;  // caller ID: its text; unparsed: the rest
};

Expected Ring(int ch, std::int64_t n) { return {PAVRINO_EVENT_RING, ch, 0, n, ""}; }
Expected Tone(int ch, std::int64_t p) { return {PAVRINO_EVENT_TONE, ch, 0, p, ""}; }
Expected Dtmf(int ch, char d, std::int64_t hold) { return {PAVRINO_EVENT_DTMF, ch, d, hold, ""}; }
Expected Cid(int ch, const std::string& text) { return {PAVRINO_EVENT_CALLER_ID, ch, 0, 0, text}; }
Expected Rest(const std::string& rest) { return {PAVRINO_EVENT_UNPARSED, -1, 0, 0, rest}; }

struct Case {
  std::string report;
  std::vector<Expected> events;
};

// Parses `report` and checks the events against `expected`, and that the
// entries lie in the report one after the other and make up all of it.
void Check(const std::string& report, PavrinoTextEnd textEnd, const std::vector<Expected>& expected) {
  SCOPED_TRACE("report \"" + report + "\"");
  PavrinoReportCursor cursor;
  PavrinoReportBeginLength(&cursor, report.data(), report.size(), textEnd);
  PavrinoReportEvent e;
  std::size_t n = 0, covered = 0;
  while (PavrinoReportNext(&cursor, &e)) {
    ASSERT_LT(n, expected.size()) << "more events than expected";
    const Expected& x = expected[n++];
    EXPECT_EQ(e.kind, x.kind);
    EXPECT_EQ(e.channel, x.channel);
    EXPECT_EQ(e.digit, x.digit);
    EXPECT_EQ(e.value, x.value);
    EXPECT_EQ(e.text == nullptr ? "" : std::string(e.text, e.textLength), x.text);
    EXPECT_EQ(e.entry, report.data() + covered);
    covered += e.entryLength;
  }
  EXPECT_EQ(n, expected.size());
  EXPECT_EQ(covered, report.size());
}

TEST(ReportParser, PollReports) {
  const Case cases[] = {
      {"", {}},
      // The entries of the event table, one of each code.
      {".0320", {Ring(0, 20)}},
      {".74100000", {Tone(7, 100000)}},
      {".2257", {Dtmf(2, '5', 7)}},
      {".51CID1", {Cid(5, "CID1")}},
      {".0320.04100000", {Ring(0, 20), Tone(0, 100000)}},
      {".21|T03151230|R5550100", {Cid(2, "|T03151230|R5550100")}},
      {".61|T03151230|R5550100|NABC.6257", {Cid(6, "|T03151230|R5550100|NABC"), Dtmf(6, '5', 7)}},
      {".72#12.6299.02*3.32D100.12A3", {Dtmf(7, '#', 12), Dtmf(6, '9', 9), Dtmf(0, '*', 3), Dtmf(3, 'D', 100),
                                        Dtmf(1, 'A', 3)}},
      {".11CID2-130.11CID3.0317", {Cid(1, "CID2-130"), Cid(1, "CID3"), Ring(0, 17)}},
      // Dots inside a caller-ID text that begin no entry stay in the text.
      {".31|T12251030|R5550100|NDR.2105 X.0320", {Cid(3, "|T12251030|R5550100|NDR.2105 X"), Ring(0, 20)}},
      {".41|T12251030|R+44.20.7946.42*4", {Cid(4, "|T12251030|R+44.20.7946"), Dtmf(4, '*', 4)}},
      {".01|NA.B.", {Cid(0, "|NA.B.")}},
      {".01|N...01|NB", {Cid(0, "|N.."), Cid(0, "|NB")}},
      // A text holding a well-formed entry is split there.
      {".21|NST. JOHN.3253", {Cid(2, "|NST. JOHN"), Dtmf(3, '5', 3)}},
      // Truncated entries: the rest is handed back as it stands.
      {".", {Rest(".")}},
      {".0", {Rest(".0")}},
      {".03", {Rest(".03")}},
      {".025", {Rest(".025")}},
      {".51CI", {Rest(".51CI")}},
      {".51", {Rest(".51")}},
      {".0320.", {Ring(0, 20), Rest(".")}},
      {".0320.2", {Ring(0, 20), Rest(".2")}},
      // Garbage: channels beyond 7, unknown codes, bytes after a number.
      {"garbage", {Rest("garbage")}},
      {"0320", {Rest("0320")}},
      {".8320", {Rest(".8320")}},
      {".0520", {Rest(".0520")}},
      {".0320.9312", {Ring(0, 20), Rest(".9312")}},
      {".0320x.0320", {Rest(".0320x.0320")}},
      {".02X3", {Rest(".02X3")}},
      {".51X", {Rest(".51X")}},
      {std::string(".0320\0.0320", 11), {Rest(std::string(".0320\0.0320", 11))}},
      {std::string(".01|N\xC9\0\xFF.0320", 13), {Cid(0, std::string("|N\xC9\0\xFF", 5)), Ring(0, 20)}},
      // A number too long for 64 bits is held at its largest value.
      {".04123456789012345678901234567890", {Tone(0, INT64_MAX)}},
  };
  for (const Case& c : cases) Check(c.report, PAVRINO_TEXT_TO_NEXT_ENTRY, c.events);
}

// Every number up to 2^63 - 1 = 9223372036854775807 comes out exactly, in
// each of the three numeric entries; from 2^63 on it is held there.
TEST(ReportParser, NumbersUpToTheLargest64BitValueAreExact) {
  const struct {
    const char* digits;
    std::int64_t value;
  } numbers[] = {
      {"9223372036854775799", 9223372036854775799LL},
      {"9223372036854775800", 9223372036854775800LL},
      {"9223372036854775801", 9223372036854775801LL},
      {"9223372036854775805", 9223372036854775805LL},
      {"9223372036854775806", 9223372036854775806LL},
      {"9223372036854775807", INT64_MAX},
      {"0009223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"9223372036854775809", INT64_MAX},
      {"9223372036854775810", INT64_MAX},
      {"18446744073709551615", INT64_MAX},
      {"92233720368547758070", INT64_MAX},
      {"99999999999999999999999", INT64_MAX},
  };
  for (const auto& n : numbers) {
    const std::string digits = n.digits;
    Check(".03" + digits, PAVRINO_TEXT_TO_NEXT_ENTRY, {Ring(0, n.value)});
    Check(".74" + digits + ".0320", PAVRINO_TEXT_TO_NEXT_ENTRY, {Tone(7, n.value), Ring(0, 20)});
    Check(".52#" + digits, PAVRINO_TEXT_TO_NEXT_ENTRY, {Dtmf(5, '#', n.value)});
  }
}

TEST(ReportParser, OneRecordsTextRunsToTheEnd) {
  const Case cases[] = {
      {".21|NST. JOHN.3253", {Cid(2, "|NST. JOHN.3253")}},
      {".0320.04100000.0257.01|NA.0320", {Ring(0, 20), Tone(0, 100000), Dtmf(0, '5', 7), Cid(0, "|NA.0320")}},
      {".51CID1", {Cid(5, "CID1")}},
      {".0320.9312", {Ring(0, 20), Rest(".9312")}},
  };
  for (const Case& c : cases) Check(c.report, PAVRINO_TEXT_TO_END, c.events);
}

// A report buffer without its NUL is read no further than the report's size.
TEST(ReportParser, BufferWithoutNulIsReadToTheReportSizeOnly) {
  std::vector<char> full(PAVRINO_REPORT_BYTES, '.');
  PavrinoReportCursor cursor;
  PavrinoReportBegin(&cursor, full.data(), PAVRINO_TEXT_TO_NEXT_ENTRY);
  PavrinoReportEvent e;
  ASSERT_TRUE(PavrinoReportNext(&cursor, &e));
  EXPECT_EQ(e.kind, PAVRINO_EVENT_UNPARSED);
  EXPECT_EQ(e.entryLength, static_cast<std::size_t>(PAVRINO_REPORT_BYTES - 1));
  EXPECT_FALSE(PavrinoReportNext(&cursor, &e));

  const char report[] = ".0320\0.04100000";
  PavrinoReportBegin(&cursor, report, PAVRINO_TEXT_TO_NEXT_ENTRY);
  ASSERT_TRUE(PavrinoReportNext(&cursor, &e));
  EXPECT_EQ(e.entryLength, 5u);
  EXPECT_FALSE(PavrinoReportNext(&cursor, &e));
}

TEST(ReportParser, CallerIdFields) {
  struct Field {
    char tag;
    std::string data;
  };
  struct FieldCase {
    std::string text;
    std::vector<Field> fields;
  };
  const FieldCase cases[] = {
      {"|T03151230|R5550100", {{'T', "03151230"}, {'R', "5550100"}}},
      {"|T03151230|R5550100|NABC", {{'T', "03151230"}, {'R', "5550100"}, {'N', "ABC"}}},
      {"|T03151230|R", {{'T', "03151230"}, {'R', ""}}},
      {"|L5551234|NDR.2105 X", {{'L', "5551234"}, {'N', "DR.2105 X"}}},
      {"|R+44.20.7946", {{'R', "+44.20.7946"}}},
      {std::string("|N\xC9\0", 4), {{'N', std::string("\xC9\0", 2)}}},
      {"||NA|", {{'N', "A"}}},
      {"|", {}},
      {"", {}},
      {"CID1", {}},
      {"T03|R5", {}},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    PavrinoCallerIdFieldCursor cursor;
    PavrinoCallerIdFieldsBegin(&cursor, c.text.data(), c.text.size());
    PavrinoCallerIdField f;
    std::size_t n = 0;
    while (PavrinoCallerIdNextField(&cursor, &f)) {
      ASSERT_LT(n, c.fields.size());
      EXPECT_EQ(f.tag, c.fields[n].tag);
      EXPECT_EQ(std::string(f.data, f.length), c.fields[n].data);
      ++n;
    }
    EXPECT_EQ(n, c.fields.size());
  }
}

TEST(ReportParser, CallerIdErrorTexts) {
  const struct {
    const char* text;
    PavrinoCallerIdError error;
  } cases[] = {
      {"CID1", PAVRINO_CALLER_ID_SHORT},
      {"CID2-130", PAVRINO_CALLER_ID_UNKNOWN_TYPE},
      {"CID2-0", PAVRINO_CALLER_ID_UNKNOWN_TYPE},
      {"CID3", PAVRINO_CALLER_ID_CHECKSUM},
      {"CID2-", PAVRINO_CALLER_ID_OK},
      {"CID2-13x", PAVRINO_CALLER_ID_OK},
      {"CID12", PAVRINO_CALLER_ID_OK},
      {"CID", PAVRINO_CALLER_ID_OK},
      {"|T03151230", PAVRINO_CALLER_ID_OK},
      {"|NCID1", PAVRINO_CALLER_ID_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PavrinoCallerIdErrorOf(c.text, std::string(c.text).size()), c.error);
  }
}

}  // namespace
