// Win32 file layer: CreateFileA, SetFilePointer, ReadFile and CloseHandle with
// the parameters the device needs (read-only, shared read, existing object,
// sequential scan, synchronous reads).
#if defined(_WIN32)

#include "platform/File.h"

#include <windows.h>

namespace pavrino {

FileHandle FileOpen(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kInvalidFileHandle;
  return reinterpret_cast<FileHandle>(h);
}

int32_t FileSeek(FileHandle handle, std::uint32_t offset) {
  // Every offset the device uses is below 2^31, so no high part is passed.
  const DWORD low = SetFilePointer(reinterpret_cast<HANDLE>(handle), static_cast<LONG>(offset), nullptr, FILE_BEGIN);
  return low == INVALID_SET_FILE_POINTER ? 0 : 1;
}

int32_t FileRead(FileHandle handle, void* buffer, std::uint32_t count, std::uint32_t* bytesRead) {
  DWORD got = 0;
  const BOOL ok = ReadFile(reinterpret_cast<HANDLE>(handle), buffer, count, &got, nullptr);
  *bytesRead = got;
  return ok ? 1 : 0;
}

int32_t FileClose(FileHandle handle) {
  return CloseHandle(reinterpret_cast<HANDLE>(handle)) ? 1 : 0;
}

}  // namespace pavrino

#endif  // _WIN32
