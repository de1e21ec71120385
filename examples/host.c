/*
 * The smallest host of PavrinoDevice: loads the library at run time, opens the
 * device given on the command line, sets the volumes, reads the StatusPage,
 * polls the device a number of times and prints every poll's result and
 * EventReport.
 *
 *   pavrino-host DEVICE [POLLS [LIBRARY]]
 *
 * DEVICE   the device's path, handed to PavrinoInit unchanged
 *          (for example \\.\E: on Windows, /dev/sdb on Linux, or an image file)
 * POLLS    number of polls, default 10
 * LIBRARY  the library to load, default PavrinoDevice.dll (libPavrinoDevice.so)
 *
 * A real host polls in a loop for as long as it runs: a full DataPage holds
 * 256 records of 62 samples at 16 kHz, 124 ms of all eight channels.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pavrino/PavrinoDevice.h>

#if defined(_WIN32)
#include <windows.h>
#define DEFAULT_LIBRARY "PavrinoDevice.dll"
#else
#include <dlfcn.h>
#define DEFAULT_LIBRARY "libPavrinoDevice.so"
#endif

typedef void (*Operation)(void);

#if defined(_WIN32)
typedef HMODULE Library;
static Library LoadPavrino(const char* name) { return LoadLibraryA(name); }
static Operation FindOperation(Library library, const char* name) {
  return (Operation)GetProcAddress(library, name);
}
static void UnloadPavrino(Library library) { FreeLibrary(library); }
#else
typedef void* Library;
static Library LoadPavrino(const char* name) { return dlopen(name, RTLD_NOW); }
static Operation FindOperation(Library library, const char* name) {
  void* symbol = dlsym(library, name);
  Operation operation;
  memcpy(&operation, &symbol, sizeof operation); /* object to function pointer */
  return operation;
}
static void UnloadPavrino(Library library) { dlclose(library); }
#endif

/* The caller owns every buffer; the library allocates nothing. */
static uint8_t statusPage[PAVRINO_STATUS_PAGE_BYTES];
static uint8_t dataPage[PAVRINO_DATA_PAGE_BYTES];
static char report[PAVRINO_REPORT_BYTES];

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: %s DEVICE [POLLS [LIBRARY]]\n", argv[0]);
    return 2;
  }
  const char* device = argv[1];
  long polls = 10;
  if (argc >= 3) {
    char* end = NULL;
    polls = strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || polls < 0 || polls > 1000000) {
      fprintf(stderr, "%s: POLLS must be a number 0..1000000, not \"%s\"\n", argv[0], argv[2]);
      return 2;
    }
  }
  const char* libraryName = argc >= 4 ? argv[3] : DEFAULT_LIBRARY;

  Library library = LoadPavrino(libraryName);
  if (library == NULL) {
    fprintf(stderr, "%s: cannot load %s\n", argv[0], libraryName);
    return 1;
  }
  PavrinoInitFn init = (PavrinoInitFn)FindOperation(library, "PavrinoInit");
  PavrinoCloseFn closeDevice = (PavrinoCloseFn)FindOperation(library, "PavrinoClose");
  PavrinoReadStatusFn readStatus = (PavrinoReadStatusFn)FindOperation(library, "PavrinoReadStatus");
  PavrinoSetVolumesFn setVolumes = (PavrinoSetVolumesFn)FindOperation(library, "PavrinoSetVolumes");
  PavrinoReadDataFn readData = (PavrinoReadDataFn)FindOperation(library, "PavrinoReadData");
  if (!init || !closeDevice || !readStatus || !setVolumes || !readData) {
    fprintf(stderr, "%s: %s lacks one of the five Pavrino operations\n", argv[0], libraryName);
    UnloadPavrino(library);
    return 1;
  }

  /* PavrinoInit prints "<path> opened. fd = <n>." or "failed to open <path>!!!" itself. */
  const int32_t index = init(device);
  if (index < 0) {
    fprintf(stderr, "%s: cannot open %s\n", argv[0], device);
    UnloadPavrino(library);
    return 3;
  }
  fflush(stdout);

  static const uint8_t volumes[8] = {128, 128, 128, 128, 128, 128, 128, 128}; /* channel 0 first */
  printf("volumes: %s\n", setVolumes(index, volumes) ? "set" : "failed");

  if (readStatus(index, statusPage)) {
    printf("status:");
    for (int i = 0; i < 16; ++i) printf(" %02x", statusPage[i]);
    printf(" ...\n");
  } else {
    printf("status: failed\n");
  }

  /* Each report is a run of entries ".<channel><code><value>": code 3 ring
   * count, 4 tone power, 2 DTMF digit and hold count, 1 caller-ID text. */
  for (long poll = 1; poll <= polls; ++poll) {
    const int32_t records = readData(index, dataPage, report);
    printf("poll %ld: %ld records, report \"%s\"\n", poll, (long)records, report);
  }

  const int32_t closed = closeDevice(index);
  printf("closed: %s\n", closed ? "yes" : "failed");
  UnloadPavrino(library);
  return closed ? 0 : 1;
}
