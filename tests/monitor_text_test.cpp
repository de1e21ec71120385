// The monitor's text handling: EventReports split into events, caller-ID
// texts read, and the output lines.
#include <gtest/gtest.h>

#include "EventFormat.h"
#include "Calls.h"
#include "LineMonitor.h"
#include "Options.h"
#include "Settings.h"
#include "ReportText.h"
#include "pavrino/PavrinoDevice.h"

#include <algorithm>
#include <sstream>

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
      // A date of eight bytes that are not all digits is shown as it came, escaped.
      {Cid(3, "|T1\x1B[2J1230"), "  0.123s  dev0 ch 3  CALLER ID |T1\\x1B[2J1230  date 1\\x1B[2J1230"},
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

namespace {

using pavrino::monitor::IsSilent;
using pavrino::monitor::LineCalls;
using pavrino::monitor::Note;

// Runs a line through a script of polls, one per word: "a" a block of audio,
// "s" a silent block ("s*5" five polls of one), "R17" a ring count, "D5" a
// digit, "T" a tone, "C<text>" a caller-ID text; "end" stops monitoring.
// Returns the notes, times in blocks of 62 samples.
std::vector<std::string> PlayLine(const std::string& script, int gapBlocks) {
  LineCalls line(gapBlocks * 62);
  std::vector<Note> notes;
  std::vector<std::string> out;
  std::uint8_t audio[62], silent[62];
  for (int i = 0; i < 62; ++i) {
    audio[i] = static_cast<std::uint8_t>(i % 2 ? 100 : 156);
    silent[i] = 128;
  }
  auto blocks = [](std::int64_t samples) { return std::to_string(samples / 62); };
  std::istringstream words(script);
  for (std::string w; words >> w;) {
    int times = 1;
    if (w.find('*') != std::string::npos) {
      times = std::stoi(w.substr(w.find('*') + 1));
      w = w.substr(0, w.find('*'));
    }
    for (int t = 0; t < times; ++t) {
      if (w == "a" || w == "s") line.Audio(w == "a" ? audio : silent, 62, &notes);
      else if (w[0] == 'R') line.OnEvent(Ring(0, std::stoi(w.substr(1))), &notes);
      else if (w[0] == 'D') line.OnEvent(Dtmf(0, w[1], 3), &notes);
      else if (w == "T") line.OnEvent(Tone(0, 100000), &notes);
      else if (w[0] == 'C') line.OnEvent(Cid(0, w.substr(1)), &notes);
      if (w == "end") line.Finish(&notes);
      else line.Settle(&notes);
    }
  }
  for (const Note& n : notes) {
    if (n.kind == Note::CallStarted) out.push_back("start " + blocks(n.call.start));
    if (n.kind == Note::BurstEnded)
      out.push_back("burst " + std::to_string(n.burst.firstCount) + "-" + std::to_string(n.burst.lastCount));
    if (n.kind == Note::CallEnded) {
      std::string fields;
      for (const auto& f : n.call.callerId) fields += std::string(1, f.tag) + "=" + f.data + " ";
      out.push_back("call " + blocks(n.call.start) + "-" + blocks(n.call.end) + " " + fields + "digits=" +
                    n.call.digits + " rings=" + std::to_string(n.call.rings) + " tones=" +
                    std::to_string(n.call.tones) + (n.call.callerIdError.empty() ? "" : " error=" + n.call.callerIdError) +
                    " events=" + std::to_string(n.call.eventCount));
    }
  }
  return out;
}

TEST(Calls, GroupEachLinesAudioAndEvents) {
  struct Case {
    const char* script;
    int gap;  // blocks
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      // Audio after silence starts a call; the gap of silence ends it, at
      // the end of the last audio.
      {"s*3 a a s*5", 5, {"start 3", "call 3-5 digits= rings=0 tones=0 events=0"}},
      {"s*3 a a s*4", 5, {"start 3"}},
      // Silence shorter than the gap stays inside the call.
      {"a s*4 a s*5", 5, {"start 0", "call 0-6 digits= rings=0 tones=0 events=0"}},
      {"a s*5 a s*5", 5,
       {"start 0", "call 0-1 digits= rings=0 tones=0 events=0", "start 6", "call 6-7 digits= rings=0 tones=0 events=0"}},
      // An event starts a call in silence and counts as activity.
      {"s s D5 s*4 D1 s*5", 5, {"start 2", "call 2-6 digits=51 rings=0 tones=0 events=2"}},
      {"a T a T D7 s*5", 5, {"start 0", "call 0-2 digits=7 rings=0 tones=2 events=3"}},
      // Caller ID: the fields of the last text with fields; an error text
      // later keeps them.
      {"a C|T12251030|R5550100|NBOB a CCID3 s*5", 5,
       {"start 0", "call 0-2 T=12251030 R=5550100 N=BOB digits= rings=0 tones=0 error=CID3 events=2"}},
      // Stopping ends the call in progress.
      {"s a a end", 5, {"start 1", "call 1-3 digits= rings=0 tones=0 events=0"}},
      {"s s end", 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(PlayLine(c.script, c.gap), c.notes);
  }
}

TEST(Calls, RingCountsCollapseIntoBursts) {
  // 65 blocks (4030 samples) are past the 4000 samples after which a burst
  // without a new count has ended.
  struct Case {
    const char* script;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"a R17 a R18 a R19 a s*65 end", {"start 0", "burst 17-19", "call 0-4 digits= rings=1 tones=0 events=3"}},
      {"a R17 a R18 a s*64 end", {"start 0", "burst 17-18", "call 0-3 digits= rings=1 tones=0 events=2"}},
      // A count that does not rise starts the next burst.
      {"a R17 a R18 a R17 a R18 a end",
       {"start 0", "burst 17-18", "burst 17-18", "call 0-5 digits= rings=2 tones=0 events=4"}},
      {"a R17 a R17 end", {"start 0", "burst 17-17", "burst 17-17", "call 0-2 digits= rings=2 tones=0 events=2"}},
      // Rising counts after a long pause are a burst of their own.
      {"a R17 a R18 s*65 a R19 a end",
       {"start 0", "burst 17-18", "burst 19-19", "call 0-69 digits= rings=2 tones=0 events=3"}},
      // The report caps the count at 127: a ring that goes on past it
      // reports 127 again and again, and stays one burst.
      {"a R126 a R127 a R127 a R127 a end", {"start 0", "burst 126-127", "call 0-5 digits= rings=1 tones=0 events=4"}},
      {"a R127 a R127 s*65 a R127 a end",
       {"start 0", "burst 127-127", "burst 127-127", "call 0-69 digits= rings=2 tones=0 events=3"}},
      {"a R127 a R17 end", {"start 0", "burst 127-127", "burst 17-17", "call 0-2 digits= rings=2 tones=0 events=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(PlayLine(c.script, 200), c.notes);
  }
}

TEST(Calls, ACallThatNeverEndsKeepsItsFirstEventsOnly) {
  LineCalls line(62);
  std::vector<Note> notes;
  const std::size_t played = pavrino::monitor::kKeptCallEvents + 5;
  for (std::size_t i = 0; i < played; ++i) line.OnEvent(Dtmf(0, '5', 3), &notes);
  EXPECT_EQ(line.call().events.size(), pavrino::monitor::kKeptCallEvents);
  EXPECT_EQ(line.call().digits.size(), pavrino::monitor::kKeptCallEvents);
  EXPECT_EQ(line.call().eventCount, static_cast<std::int64_t>(played));
}

TEST(Calls, SilenceIsWithinFourStepsOfTheZeroLevel) {
  struct Case {
    std::uint8_t sample;
    bool silent;
  };
  const Case cases[] = {{128, true}, {124, true}, {132, true}, {123, false}, {133, false}, {0, false}, {255, false}};
  for (const Case& c : cases) {
    std::uint8_t block[62];
    std::fill(block, block + 62, 128);
    block[61] = c.sample;
    EXPECT_EQ(IsSilent(block, 62), c.silent) << int(c.sample);
  }
}

TEST(EventFormat, ACallsSummaryNamesItsRecordingAndWhatBecameOfIt) {
  Call call;
  call.start = 16000;
  call.end = 48000;
  call.digits = "42";
  struct Case {
    std::vector<std::string> parts;  // the recording's files; none: not recorded
    bool incomplete;
    std::string human, json;  // the summary's ends
  };
  const Case cases[] = {
      {{}, false, "digits 42  rings 0  tones 0", "\"events\":0,\"recording\":null}"},
      {{"a.wav"}, false, "tones 0  recording a.wav", "\"recording\":\"a.wav\"}"},
      {{"a.wav"}, true, "tones 0  recording a.wav (incomplete)", "\"recording\":\"a.wav\",\"recording_incomplete\":true}"},
      {{"a.wav", "a-part2.wav", "a-part3.wav"}, false, "recording a.wav and a-part2.wav and a-part3.wav",
       "\"recording\":\"a.wav\",\"recording_parts\":[\"a-part2.wav\",\"a-part3.wav\"]}"},
  };
  for (const Case& c : cases) {
    CallPlace place;
    place.path = "/dev/x";
    place.channel = 1;
    if (!c.parts.empty()) place.recording = c.parts[0];
    if (c.parts.size() > 1) place.recordingParts.assign(c.parts.begin() + 1, c.parts.end());
    place.recordingIncomplete = c.incomplete;
    const std::string human = DescribeCall(place, call), json = CallJson(0.5, place, call);
    SCOPED_TRACE(human);
    EXPECT_EQ(human.substr(0, 40), "dev0 ch 1  CALL  2.00 s  no caller ID  d");
    EXPECT_EQ(human.substr(human.size() - c.human.size()), c.human);
    EXPECT_EQ(json.substr(json.size() - c.json.size()), c.json);
  }
}

// What the lines get from one poll: a recorder of the calls that start and
// end and of every block of audio in them.
struct CallLog : pavrino::monitor::Output {
  void CallStarted(pavrino::monitor::Line& line, const pavrino::monitor::Moment&) override {
    log.push_back("start ch" + std::to_string(line.place.channel));
  }
  void Audio(pavrino::monitor::Line&, const std::uint8_t* samples, std::size_t, bool) override {
    blocks.push_back(samples[0]);
  }
  void CallEnded(pavrino::monitor::Line& line, const pavrino::monitor::Moment&, const Call& call) override {
    log.push_back("call ch" + std::to_string(line.place.channel) + " " + std::to_string(call.end - call.start) +
                  " samples");
  }
  std::vector<std::string> log;
  std::vector<std::uint8_t> blocks;  // the first sample of each block
};

TEST(LineMonitor, TakesExactlyTheRecordsThePollWalked) {
  // A read that ends inside a record: the poll walked the whole records
  // before it (here 2 of channel 3), while the record cut short holds a
  // valid channel byte and the page's filling of 0xFF. That record is no
  // audio of the line; it comes again, whole, in the next read.
  std::vector<std::uint8_t> page(PAVRINO_DATA_PAGE_BYTES, 0xFF);
  auto record = [&](int index, std::uint8_t channel, std::uint8_t sample) {
    std::uint8_t* r = page.data() + index * PAVRINO_RECORD_BYTES;
    r[0] = channel;
    r[1] = 255;
    std::fill(r + 2, r + PAVRINO_RECORD_BYTES, sample);
  };
  record(0, 3, 200);
  record(1, 0xFF, 0);  // invalid: skipped, and not counted by the poll
  record(2, 3, 201);
  page[3 * PAVRINO_RECORD_BYTES] = 0;  // channel 0's record, cut short after its channel byte
  pavrino::monitor::LineMonitor lines({{0, "/dev/x"}}, 1.0);
  CallLog log;
  lines.AddOutput(&log);
  lines.Page(0, 2, page.data(), "", pavrino::monitor::Moment{});
  lines.Finish(pavrino::monitor::Moment{});
  EXPECT_EQ(log.log, (std::vector<std::string>{"start ch3", "call ch3 124 samples"}));
  EXPECT_EQ(log.blocks, (std::vector<std::uint8_t>{200, 201}));
  EXPECT_EQ(lines.line(0).calls.now(), 0) << "channel 0 received nothing";
  EXPECT_EQ(lines.line(3).calls.now(), 124);
}

TEST(MonitorOptions, ParseIntoOptionsOrSayWhatIsWrong) {
  using pavrino::monitor::Format;
  using pavrino::monitor::Options;
  using pavrino::monitor::ParseOutcome;
  struct Case {
    std::vector<const char*> args;
    ParseOutcome outcome;
    std::string error;  // must occur in the error
    std::string parsed;  // the options, for Run
  };
  auto show = [](const Options& o) {
    std::string paths;
    for (const auto& p : o.paths) paths += p + ",";
    char buf[256];
    std::snprintf(buf, sizeof buf, "%spolls=%lld interval=%lld format=%d gap=%g duration=%g record=%s serve=%d %s:%d%s",
                  paths.c_str(), o.polls, o.intervalMs, static_cast<int>(o.format), o.callGap, o.duration,
                  o.recordDir.c_str(), o.serve, o.serveHost.c_str(), o.servePort, o.anyAddress ? " any" : "");
    return std::string(buf);
  };
  const Case cases[] = {
      {{"a"}, ParseOutcome::Run, "", "a,polls=-1 interval=2 format=0 gap=8 duration=-1 record= serve=0 127.0.0.1:0"},
      {{"--polls", "3", "--interval", "0", "--json", "a", "b"}, ParseOutcome::Run, "",
       "a,b,polls=3 interval=0 format=2 gap=8 duration=-1 record= serve=0 127.0.0.1:0"},
      {{"--raw", "--call-gap", "1.5", "--duration", "0", "--record", "/r", "a"}, ParseOutcome::Run, "",
       "a,polls=-1 interval=2 format=1 gap=1.5 duration=0 record=/r serve=0 127.0.0.1:0"},
      {{"--serve", "8080", "a"}, ParseOutcome::Run, "",
       "a,polls=-1 interval=2 format=0 gap=8 duration=-1 record= serve=1 127.0.0.1:8080"},
      {{"--serve", "[::1]:0", "a"}, ParseOutcome::Run, "",
       "a,polls=-1 interval=2 format=0 gap=8 duration=-1 record= serve=1 ::1:0"},
      {{"--serve", "0.0.0.0:80", "--serve-any-address", "a"}, ParseOutcome::Run, "",
       "a,polls=-1 interval=2 format=0 gap=8 duration=-1 record= serve=1 0.0.0.0:80 any"},
      {{"--help", "--bogus"}, ParseOutcome::Help, "", ""},
      {{"-h"}, ParseOutcome::Help, "", ""},
      {{"--version"}, ParseOutcome::Version, "", ""},
      {{"--hash-password"}, ParseOutcome::HashPassword, "", ""},
      {{"a", "--serve", "0", "--tls-cert"}, ParseOutcome::Error, "--tls-cert needs a file", ""},
      {{}, ParseOutcome::Error, "no device given", ""},
      {{"--polls"}, ParseOutcome::Error, "--polls needs a whole number of 0 or more, not \"\"", ""},
      {{"--polls", "-1", "a"}, ParseOutcome::Error, "--polls needs a whole number", ""},
      {{"--interval", "2x", "a"}, ParseOutcome::Error, "--interval needs a whole number of 0 or more, not \"2x\"", ""},
      {{"--call-gap", "0", "a"}, ParseOutcome::Error, "--call-gap needs a number of seconds above 0", ""},
      {{"--duration", "-1", "a"}, ParseOutcome::Error, "--duration needs a number of seconds of 0 or more", ""},
      {{"--duration", "1e10", "a"}, ParseOutcome::Error, "--duration needs a number of seconds", ""},
      {{"--record", "", "a"}, ParseOutcome::Error, "--record needs a folder", ""},
      {{"--serve", "x:y", "a"}, ParseOutcome::Error, "--serve needs [ADDR:]PORT", ""},
      {{"--serve", ":80", "a"}, ParseOutcome::Error, "--serve needs [ADDR:]PORT", ""},
      {{"--serve", "10.0.0.1:80", "a"}, ParseOutcome::Error, "only with --serve-any-address", ""},
      {{"--json", "--raw", "a"}, ParseOutcome::Error, "--raw and --json exclude each other", ""},
      {{"-x", "a"}, ParseOutcome::Error, "unknown option -x", ""},
      {{"--mqtt", "mqtt://h/p", "a"}, ParseOutcome::Run, "",
       "a,polls=-1 interval=2 format=0 gap=8 duration=-1 record= serve=0 127.0.0.1:0"},
      {{"--mqtt"}, ParseOutcome::Error, "--mqtt needs a value", ""},
      {{"--mqtt", "mqtt://h/p", "--mqtt", "mqtt://g/p", "a"}, ParseOutcome::Error, "--mqtt is given twice", ""},
      {{"--mqtt-ca", "ca.crt", "a"}, ParseOutcome::Error, "--mqtt-ca needs --mqtt", ""},
      {{"--mqtt-password-file", "pw", "a"}, ParseOutcome::Error, "--mqtt-password-file needs --mqtt", ""},
      {{"--mqtt-queue", "5", "a"}, ParseOutcome::Error, "--mqtt-queue needs --mqtt", ""},
      {{"--mqtt", "mqtt://h/p", "--mqtt-queue", "0", "a"}, ParseOutcome::Error,
       "--mqtt-queue needs a number of calls of 1 or more, not \"0\"", ""},
      {{"--mqtt", "mqtt://h/p", "--mqtt-queue", "5k", "a"}, ParseOutcome::Error,
       "--mqtt-queue needs a whole number of 0 or more, not \"5k\"", ""},
      {{"--webhook", "", "a"}, ParseOutcome::Error, "--webhook needs a value", ""},
      {{"--webhook-events", "ring", "a"}, ParseOutcome::Error, "--webhook-events needs --webhook", ""},
      {{"--webhook-secret-file", "s", "a"}, ParseOutcome::Error, "--webhook-secret-file needs --webhook", ""},
      {{"--ncid", "0.0.0.0:3333", "a"}, ParseOutcome::Run, "",
       "a,polls=-1 interval=2 format=0 gap=8 duration=-1 record= serve=0 127.0.0.1:0"},
      {{"--ncid", "33x", "a"}, ParseOutcome::Error, "--ncid needs [ADDR:]PORT with a port of 0 to 65535", ""},
      {{"a", "b", "a"}, ParseOutcome::Error, "device a is given twice: two opens", ""},
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9"}, ParseOutcome::Error, "at most 8 devices", ""},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"pavrino-monitor"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string trace;
    for (const char* a : c.args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    Options o;
    std::string error;
    EXPECT_EQ(pavrino::monitor::ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error), c.outcome);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    if (c.outcome == ParseOutcome::Run) {
      EXPECT_EQ(show(o), c.parsed);
    }
  }
}

// The call log's and the settings file's options, and what the file fills
// in: the command line wins over the file.
TEST(MonitorOptions, CallLogRetentionAndSettings) {
  using pavrino::monitor::Options;
  using pavrino::monitor::ParseOutcome;
  auto show = [](const Options& o) {
    std::string paths;
    for (const auto& p : o.paths) paths += p + ",";
    return paths + "db=" + o.dbPath + (o.noDb ? " no-db" : "") + " config=" + o.configPath +
           " keep=" + (o.keepDays ? std::to_string(*o.keepDays) : "-") +
           " max=" + (o.maxDiskBytes ? std::to_string(*o.maxDiskBytes) : "-") + " format=" + o.recordFormat +
           " record=" + o.recordDir + " serve=" + (o.serve ? o.serveHost + ":" + std::to_string(o.servePort) : "-") +
           (o.tlsCert.empty() && o.tlsKey.empty() ? "" : " tls=" + o.tlsCert + "," + o.tlsKey) +
           (o.passwordHash.empty() ? "" : " login");
  };
  pavrino::config::Settings file;
  file.file = "/etc/p.toml";
  file.devices = {"/dev/sdb", "/dev/sdc"};
  file.recordingDir = "/rec";
  file.recordingFormat = "flac";
  file.keepDays = 30;
  file.maxDiskBytes = 1024;
  file.panelAddress = "8080";
  file.logPath = "/var/calls.sqlite";
  pavrino::config::Settings off = file;
  off.logEnabled = false;
  // The panel's TLS pair and login: the pair serves a panel this run has.
  pavrino::config::Settings secured = file;
  secured.panelTlsCert = "/etc/c.pem";
  secured.panelTlsKey = "/etc/k.pem";
  secured.panelPasswordHash = "$argon2id$v=19$m=65536,t=2,p=1$x$y";
  pavrino::config::Settings securedNoPanel = secured;
  securedNoPanel.panelAddress.clear();
  struct Case {
    std::vector<const char*> args;
    bool defaultFile;
    const pavrino::config::Settings* settings;  // applied after parsing; null: none
    bool ok;
    std::string text;  // the options, or part of the error
  };
  const Case cases[] = {
      {{"--db", "/x.db", "--keep-days", "7", "--max-disk", "10G", "--record-format", "flac", "a"}, false, nullptr,
       true, "a,db=/x.db config= keep=7 max=10737418240 format=flac record= serve=-"},
      {{"--no-db", "a"}, false, nullptr, true, "a,db= no-db config= keep=- max=- format= record= serve=-"},
      // Devices may come from the settings file, named or at its default place.
      {{"--config", "/c.toml"}, false, nullptr, true, "db= config=/c.toml keep=- max=- format= record= serve=-"},
      {{}, true, nullptr, true, "db= config= keep=- max=- format= record= serve=-"},
      {{"--config", "/c.toml"}, false, &file, true,
       "/dev/sdb,/dev/sdc,db=/var/calls.sqlite config=/c.toml keep=30 max=1024 format=flac record=/rec "
       "serve=127.0.0.1:8080"},
      {{"--db", "/x.db", "--keep-days", "2", "--record-format", "wav", "--record", "/r", "--serve", "9", "a"}, false,
       &file, true, "a,db=/x.db config= keep=2 max=1024 format=wav record=/r serve=127.0.0.1:9"},
      {{"a"}, false, &off, true, "a,db= no-db config= keep=- max=- format=flac record=/rec serve=127.0.0.1:8080"},
      {{"--db", "/x.db", "a"}, false, &off, true,
       "a,db=/x.db config= keep=30 max=1024 format=flac record=/rec serve=127.0.0.1:8080"},
      {{"a"}, false, &secured, true, "serve=127.0.0.1:8080 tls=/etc/c.pem,/etc/k.pem login"},
      {{"--tls-cert", "/x.pem", "--tls-key", "/y.pem", "a"}, false, &secured, true,
       "serve=127.0.0.1:8080 tls=/x.pem,/y.pem login"},
      {{"a"}, false, &securedNoPanel, true, "serve=- login"},
      {{"--db"}, false, nullptr, false, "--db needs a file"},
      {{"--config", "", "a"}, false, nullptr, false, "--config needs a file"},
      {{"--db", "/x", "--no-db", "a"}, false, nullptr, false, "--db and --no-db exclude each other"},
      {{"--keep-days", "0", "a"}, false, nullptr, false, "--keep-days needs a whole number of days of 1 or more"},
      {{"--max-disk", "5X", "a"}, false, nullptr, false, "--max-disk needs a number of bytes above 0"},
      {{"--max-disk", "0", "a"}, false, nullptr, false, "--max-disk needs a number of bytes above 0"},
      {{"--record-format", "ogg", "a"}, false, nullptr, false, "--record-format needs wav or flac, not \"ogg\""},
      {{"--no-db", "--keep-days", "3", "a"}, false, nullptr, false, "which --no-db turns off"},
      {{"--config", "/c.toml", "a", "a"}, false, nullptr, false, "device a is given twice"},
  };
  pavrino::config::Settings empty;
  empty.file = "/c.toml";
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"pavrino-monitor"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string trace;
    for (const char* a : c.args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    Options o;
    std::string error;
    const bool parsed =
        pavrino::monitor::ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error, c.defaultFile) ==
        ParseOutcome::Run;
    const bool ok = parsed && (!c.settings || pavrino::monitor::ApplySettings(*c.settings, &o, &error));
    EXPECT_EQ(ok, c.ok) << error;
    EXPECT_NE((ok ? show(o) : error).find(c.text), std::string::npos) << (ok ? show(o) : error);
  }
  // A settings file that names no device, and none given.
  Options o;
  std::string error;
  const char* argv[] = {"pavrino-monitor", "--config", "/c.toml"};
  ASSERT_EQ(pavrino::monitor::ParseOptions(3, argv, &o, &error), ParseOutcome::Run);
  EXPECT_FALSE(pavrino::monitor::ApplySettings(empty, &o, &error));
  EXPECT_EQ(error, "no device given, here or in /c.toml");
}

TEST(EventFormat, TextsInJsonAreUtf8WhenTheyAreValidUtf8) {
  struct Case {
    std::string text, json;
  };
  const Case cases[] = {
      {"/dev/l\xC3\xADnea", "\"/dev/l\xC3\xADnea\""},                 // U+00ED as it stands
      {"/m/\xE2\x82\xAC\xF0\x9F\x93\x9E", "\"/m/\xE2\x82\xAC\xF0\x9F\x93\x9E\""},  // 3 and 4 bytes
      {"a\"b\\\x01", "\"a\\\"b\\\\\\u0001\""},
      // Not UTF-8: each byte as a Latin-1 character.
      {"/dev/l\xEDnea", "\"/dev/l\\u00ednea\""},
      {"\xC0\xAF", "\"\\u00c0\\u00af\""},        // an overlong '/'
      {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // a surrogate
      {"\xE2\x82", "\"\\u00e2\\u0082\""},        // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(JsonText(c.text), c.json) << c.text;
}

}  // namespace
