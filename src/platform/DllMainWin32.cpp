// The DLL's entry routine: nothing to set up or release (every table is
// initialised statically), so it answers success for every reason.
#if defined(_WIN32)

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

#endif  // _WIN32
