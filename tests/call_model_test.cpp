// The call model: one table per rule of docs/calls.md, each case a call as
// the line monitor would hand it over and what the model must make of it.
#include <gtest/gtest.h>

#include "CallModel.h"

namespace {

using namespace pavrino::calls;
using pavrino::tools::Event;
using pavrino::tools::EventKind;

constexpr std::int64_t S = kLineRate;  // one second of line time

std::int64_t At(double seconds) { return static_cast<std::int64_t>(seconds * S + 0.5); }

// A call built up event by event, in the monitor's order.
struct Call {
  CallInput in;
  explicit Call(double end) { in.end = At(end); }
  Call& Ring(double at, std::int64_t count) { return Add(at, {EventKind::Ring, 0, 0, count, ""}); }
  Call& Tone(double at) { return Add(at, {EventKind::Tone, 0, 0, 140000, ""}); }
  Call& Dtmf(double at, char digit) { return Add(at, {EventKind::Dtmf, 0, digit, 5, ""}); }
  Call& Cid(double at, const std::string& text) { return Add(at, {EventKind::CallerId, 0, 0, 0, text}); }
  Call& Voice(double begin, double end) {
    AddVoice(&in, At(begin), At(end));
    return *this;
  }
  Call& Add(double at, Event e) {
    in.events.push_back({At(at), std::move(e)});
    return *this;
  }
};

// Two ring bursts as the ring detector reports them: counts from 17 up while it rings.
Call TwoRings(double end) {
  Call c(end);
  return c.Ring(0.5, 17).Ring(0.6, 18).Ring(3.5, 17).Ring(3.6, 18);
}

TEST(CallModel, DirectionIsWhatCameFirst) {
  struct Case {
    const char* name;
    Call call;
    Direction direction;
  };
  const Case cases[] = {
      {"ringing first: incoming", Call(4).Ring(0.5, 17), Direction::Incoming},
      {"a caller ID first: incoming", Call(4).Cid(0.5, "|T12251030|R5550100"), Direction::Incoming},
      {"dial tone first: outgoing", Call(4).Tone(0.2), Direction::Outgoing},
      {"digits first: outgoing", Call(4).Dtmf(0.3, '5'), Direction::Outgoing},
      {"digits before a ring: outgoing", Call(4).Dtmf(1.0, '5').Ring(2.0, 17), Direction::Outgoing},
      {"voice only: unknown", Call(3).Voice(0, 3), Direction::Unknown},
      {"nothing heard: unknown", Call(3), Direction::Unknown},
      {"voice, then a ring: unknown", Call(4).Voice(0, 1).Ring(3.0, 17), Direction::Unknown},
      // The ring's first 0.34 s come before its first count; the monitor may
      // have taken them for voice. They end less than a page before the count.
      {"the ring's sound before its count: incoming", Call(4).Voice(0.2, 0.4).Ring(0.5, 17), Direction::Incoming},
      // A tone's sound can lie up to a page before its report.
      {"voice within a page before the tone: outgoing", Call(4).Voice(0.1, 0.15).Tone(0.2), Direction::Outgoing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModelCall(c.call.in).direction, c.direction);
  }
}

TEST(CallModel, IncomingCallsAreAnsweredByVoiceAfterTheRinging) {
  struct Case {
    const char* name;
    Call call;
    Outcome outcome;
    std::int64_t ringMs, answerMs, talkMs;
  };
  const Case cases[] = {
      // Ringing 0.5 s to 3.6 s (first count to last), voice from 5.0 s to the end at 9.0 s.
      {"answered", TwoRings(9).Voice(5.0, 9.0), Outcome::Answered, 3100, 5000, 4000},
      {"rang, then silence: missed", TwoRings(4), Outcome::Missed, 3100, -1, 0},
      // The caller-ID burst between the rings is not an answer: the decoder
      // reports at its end, within a page of the burst.
      {"the caller-ID burst is no answer",
       Call(4).Ring(0.5, 17).Ring(0.6, 18).Voice(1.0, 1.8).Cid(1.85, "|T12251030|R5550100").Ring(3.5, 17).Ring(3.6, 18),
       Outcome::Missed, 3100, -1, 0},
      // Picked up after the first burst: ring time up to the last count before the answer.
      {"answered after one burst", Call(6).Ring(0.5, 17).Ring(0.6, 18).Voice(2.0, 6.0), Outcome::Answered, 100, 2000,
       4000},
      {"caller ID alone, then voice", Call(5).Cid(0.8, "|RP").Voice(2.0, 5.0), Outcome::Answered, 0, 2000, 3000},
      // A digit pressed in the talk is the digit's sound for a page, not the talk before it.
      {"a digit in the talk", TwoRings(9).Voice(5.0, 7.0).Dtmf(7.1, '1').Voice(7.3, 9.0), Outcome::Answered, 3100,
       5000, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CallRecord r = ModelCall(c.call.in);
    EXPECT_EQ(r.direction, Direction::Incoming);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.ringMs, c.ringMs);
    EXPECT_EQ(r.answerMs, c.answerMs);
    EXPECT_EQ(r.talkMs, c.talkMs);
    EXPECT_FALSE(r.farEndHeard);
  }
}

TEST(CallModel, OutgoingCallsAreAnsweredWhenTheFarEndIsHeardAfterTheDialling) {
  struct Case {
    const char* name;
    Call call;
    Outcome outcome;
    std::string digits;
    std::int64_t answerMs, talkMs;
  };
  const Case cases[] = {
      {"dialled and heard", Call(10).Tone(0.2).Tone(0.3).Dtmf(1.0, '5').Dtmf(1.2, '1').Voice(4.0, 10.0),
       Outcome::Answered, "51", 4000, 6000},
      {"dialled, then silence", Call(6).Tone(0.2).Dtmf(1.0, '5').Dtmf(1.2, '1'), Outcome::Unanswered, "51", -1, 0},
      // Talk while dialling is not the far end.
      {"voice before the last digit", Call(3).Tone(0.2).Voice(0.5, 0.8).Dtmf(1.0, '9'), Outcome::Unanswered, "9", -1,
       0},
      // No digits (a hot line): voice after the dial tone began.
      {"dial tone, then voice", Call(5).Tone(0.2).Voice(2.0, 5.0), Outcome::Answered, "", 2000, 3000},
      {"digits alone, then voice", Call(4).Dtmf(0.3, '0').Voice(1.0, 4.0), Outcome::Answered, "0", 1000, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CallRecord r = ModelCall(c.call.in);
    EXPECT_EQ(r.direction, Direction::Outgoing);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.farEndHeard, c.outcome == Outcome::Answered);
    EXPECT_EQ(r.digits, c.digits);
    EXPECT_EQ(r.answerMs, c.answerMs);
    EXPECT_EQ(r.talkMs, c.talkMs);
    EXPECT_EQ(r.ringMs, 0);
  }
}

TEST(CallModel, UnknownCallsTalkFromTheFirstVoice) {
  const CallRecord r = ModelCall(Call(5).Voice(1.0, 2.0).Voice(3.0, 5.0).in);
  EXPECT_EQ(r.outcome, Outcome::Unknown);
  EXPECT_EQ(r.answerMs, -1);
  EXPECT_EQ(r.talkMs, 4000);
}

TEST(CallModel, CallerFieldsComeFromTheLastTextWithFields) {
  struct Case {
    const char* name;
    Call call;
    std::string date, number, name_, text;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"date, number and name", Call(3).Cid(1, "|T12251030|R5550100|NCITY LIBRARY"), "12251030", "5550100",
       "CITY LIBRARY", "|T12251030|R5550100|NCITY LIBRARY", {}},
      {"P private, O unavailable", Call(3).Cid(1, "|T12251030|RP|NO"), "12251030", "private", "unavailable",
       "|T12251030|RP|NO", {}},
      {"O number, P name", Call(3).Cid(1, "|RO|NP"), "", "unavailable", "private", "|RO|NP", {}},
      {"error texts only", Call(3).Cid(1, "CID3").Cid(2, "CID2-130"), "", "", "", "", {"CID3", "CID2-130"}},
      {"a later text replaces an earlier one", Call(3).Cid(1, "|R111|NA").Cid(1.5, "CID1").Cid(2, "|R222"), "", "222",
       "", "|R222", {"CID1"}},
      // Bytes as the decoder copied them, top bit included.
      {"name bytes kept", Call(3).Cid(1, "|NJOS\xC9"), "", "", "JOS\xC9", "|NJOS\xC9", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CallRecord r = ModelCall(c.call.in);
    EXPECT_EQ(r.date, c.date);
    EXPECT_EQ(r.number, c.number);
    EXPECT_EQ(r.name, c.name_);
    EXPECT_EQ(r.callerIdText, c.text);
    EXPECT_EQ(r.errors, c.errors);
  }
}

TEST(CallModel, CountsBurstsTonesDigitsAndTimes) {
  Call c(3.0005);  // 48008 samples: 3000.5 ms, shown as 3000
  c.in.start = 0;
  c.in.wallStartMs = 1766658600000;  // 2025-12-25T10:30:00Z
  // A burst ends when the count starts again or 0.25 s after its last count.
  c.Ring(0.1, 17).Ring(0.2, 18).Ring(0.3, 17).Ring(0.6, 18).Ring(0.7, 19).Tone(1).Tone(1.1).Dtmf(2, '*').Dtmf(2.1, '#');
  const CallRecord r = ModelCall(c.in);
  EXPECT_EQ(r.rings, 3);
  EXPECT_EQ(r.tones, 2);
  EXPECT_EQ(r.digits, "*#");
  EXPECT_EQ(r.events, 9);
  EXPECT_EQ(r.wallEndMs - r.wallStartMs, 3000);
  EXPECT_EQ(r.wallStartMs, 1766658600000);
}

TEST(CallModel, AddVoiceMergesBlocksThatFollowOn) {
  CallInput in;
  AddVoice(&in, 0, 62);
  AddVoice(&in, 62, 124);   // follows on: one span
  AddVoice(&in, 186, 248);  // a silent block between: a new span
  AddVoice(&in, 300, 300);  // empty: nothing
  ASSERT_EQ(in.voice.size(), 2u);
  EXPECT_EQ(in.voice[0].begin, 0);
  EXPECT_EQ(in.voice[0].end, 124);
  EXPECT_EQ(in.voice[1].begin, 186);
  EXPECT_EQ(in.voiceSpans, 2);
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(kKeptVoiceSpans) + 10; ++i)
    AddVoice(&in, 1000 + 200 * i, 1062 + 200 * i);
  EXPECT_EQ(in.voice.size(), kKeptVoiceSpans);
  EXPECT_EQ(in.voiceSpans, static_cast<std::int64_t>(kKeptVoiceSpans) + 12);
}

}  // namespace
