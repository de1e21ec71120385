/*
 * A host that links PavrinoDevice directly, built outside the source tree
 * against an install tree or a Windows SDK. It prints what pavrino-host
 * prints, after the version of the header it was built with, and below each
 * poll the report's events as the report parser splits them:
 *   consumer DEVICE [POLLS]
 * It needs only printf and fflush of the C runtime, and no standard stream
 * by name, so that it also builds in MSVC mode where no MSVC C library is at
 * hand (msvcrt.dll has those two, but not the streams as the MinGW headers
 * name them).
 */
#include <stdio.h>

#include <pavrino/PavrinoDevice.h>
#include <pavrino/PavrinoReport.h>

static uint8_t status[PAVRINO_STATUS_PAGE_BYTES];
static uint8_t page[PAVRINO_DATA_PAGE_BYTES];
static char report[PAVRINO_REPORT_BYTES];

static void PrintEvents(const char* text) {
  PavrinoReportCursor cursor;
  PavrinoReportEvent event;
  PavrinoReportBegin(&cursor, text, PAVRINO_TEXT_TO_NEXT_ENTRY);
  while (PavrinoReportNext(&cursor, &event)) {
    switch (event.kind) {
      case PAVRINO_EVENT_RING: printf("  ch %d ring %ld\n", event.channel, (long)event.value); break;
      case PAVRINO_EVENT_TONE: printf("  ch %d tone %ld\n", event.channel, (long)event.value); break;
      case PAVRINO_EVENT_DTMF:
        printf("  ch %d DTMF %c held %ld\n", event.channel, event.digit, (long)event.value);
        break;
      case PAVRINO_EVENT_CALLER_ID:
        printf("  ch %d caller ID %.*s\n", event.channel, (int)event.textLength, event.text);
        break;
      case PAVRINO_EVENT_UNPARSED: printf("  unparsed %.*s\n", (int)event.textLength, event.text); break;
    }
  }
}

int main(int argc, char** argv) {
  long polls = 1;
  if (argc == 3) {
    polls = 0;
    for (const char* c = argv[2]; *c != '\0'; ++c) {
      if (*c < '0' || *c > '9' || polls > 1000) {
        polls = -1;
        break;
      }
      polls = polls * 10 + (*c - '0');
    }
  }
  if (argc < 2 || argc > 3 || polls < 0 || polls > 1000) {
    printf("usage: consumer DEVICE [POLLS]   (POLLS 0..1000, default 1)\n");
    return 2;
  }
  printf("header %s (%d.%d.%d)\n", PAVRINO_VERSION_TEXT, PAVRINO_VERSION_MAJOR, PAVRINO_VERSION_MINOR,
         PAVRINO_VERSION_PATCH);
  fflush(NULL); /* before the library's own message */
  const int32_t device = PavrinoInit(argv[1]);
  if (device < 0) return 3;
  static const uint8_t volumes[8] = {128, 128, 128, 128, 128, 128, 128, 128};
  printf("volumes: %s\n", PavrinoSetVolumes(device, volumes) ? "set" : "failed");
  if (PavrinoReadStatus(device, status)) {
    printf("status:");
    for (int i = 0; i < 16; ++i) printf(" %02x", status[i]);
    printf(" ...\n");
  } else {
    printf("status: failed\n");
  }
  for (long poll = 1; poll <= polls; ++poll) {
    const int32_t records = PavrinoReadData(device, page, report);
    printf("poll %ld: %ld records, report \"%s\"\n", poll, (long)records, report);
    PrintEvents(report);
  }
  const int32_t closed = PavrinoClose(device);
  printf("closed: %s\n", closed ? "yes" : "failed");
  return closed ? 0 : 1;
}
