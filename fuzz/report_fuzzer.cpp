// Fuzz target: the host's report parser over arbitrary report texts.
//
// Input: one byte whose low bit picks where a caller-ID text ends (0 at the
// next entry, 1 at the end of the report), then the report's bytes, at most
// a report's size without its NUL. The report is a heap block of exactly its
// length, so the address sanitizer catches any read past it.
//
// Checks: every event lies inside the report, the events follow each other
// without gap and cover the whole report, only the last can be unparsed;
// a ring, tone or DTMF entry written again from its event, as the poll writes
// it, gives the entry back when its number has no leading zero and fits; a
// caller-ID entry is ".", channel, "1" and the text; the fields of a text lie
// inside it in order, each after its bar and tag; an error text written again
// from its kind gives the text back. The NUL-terminated copy of a report
// without NUL bytes gives the same events.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pavrino/PavrinoReport.h"

namespace {

[[noreturn]] void Fail(const char* what, const char* report, std::size_t length) {
  std::fprintf(stderr, "report parser invariant broken: %s\nreport (%zu bytes): \"%.*s\"\n", what, length,
               static_cast<int>(length < 400 ? length : 400), report);
  std::abort();
}

// The entry as the poll writes it, for events whose entries it can write.
std::string Written(const PavrinoReportEvent& e) {
  char buf[64];
  switch (e.kind) {
    case PAVRINO_EVENT_RING:
    case PAVRINO_EVENT_TONE:
      std::snprintf(buf, sizeof buf, ".%d%d%" PRId64, e.channel, static_cast<int>(e.kind), e.value);
      return buf;
    case PAVRINO_EVENT_DTMF: std::snprintf(buf, sizeof buf, ".%d2%c%" PRId64, e.channel, e.digit, e.value); return buf;
    case PAVRINO_EVENT_CALLER_ID: return "." + std::to_string(e.channel) + "1" + std::string(e.text, e.textLength);
    case PAVRINO_EVENT_UNPARSED: break;
  }
  return std::string(e.entry, e.entryLength);
}

// Whether the entry's number starts with a 0 or is held at the largest value.
bool NumberNotWritable(const PavrinoReportEvent& e) {
  const std::size_t first = e.kind == PAVRINO_EVENT_DTMF ? 4 : 3;
  return e.value == INT64_MAX || (e.entryLength > first + 1 && e.entry[first] == '0');
}

void CheckText(const PavrinoReportEvent& e, const char* report, std::size_t length) {
  PavrinoCallerIdFieldCursor cursor;
  PavrinoCallerIdFieldsBegin(&cursor, e.text, e.textLength);
  PavrinoCallerIdField f;
  const char* after = e.text;
  while (PavrinoCallerIdNextField(&cursor, &f)) {
    if (f.data < after + 2 || f.data + f.length > e.text + e.textLength) Fail("field outside its text", report, length);
    if (f.data[-2] != '|' || f.data[-1] != f.tag) Fail("field not after its bar and tag", report, length);
    if (std::memchr(f.data, '|', f.length) != nullptr) Fail("field data holding a bar", report, length);
    after = f.data + f.length;
  }
  const std::string text(e.text, e.textLength);
  switch (PavrinoCallerIdErrorOf(e.text, e.textLength)) {
    case PAVRINO_CALLER_ID_SHORT:
      if (text != "CID1") Fail("CID1 not its text", report, length);
      break;
    case PAVRINO_CALLER_ID_CHECKSUM:
      if (text != "CID3") Fail("CID3 not its text", report, length);
      break;
    case PAVRINO_CALLER_ID_UNKNOWN_TYPE:
      if (text.compare(0, 5, "CID2-") != 0 || text.size() < 6 ||
          text.find_first_not_of("0123456789", 5) != std::string::npos)
        Fail("CID2 not its text", report, length);
      break;
    case PAVRINO_CALLER_ID_OK: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const PavrinoTextEnd textEnd = (data[0] & 1) ? PAVRINO_TEXT_TO_END : PAVRINO_TEXT_TO_NEXT_ENTRY;
  std::size_t length = size - 1;
  if (length > PAVRINO_REPORT_BYTES - 1) length = PAVRINO_REPORT_BYTES - 1;
  char* report = static_cast<char*>(std::malloc(length > 0 ? length : 1));
  char* terminated = static_cast<char*>(std::malloc(length + 1));
  if (length > 0) std::memcpy(report, data + 1, length);
  std::memcpy(terminated, report, length);
  terminated[length] = '\0';
  const bool hasNul = std::memchr(report, '\0', length) != nullptr;

  PavrinoReportCursor cursor, again;
  PavrinoReportBeginLength(&cursor, report, length, textEnd);
  PavrinoReportBegin(&again, terminated, textEnd);
  PavrinoReportEvent e, e2;
  std::size_t covered = 0;
  bool unparsed = false;
  while (PavrinoReportNext(&cursor, &e)) {
    if (unparsed) Fail("an event after the unparsed rest", report, length);
    if (e.entry != report + covered || e.entryLength == 0 || e.entryLength > length - covered)
      Fail("event not right after the one before, or outside the report", report, length);
    covered += e.entryLength;
    if (e.text != nullptr && (e.text < e.entry || e.text + e.textLength > e.entry + e.entryLength))
      Fail("text outside its entry", report, length);
    if (e.kind == PAVRINO_EVENT_UNPARSED) {
      unparsed = true;
      if (e.channel != -1 || e.text != e.entry || e.textLength != e.entryLength) Fail("unparsed rest", report, length);
    } else {
      if (e.channel < 0 || e.channel > 7) Fail("channel outside 0..7", report, length);
      if (e.value < 0) Fail("negative number", report, length);
      if (e.kind == PAVRINO_EVENT_CALLER_ID) CheckText(e, report, length);
      const bool writable = e.kind == PAVRINO_EVENT_CALLER_ID || !NumberNotWritable(e);
      if (writable && Written(e) != std::string(e.entry, e.entryLength))
        Fail("entry written again from its event differs", report, length);
    }
    if (!hasNul) {
      if (!PavrinoReportNext(&again, &e2)) Fail("NUL-terminated copy ends early", report, length);
      if (e2.kind != e.kind || e2.entry - terminated != e.entry - report || e2.entryLength != e.entryLength ||
          e2.value != e.value || e2.digit != e.digit)
        Fail("NUL-terminated copy gives another event", report, length);
    }
  }
  if (covered != length) Fail("events do not cover the report", report, length);
  if (!hasNul && PavrinoReportNext(&again, &e2)) Fail("NUL-terminated copy gives more events", report, length);

  std::free(report);
  std::free(terminated);
  return 0;
}
