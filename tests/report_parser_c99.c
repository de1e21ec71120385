/* The report parser as a C99 host uses it: a poll's report with a caller-ID
 * name that holds a dot, split into events and fields. Exits 0 when every
 * event and field comes out as the report's entries say. */
#include <stdio.h>
#include <string.h>

#include <pavrino/PavrinoReport.h>

static int failures = 0;

static void Expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "report_parser_c99: %s\n", what);
    ++failures;
  }
}

static int Is(const char* data, size_t length, const char* expected) {
  return length == strlen(expected) && memcmp(data, expected, length) == 0;
}

int main(void) {
  static const char report[] = ".0320.21|T12251030|R5550100|NDR.2105 X.3253.11CID2-130";
  PavrinoReportCursor cursor;
  PavrinoReportEvent event;
  PavrinoCallerIdFieldCursor fields;
  PavrinoCallerIdField field;
  int n = 0;

  PavrinoReportBegin(&cursor, report, PAVRINO_TEXT_TO_NEXT_ENTRY);
  while (PavrinoReportNext(&cursor, &event)) {
    switch (n++) {
      case 0: Expect(event.kind == PAVRINO_EVENT_RING && event.channel == 0 && event.value == 20, "ring 20 on 0"); break;
      case 1:
        Expect(event.kind == PAVRINO_EVENT_CALLER_ID && event.channel == 2 &&
                   Is(event.text, event.textLength, "|T12251030|R5550100|NDR.2105 X"),
               "caller ID on 2");
        PavrinoCallerIdFieldsBegin(&fields, event.text, event.textLength);
        Expect(PavrinoCallerIdNextField(&fields, &field) && field.tag == 'T' && Is(field.data, field.length, "12251030"),
               "date field");
        Expect(PavrinoCallerIdNextField(&fields, &field) && field.tag == 'R' && Is(field.data, field.length, "5550100"),
               "number field");
        Expect(PavrinoCallerIdNextField(&fields, &field) && field.tag == 'N' && Is(field.data, field.length, "DR.2105 X"),
               "name field");
        Expect(!PavrinoCallerIdNextField(&fields, &field), "three fields");
        break;
      case 2:
        Expect(event.kind == PAVRINO_EVENT_DTMF && event.channel == 3 && event.digit == '5' && event.value == 3,
               "DTMF 5 on 3");
        break;
      case 3:
        Expect(event.kind == PAVRINO_EVENT_CALLER_ID &&
                   PavrinoCallerIdErrorOf(event.text, event.textLength) == PAVRINO_CALLER_ID_UNKNOWN_TYPE &&
                   Is(event.text + 5, event.textLength - 5, "130"),
               "unknown type 130 on 1");
        break;
      default: Expect(0, "no more than four events");
    }
  }
  Expect(n == 4, "four events");

  /* 2^63 - 8 .. 2^63 - 1 fit in 64 bits and come out exactly; 2^63 is held at the largest value. */
  {
    static const char* const digits[] = {"9223372036854775800", "9223372036854775806", "9223372036854775807",
                                         "9223372036854775808"};
    static const int64_t values[] = {INT64_C(9223372036854775800), INT64_C(9223372036854775806), INT64_MAX,
                                     INT64_MAX};
    size_t i;
    for (i = 0; i < sizeof values / sizeof values[0]; ++i) {
      char tone[32] = ".34";
      strcat(tone, digits[i]);
      PavrinoReportBegin(&cursor, tone, PAVRINO_TEXT_TO_NEXT_ENTRY);
      Expect(PavrinoReportNext(&cursor, &event) && event.kind == PAVRINO_EVENT_TONE && event.channel == 3 &&
                 event.value == values[i],
             digits[i]);
    }
  }
  return failures == 0 ? 0 : 1;
}
