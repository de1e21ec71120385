// The platform file layer: the four file operations the device layer needs.
// One implementation per platform (FilePosix.cpp, FileWin32.cpp), chosen by
// the build; tests link a recording double in their place.
#ifndef PAVRINO_PLATFORM_FILE_H
#define PAVRINO_PLATFORM_FILE_H

#include <cstdint>

namespace pavrino {

// A platform file handle: a HANDLE value on Windows, a descriptor on POSIX.
using FileHandle = std::intptr_t;
constexpr FileHandle kInvalidFileHandle = -1;  // INVALID_HANDLE_VALUE, all bits set

// Opens an existing path for reading only, shared for reading, never creating
// it. Returns kInvalidFileHandle on failure.
FileHandle FileOpen(const char* path);

// Sets the absolute byte offset of the next read. Returns nonzero on success.
int32_t FileSeek(FileHandle handle, std::uint32_t offset);

// Reads `count` bytes synchronously into `buffer`; `*bytesRead` receives the
// number delivered. Returns nonzero on success (which may still be short).
int32_t FileRead(FileHandle handle, void* buffer, std::uint32_t count, std::uint32_t* bytesRead);

// Closes the handle. Returns nonzero on success.
int32_t FileClose(FileHandle handle);

}  // namespace pavrino

#endif  // PAVRINO_PLATFORM_FILE_H
