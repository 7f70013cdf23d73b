// Windows: the file calls beneath the file stream's window. Files are the C runtime's FILE*, and
// reads and writes at a position go to the handle beneath it (ReadFile/WriteFile with an offset),
// never through the runtime's buffer or its file position.

#include "ve_platform.h"
#include "ve_platform_shared.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ve_platform_win_api.h"
#include <fcntl.h>
#include <io.h>

// Huge pages need a privilege that a program dropped files on does not hold; small pages it is.
void vPlatformPreferHugePages(void*, size_t) {}

// Nothing to gain from alignment then, and a 32-bit process has no address space to spare.
size_t vPlatformLargeBlockAlignment() { return 1; }

FILE* vPlatformOpenFile(const char* path, const char* mode)
{
    FILE* file = std::fopen(path, mode);
    if (file == nullptr)
        vPlatformThrowIfOutOfMemory(errno);
    // A device (NUL, CON, a serial port) or a pipe has no length and no end to read to.
    if (file != nullptr && std::strcmp(mode, "rb") == 0 && !vPlatformHasPositions(file))
    {
        std::fclose(file);
        return nullptr;
    }
    return vPlatformUnbuffered(file);
}

bool vPlatformSeek(FILE* file, uint64_t offset)
{
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool vPlatformFileLength(FILE* file, uint64_t& length)
{
    if (_fseeki64(file, 0, SEEK_END) != 0)
        return false;
    const __int64 end = _ftelli64(file);
    if (end < 0)
        return false;
    length = static_cast<uint64_t>(end);
    return true;
}

// --- Positioned file I/O --------------------------------------------------------------------------

namespace {

HANDLE HandleOf(FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

OVERLAPPED At(uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

} // namespace

bool vPlatformHasPositions(FILE* file) { return GetFileType(HandleOf(file)) == FILE_TYPE_DISK; }

uint32_t vPlatformReadAt(FILE* file, void* destination, uint64_t offset, uint32_t n)
{
    const HANDLE handle = HandleOf(file);
    uint32_t done = 0;
    while (done < n)
    {
        OVERLAPPED at = At(offset + done);
        DWORD got = 0;
        // A synchronous handle reads at the OVERLAPPED offset and returns when done; past the end
        // it fails with ERROR_HANDLE_EOF.
        if (!ReadFile(handle, static_cast<unsigned char*>(destination) + done,
                      std::min(n - done, kPlatformLargestTransfer), &got, &at) ||
            got == 0)
            break;
        done += got;
    }
    return done;
}

bool vPlatformWriteAt(FILE* file, const void* source, uint64_t offset, uint32_t n, uint32_t& written)
{
    const HANDLE handle = HandleOf(file);
    written = 0;
    while (written < n)
    {
        OVERLAPPED at = At(offset + written);
        DWORD put = 0;
        const BOOL wrote = WriteFile(handle, static_cast<const unsigned char*>(source) + written,
                                     std::min(n - written, kPlatformLargestTransfer), &put, &at);
        written += put;
        if (!wrote || put == 0)
            return false;
    }
    return true;
}
