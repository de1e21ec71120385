/*
 * A host that links PavrinoDevice directly, built against an install tree:
 * prints the header's version, opens the device, reads the StatusPage's
 * first bytes, polls once and closes.
 *   consumer DEVICE
 */
#include <stdio.h>

#include <pavrino/PavrinoDevice.h>

static uint8_t status[PAVRINO_STATUS_PAGE_BYTES];
static uint8_t page[PAVRINO_DATA_PAGE_BYTES];
static char report[PAVRINO_REPORT_BYTES];

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: consumer DEVICE\n");
    return 2;
  }
  printf("version %s (%d.%d.%d)\n", PAVRINO_VERSION_TEXT, PAVRINO_VERSION_MAJOR, PAVRINO_VERSION_MINOR,
         PAVRINO_VERSION_PATCH);
  const int32_t device = PavrinoInit(argv[1]);
  if (device < 0) return 1;
  if (!PavrinoReadStatus(device, status)) return 1;
  printf("status %.16s\n", (const char*)status);
  const int32_t records = PavrinoReadData(device, page, report);
  printf("poll %d records, report \"%s\"\n", (int)records, report);
  return PavrinoClose(device) ? 0 : 1;
}
