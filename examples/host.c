/*
 * The smallest host of PavrinoDevice: loads the library at run time, opens the
 * device given on the command line, sets the volumes, reads the StatusPage,
 * polls the device a number of times and prints every poll's result and
 * EventReport. `pavrino-host --help` says how it is called, what it prints and
 * its exit codes.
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
#define PATH_SEPARATORS "\\/"
#else
#include <dlfcn.h>
#include <unistd.h>
/* The SONAME: what a runtime package installs, without the development link. */
#define PAVRINO_STRINGIZE2(x) #x
#define PAVRINO_STRINGIZE(x) PAVRINO_STRINGIZE2(x)
#define DEFAULT_LIBRARY "libPavrinoDevice.so." PAVRINO_STRINGIZE(PAVRINO_VERSION_MAJOR)
#define PATH_SEPARATORS "/"
#endif

/* Exit codes, as --help lists them. */
enum {
  kExitOk = 0,
  kExitLibrary = 1, /* no library, an operation missing, or the close failed */
  kExitUsage = 2,
  kExitOpen = 3,
  kExitPoll = 4,
  kExitSectors = 5 /* the volume command or the StatusPage read failed */
};

static const char kUsage[] =
    "Usage: pavrino-host DEVICE [POLLS [LIBRARY]]\n"
    "   or: pavrino-host --help | --version\n";

static void PrintHelp(void) {
  printf("%s", kUsage);
  printf(
      "\n"
      "The smallest host of the PavrinoDevice library. It loads the library at run\n"
      "time, opens DEVICE, sets the volume of all eight channels to 128, reads the\n"
      "StatusPage, polls the device POLLS times and closes it, printing what each\n"
      "step returned.\n"
      "\n"
      "Arguments:\n"
      "  DEVICE   the device's path, handed to PavrinoInit unchanged: \\\\.\\E: on\n"
      "           Windows, /dev/sdb on Linux, a device image file, or a device file\n"
      "           of pavrino-emu\n"
      "  POLLS    number of polls, 0 to 1000000, default 10; each poll reads one\n"
      "           DataPage (256 records, 124 ms of all eight lines)\n"
      "  LIBRARY  the library to load, instead of " DEFAULT_LIBRARY "\n"
      "           from the folder of pavrino-host, or else from the standard search\n"
#if defined(_WIN32)
      "           path of LoadLibrary\n"
#else
      "           path of dlopen (LD_LIBRARY_PATH, the program's RUNPATH, which\n"
      "           holds ../lib when installed, and the ldconfig cache)\n"
#endif
      "\n"
      "Options:\n"
      "  --help     print this help and exit\n"
      "  --version  print the version of the PavrinoDevice header it was built with\n"
      "\n"
      "Output, on standard output:\n"
      "  DEVICE opened. fd = N.              (printed by the library itself)\n"
      "  volumes: set                        (or: failed)\n"
      "  status: 50 56 52 4e ... (16 bytes)  (or: failed)\n"
      "  poll 1: 256 records, report \".32#5\"  (one line per poll)\n"
      "  closed: yes                         (or: failed)\n"
      "A report is a run of entries .<channel><code><value>: code 3 ring count,\n"
      "4 tone power, 2 DTMF digit and hold count, 1 caller-ID text.\n"
      "\n"
      "Exit status:\n"
      "  0  every poll was done and the device closed\n"
      "  1  the library cannot be loaded or lacks one of its five operations, or\n"
      "     the device did not close\n"
      "  2  bad arguments\n"
      "  3  the device cannot be opened (the library prints \"failed to open DEVICE!!!\")\n"
      "  4  a poll could not read the DataPage (the device is gone)\n"
      "  5  the volume command or the StatusPage read failed: DEVICE is no device\n"
      "     (or image) of the monitoring device, or too short to be one\n");
}

typedef void (*Operation)(void);

#if defined(_WIN32)
typedef HMODULE Library;
static Library LoadPavrino(const char* name) { return LoadLibraryA(name); }
static Operation FindOperation(Library library, const char* name) {
  return (Operation)GetProcAddress(library, name);
}
static void UnloadPavrino(Library library) { FreeLibrary(library); }
/* This program's own path, or 0 when it cannot be told. */
static int ProgramPath(char* path, size_t size) {
  const DWORD n = GetModuleFileNameA(NULL, path, (DWORD)size);
  return n > 0 && n < size;
}
static const char* LoadError(void) { return "LoadLibrary failed"; }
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
static int ProgramPath(char* path, size_t size) {
  const ssize_t n = readlink("/proc/self/exe", path, size - 1);
  if (n <= 0 || (size_t)n >= size - 1) return 0;
  path[n] = '\0';
  return 1;
}
static const char* LoadError(void) {
  const char* error = dlerror();
  return error ? error : "dlopen failed";
}
#endif

/* The default library: beside this program first, then by name on the
 * platform's search path. */
