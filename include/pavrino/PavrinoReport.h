/*
 * PavrinoReport: reading an EventReport on the host's side. Header only, C99
 * and C++: static inline functions, nothing that the library exports, no
 * allocation. Events come out one at a time as pointers into the caller's
 * report, which must stay in place while they are used.
 *
 *   PavrinoReportCursor cursor;
 *   PavrinoReportEvent event;
 *   PavrinoReportBegin(&cursor, report, PAVRINO_TEXT_TO_NEXT_ENTRY);
 *   while (PavrinoReportNext(&cursor, &event)) { ... }
 *
 * Grammar of a report (a NUL-terminated text of at most
 * PAVRINO_REPORT_BYTES bytes with its NUL):
 *
 *   report    = { entry } [ unparsed ] ;
 *   entry     = "." channel ( ring | tone | dtmf | callerid ) ;
 *   channel   = "0" | "1" | "2" | "3" | "4" | "5" | "6" | "7" ;
 *   ring      = "3" number ;                  (ring count)
 *   tone      = "4" number ;                  (tone power)
 *   dtmf      = "2" key number ;              (digit, hold count in windows)
 *   key       = "0".."9" | "*" | "#" | "A" | "B" | "C" | "D" ;
 *   number    = digit { digit } ;             followed by "." or the end
 *   callerid  = "1" text ;
 *   text      = ( "|" | "CID" ) { byte } ;    see below for where it ends
 *   unparsed  = byte { byte } ;               the rest, from the first place
 *                                             where no entry starts
 *
 * The report has no separator and no escaping, and a caller-ID text may hold
 * any byte, dots too ("|NDR.2105 X", "|R+44.20.7946"). So a text ends at the
 * next place where a well-formed entry begins, or at the end of the report
 * (PAVRINO_TEXT_TO_NEXT_ENTRY); a text that itself holds such a sequence is
 * split there. In the report of a single record the caller-ID entry comes
 * last, and there its text runs to the end (PAVRINO_TEXT_TO_END).
 *
 * Grammar of a caller-ID text:
 *
 *   text      = fields | "CID1" | "CID2-" number | "CID3" | other ;
 *   fields    = field { field } ;
 *   field     = "|" tag { byte - "|" } ;     a lone "|" is no field
 *   tag       = "T" (date) | "R" (number) | "L" (directory number)
 *             | "N" (name) | any other byte ;
 *
 * "CID1": length below 5; "CID2-<type>": unknown message type; "CID3":
 * checksum error.
 */
#ifndef PAVRINO_REPORT_H
#define PAVRINO_REPORT_H

#include <stddef.h>
#include <stdint.h>

#include "PavrinoDevice.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An event's kind; the values are the report's event codes. */
typedef enum PavrinoEventKind {
  PAVRINO_EVENT_UNPARSED = 0, /* the rest of a report that no entry begins */
  PAVRINO_EVENT_CALLER_ID = 1,
  PAVRINO_EVENT_DTMF = 2,
  PAVRINO_EVENT_RING = 3,
  PAVRINO_EVENT_TONE = 4
} PavrinoEventKind;

/* Where a caller-ID text ends. */
typedef enum PavrinoTextEnd {
  PAVRINO_TEXT_TO_NEXT_ENTRY = 0, /* a poll's report: entries of many records */
  PAVRINO_TEXT_TO_END = 1         /* one record's report: the text is its last entry */
} PavrinoTextEnd;

typedef struct PavrinoReportEvent {
  PavrinoEventKind kind;
  int channel;          /* 0..7; -1 when unparsed */
  const char* entry;    /* the entry as it stands in the report, its "." first */
  size_t entryLength;   /* the entries of a report, in order, make up the whole report */
  int64_t value;        /* ring count, tone power, DTMF hold count (INT64_MAX when larger); else 0 */
  char digit;           /* DTMF: the digit character; else 0 */
  const char* text;     /* caller ID: its text; unparsed: the rest of the report; else NULL */
  size_t textLength;
} PavrinoReportEvent;

