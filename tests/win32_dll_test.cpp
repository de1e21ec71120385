// PavrinoDevice.dll as a host sees it: loaded at run time, the five
// operations found under their plain names, the version resource; and the
// entry routine, which answers success for every reason and changes nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "pavrino/PavrinoDevice.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

namespace {

// The DLL built beside this test, as a Windows path (the build hands over a
// POSIX path when it runs under Wine, where / is drive Z:).
std::string LibraryPath() {
  std::string path = PAVRINO_LIBRARY;
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

TEST(Win32Dll, ExportsTheFiveOperationsUnderTheirPlainNames) {
  HMODULE dll = LoadLibraryA(LibraryPath().c_str());
  ASSERT_NE(dll, nullptr) << LibraryPath();
  for (const char* name : {"PavrinoInit", "PavrinoClose", "PavrinoReadStatus", "PavrinoSetVolumes", "PavrinoReadData"})
    EXPECT_NE(GetProcAddress(dll, name), nullptr) << name;
  for (const char* name : {"PavrinoInit@4", "_PavrinoInit", "PavrinoReadData@12", "DllMain", "DllMain@12"})
    EXPECT_EQ(GetProcAddress(dll, name), nullptr) << name;
  EXPECT_TRUE(FreeLibrary(dll));
}

TEST(Win32Dll, OperationsWorkThroughRunTimeLinking) {
  HMODULE dll = LoadLibraryA(LibraryPath().c_str());
  ASSERT_NE(dll, nullptr);
  using InitFn = std::int32_t (*)(const char*);
  const auto init = reinterpret_cast<InitFn>(reinterpret_cast<void*>(GetProcAddress(dll, "PavrinoInit")));
  ASSERT_NE(init, nullptr);
  const std::string missing = "Z:\\no\\such\\pavrino\\device";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(init(missing.c_str()), -1);
  const std::string message = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(message == "failed to open " + missing + "!!!\n" || message == "failed to open " + missing + "!!!\r\n")
      << message;
  EXPECT_TRUE(FreeLibrary(dll));
}

TEST(Win32Dll, CarriesItsVersion) {
  const std::string path = LibraryPath();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << path;
  std::string info(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  char version[64];
  std::snprintf(version, sizeof version, "%lu.%lu.%lu", static_cast<unsigned long>(HIWORD(fixed->dwFileVersionMS)),
                static_cast<unsigned long>(LOWORD(fixed->dwFileVersionMS)),
                static_cast<unsigned long>(HIWORD(fixed->dwFileVersionLS)));
  EXPECT_EQ(std::string(version), PAVRINO_VERSION);
  EXPECT_EQ(std::string(PAVRINO_VERSION_TEXT), PAVRINO_VERSION);  // the header a host compiles against
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

  for (const auto& [key, expected] : {std::pair<const char*, std::string>{"ProductName", "PavrinoDevice"},
                                      {"FileVersion", PAVRINO_VERSION},
                                      {"OriginalFilename", "PavrinoDevice.dll"}}) {
    char* value = nullptr;
    const std::string query = std::string("\\StringFileInfo\\040904B0\\") + key;
    ASSERT_TRUE(VerQueryValueA(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length)) << key;
    EXPECT_EQ(std::string(value), expected) << key;
  }
}

TEST(Win32Dll, EntryRoutineAnswersSuccessAndKeepsTheDeviceTable) {
  // A device image to hold DeviceTable entry 0 across the entry routine's calls.
  char folder[MAX_PATH];
  ASSERT_GT(GetTempPathA(MAX_PATH, folder), 0u);
  const std::string image = std::string(folder) + "pavrino_entry_routine.img";
  HANDLE h = CreateFileA(image.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);

  ::testing::internal::CaptureStdout();
  const std::int32_t first = PavrinoInit(image.c_str());
  for (DWORD reason : {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH})
    EXPECT_EQ(DllMain(GetModuleHandleA(nullptr), reason, nullptr), TRUE) << reason;
  const std::int32_t second = PavrinoInit(image.c_str());
  ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);  // entry 0 is still taken
  EXPECT_NE(PavrinoClose(first), 0);
  EXPECT_NE(PavrinoClose(second), 0);
  DeleteFileA(image.c_str());
}

}  // namespace
