/*
 * Entry point of the MSVC-mode test hosts. No MSVC C runtime library is at
 * hand, so this does what its start-up code would: it asks msvcrt.dll for
 * the command line's arguments, runs main and exits through msvcrt.dll, which
 * flushes standard output. Linked with /entry:HostEntry.
 */
typedef struct {
  int newMode; /* _startupinfo: the new handler's mode, 0 */
} StartupInfo;

int __cdecl __getmainargs(int* argc, char*** argv, char*** environment, int expandWildcards, StartupInfo* info);
__declspec(noreturn) void __cdecl exit(int status);
int __cdecl main(int argc, char** argv);

void __cdecl HostEntry(void) {
  int argc = 0;
  char** argv = 0;
  char** environment = 0;
  StartupInfo info = {0};
  __getmainargs(&argc, &argv, &environment, 0, &info);
  exit(main(argc, argv));
}