typedef struct PavrinoReportCursor {
  const char* report;
  size_t length;
  size_t at;
  PavrinoTextEnd textEnd;
} PavrinoReportCursor;

/* The report of `length` bytes; a NUL byte in it is an ordinary byte. */
static inline void PavrinoReportBeginLength(PavrinoReportCursor* cursor, const char* report, size_t length,
                                            PavrinoTextEnd textEnd) {
  cursor->report = report;
  cursor->length = report != NULL ? length : 0;
  cursor->at = 0;
  cursor->textEnd = textEnd;
}

/* The report up to its NUL, read no further than PAVRINO_REPORT_BYTES bytes. */
static inline void PavrinoReportBegin(PavrinoReportCursor* cursor, const char* report, PavrinoTextEnd textEnd) {
  size_t length = 0;
  if (report != NULL)
    while (length < PAVRINO_REPORT_BYTES - 1 && report[length] != '\0') ++length;
  PavrinoReportBeginLength(cursor, report, length, textEnd);
}

static inline int PavrinoReportIsDigit_(char c) { return c >= '0' && c <= '9'; }

static inline int PavrinoReportIsKey_(char c) {
  return PavrinoReportIsDigit_(c) || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
}

/* End of the run of decimal digits from `at`. */
static inline size_t PavrinoReportNumberEnd_(const char* s, size_t length, size_t at) {
  while (at < length && PavrinoReportIsDigit_(s[at])) ++at;
  return at;
}

/*
 * Whether a well-formed entry starts at `at`. For a number entry *end
 * receives where it ends; a caller-ID entry's end is found by the caller.
 */
static inline int PavrinoReportEntryAt_(const char* s, size_t length, size_t at, size_t* end) {
  size_t first;
  if (length < 3 || at > length - 3 || s[at] != '.' || s[at + 1] < '0' || s[at + 1] > '7') return 0;
  switch (s[at + 2]) {
    case '3':
    case '4': first = at + 3; break;
    case '2':
      if (at + 3 >= length || !PavrinoReportIsKey_(s[at + 3])) return 0;
      first = at + 4;
      break;
    case '1':
      *end = length;
      return (at + 3 < length && s[at + 3] == '|') ||
             (length - (at + 3) >= 3 && s[at + 3] == 'C' && s[at + 4] == 'I' && s[at + 5] == 'D');
    default: return 0;
  }
  *end = PavrinoReportNumberEnd_(s, length, first);
  return *end > first && (*end == length || s[*end] == '.');
}

/* Decimal digits s[from..to) as a number, held at INT64_MAX once larger:
 * v * 10 + d fits exactly when v is below INT64_MAX / 10, or equal to it and
 * d at most INT64_MAX % 10. Only constants are divided, so a 32-bit host
 * needs no 64-bit division routine of a C runtime. */
static inline int64_t PavrinoReportNumber_(const char* s, size_t from, size_t to) {
  int64_t v = 0;
  for (; from < to; ++from) {
    const int64_t d = s[from] - '0';
    const int fits = v < INT64_MAX / 10 || (v == INT64_MAX / 10 && d <= INT64_MAX % 10);
    v = fits ? v * 10 + d : INT64_MAX;
  }
  return v;
}