static Library LoadDefaultLibrary(const char* program) {
  char path[4096];
  if (ProgramPath(path, sizeof path)) {
    char* end = path + strlen(path);
    while (end > path && strchr(PATH_SEPARATORS, end[-1]) == NULL) --end;
    if (end > path && (size_t)(end - path) + sizeof DEFAULT_LIBRARY <= sizeof path) {
      memcpy(end, DEFAULT_LIBRARY, sizeof DEFAULT_LIBRARY);
      Library library = LoadPavrino(path);
      if (library != NULL) return library;
    }
  }
  Library library = LoadPavrino(DEFAULT_LIBRARY);
  if (library == NULL)
    fprintf(stderr, "%s: cannot load %s, neither beside the program nor on the search path: %s\n", program,
            DEFAULT_LIBRARY, LoadError());
  return library;
}

/* The caller owns every buffer; the library allocates nothing. */
static uint8_t statusPage[PAVRINO_STATUS_PAGE_BYTES];
static uint8_t dataPage[PAVRINO_DATA_PAGE_BYTES];
static char report[PAVRINO_REPORT_BYTES];

int main(int argc, char** argv) {
  const char* program = "pavrino-host";
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      PrintHelp();
      return kExitOk;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("pavrino-host %s\n", PAVRINO_VERSION_TEXT);
      return kExitOk;
    }
    if (strncmp(argv[i], "--", 2) == 0) {
      fprintf(stderr, "%s: unknown option %s\n%s", program, argv[i], kUsage);
      return kExitUsage;
    }
  }
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "%s", kUsage);
    return kExitUsage;
  }
  const char* device = argv[1];
  long polls = 10;
  if (argc >= 3) {
    char* end = NULL;
    polls = strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || polls < 0 || polls > 1000000) {
      fprintf(stderr, "%s: POLLS must be a number 0..1000000, not \"%s\"\n", program, argv[2]);
      return kExitUsage;
    }
  }

  Library library = NULL;
  const char* libraryName = argc >= 4 ? argv[3] : DEFAULT_LIBRARY;
  if (argc >= 4) {
    library = LoadPavrino(libraryName);
    if (library == NULL) fprintf(stderr, "%s: cannot load %s: %s\n", program, libraryName, LoadError());
  } else {
    library = LoadDefaultLibrary(program);
  }
  if (library == NULL) return kExitLibrary;
  PavrinoInitFn init = (PavrinoInitFn)FindOperation(library, "PavrinoInit");
  PavrinoCloseFn closeDevice = (PavrinoCloseFn)FindOperation(library, "PavrinoClose");
  PavrinoReadStatusFn readStatus = (PavrinoReadStatusFn)FindOperation(library, "PavrinoReadStatus");
  PavrinoSetVolumesFn setVolumes = (PavrinoSetVolumesFn)FindOperation(library, "PavrinoSetVolumes");
  PavrinoReadDataFn readData = (PavrinoReadDataFn)FindOperation(library, "PavrinoReadData");
  if (!init || !closeDevice || !readStatus || !setVolumes || !readData) {
    fprintf(stderr, "%s: %s lacks one of the five Pavrino operations\n", program, libraryName);
    UnloadPavrino(library);
    return kExitLibrary;
  }

  /* PavrinoInit prints "<path> opened. fd = <n>." or "failed to open <path>!!!" itself. */
  const int32_t index = init(device);
  if (index < 0) {
    fprintf(stderr, "%s: cannot open %s\n", program, device);
    UnloadPavrino(library);
    return kExitOpen;
  }
  fflush(stdout);

  static const uint8_t volumes[8] = {128, 128, 128, 128, 128, 128, 128, 128}; /* channel 0 first */
  const int volumesSet = setVolumes(index, volumes) != 0;
  printf("volumes: %s\n", volumesSet ? "set" : "failed");

  const int statusRead = readStatus(index, statusPage) != 0;
  if (statusRead) {
    printf("status:");
    for (int i = 0; i < 16; ++i) printf(" %02x", statusPage[i]);
    printf(" ...\n");
  } else {
    printf("status: failed\n");
  }

  int status = kExitOk;
  /* The sector commands read far past the DataPage: a file that cannot answer
   * them is no device, whatever its polls return. The run goes on to show them. */
  if (!volumesSet || !statusRead) {
    fflush(stdout);
    fprintf(stderr, "%s: %s does not answer the %s: it is no device of the monitoring device, or too short\n",
            program, device,
            !volumesSet && !statusRead ? "volume command or the StatusPage read"
                                       : (!volumesSet ? "volume command" : "StatusPage read"));
    status = kExitSectors;
  }
  for (long poll = 1; poll <= polls; ++poll) {
    const int32_t records = readData(index, dataPage, report);
    if (records < 0) {
      fflush(stdout);
      fprintf(stderr, "%s: poll %ld: the DataPage of %s cannot be read\n", program, poll, device);
      status = kExitPoll;
      break;
    }
    printf("poll %ld: %ld records, report \"%s\"\n", poll, (long)records, report);
  }

  const int32_t closed = closeDevice(index);
  printf("closed: %s\n", closed ? "yes" : "failed");
  UnloadPavrino(library);
  if (status == kExitOk && !closed) status = kExitLibrary;
  return status;
}