/* The next event into *event: 1, or 0 at the end of the report. */
static inline int PavrinoReportNext(PavrinoReportCursor* cursor, PavrinoReportEvent* event) {
  const char* s = cursor->report;
  const size_t length = cursor->length, at = cursor->at;
  size_t end = 0;
  if (at >= length) return 0;
  event->entry = s + at;
  event->value = 0;
  event->digit = 0;
  event->text = NULL;
  event->textLength = 0;
  if (!PavrinoReportEntryAt_(s, length, at, &end)) {
    event->kind = PAVRINO_EVENT_UNPARSED;
    event->channel = -1;
    event->text = s + at;
    event->textLength = length - at;
    end = length;
  } else {
    event->channel = s[at + 1] - '0';
    switch (s[at + 2]) {
      case '3':
        event->kind = PAVRINO_EVENT_RING;
        event->value = PavrinoReportNumber_(s, at + 3, end);
        break;
      case '4':
        event->kind = PAVRINO_EVENT_TONE;
        event->value = PavrinoReportNumber_(s, at + 3, end);
        break;
      case '2':
        event->kind = PAVRINO_EVENT_DTMF;
        event->digit = s[at + 3];
        event->value = PavrinoReportNumber_(s, at + 4, end);
        break;
      default: { /* '1': the text's first byte is "|" or "C", so the next entry starts after it */
        size_t ignored = 0;
        end = at + 4;
        if (cursor->textEnd == PAVRINO_TEXT_TO_END) end = length;
        while (end < length && !PavrinoReportEntryAt_(s, length, end, &ignored)) ++end;
        event->kind = PAVRINO_EVENT_CALLER_ID;
        event->text = s + at + 3;
        event->textLength = end - (at + 3);
      }
    }
  }
  event->entryLength = end - at;
  cursor->at = end;
  return 1;
}

/* A field of a caller-ID text: the tag letter and its data, without bar and tag. */
typedef struct PavrinoCallerIdField {
  char tag;
  const char* data;
  size_t length;
} PavrinoCallerIdField;

typedef struct PavrinoCallerIdFieldCursor {
  const char* text;
  size_t length;
  size_t at;
} PavrinoCallerIdFieldCursor;

/* The fields of a text of `length` bytes; a text that does not start with "|" and a tag has none. */
static inline void PavrinoCallerIdFieldsBegin(PavrinoCallerIdFieldCursor* cursor, const char* text, size_t length) {
  cursor->text = text;
  cursor->length = text != NULL && length >= 2 && text[0] == '|' ? length : 0;
  cursor->at = 0;
}

/* The next field into *field: 1, or 0 after the last. */
static inline int PavrinoCallerIdNextField(PavrinoCallerIdFieldCursor* cursor, PavrinoCallerIdField* field) {
  while (cursor->at < cursor->length) {
    const size_t at = cursor->at;
    size_t next = at + 1;
    while (next < cursor->length && cursor->text[next] != '|') ++next;
    cursor->at = next;
    if (next - at >= 2) {
      field->tag = cursor->text[at + 1];
      field->data = cursor->text + at + 2;
      field->length = next - at - 2;
      return 1;
    }
  }
  return 0;
}

/* The caller-ID decoder's error texts; PAVRINO_CALLER_ID_OK for any other text. */
typedef enum PavrinoCallerIdError {
  PAVRINO_CALLER_ID_OK = 0,
  PAVRINO_CALLER_ID_SHORT = 1,        /* "CID1": length below 5 */
  PAVRINO_CALLER_ID_UNKNOWN_TYPE = 2, /* "CID2-<type>": the type's digits are text[5..length) */
  PAVRINO_CALLER_ID_CHECKSUM = 3      /* "CID3": checksum error */
} PavrinoCallerIdError;

static inline PavrinoCallerIdError PavrinoCallerIdErrorOf(const char* text, size_t length) {
  if (text == NULL || length < 4 || text[0] != 'C' || text[1] != 'I' || text[2] != 'D') return PAVRINO_CALLER_ID_OK;
  if (length == 4 && text[3] == '1') return PAVRINO_CALLER_ID_SHORT;
  if (length == 4 && text[3] == '3') return PAVRINO_CALLER_ID_CHECKSUM;
  if (length > 5 && text[3] == '2' && text[4] == '-' && PavrinoReportNumberEnd_(text, length, 5) == length)
    return PAVRINO_CALLER_ID_UNKNOWN_TYPE;
  return PAVRINO_CALLER_ID_OK;
}

#ifdef __cplusplus
}
#endif

#endif /* PAVRINO_REPORT_H */
