// The file calls of ve_platform.h on POSIX, beneath the file stream's window: opening with its
// checks of the file's type, seeking, the length, huge pages for the blocks that whole files are
// read into, and positioned reads and writes on the descriptor beneath the C library's FILE*.
//
// The page (Emscripten) builds this file too, and ve_platform_posix_file.h says where its
// transfers and lengths differ. Its in-memory file system takes the rest as it is: it has no
// FIFOs or terminals, never looks at O_NONBLOCK (which stays among a stream's flags there, as
// Emscripten's F_SETFL only adds flags) and never interrupts a call; the page defines no
// __linux__, and its WebAssembly memory has no huge pages.

// 64-bit offsets for fopen/fseeko/ftello on 32-bit glibc; must precede every system header.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "ve_platform.h"
#include "ve_platform_posix_file.h"
#include "ve_platform_shared.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

using namespace vPlatformPosix;

namespace {

struct OpenModeRow
{
    const char* mode;
    int flags;
};

constexpr OpenModeRow kOpenModes[] = {
    {"rb", O_RDONLY},
    {"rb+", O_RDWR},
    {"wb", O_WRONLY | O_CREAT | O_TRUNC},
    {"wb+", O_RDWR | O_CREAT | O_TRUNC},
};

} // namespace

FILE* vPlatformOpenFile(const char* path, const char* mode)
{
    int flags = -1;
    for (const OpenModeRow& row : kOpenModes)
        if (std::strcmp(row.mode, mode) == 0)
            flags = row.flags;
    if (flags < 0)
        return nullptr;
    // Without O_NONBLOCK, opening a FIFO waits for its other end, for ever if none comes.
    const int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
    {
        vPlatformThrowIfOutOfMemory(errno);
        return nullptr;
    }
    // POSIX opens a directory for reading, as Windows does not. It holds no bytes to convert, and
    // what seeking to its end reports (on ext4 nearly 2^63) is no length. Nor has a FIFO, socket
    // or device a length to read to; the file's type is taken from the opened handle, so that a
    // name swapped between a look and the open cannot slip past.
    struct stat status;
    const bool readOnly = flags == O_RDONLY;
    if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode) || (readOnly && !S_ISREG(status.st_mode)))
    {
        close(fd);
        return nullptr;
    }
    const int statusFlags = fcntl(fd, F_GETFL);
    FILE* file = statusFlags < 0 || fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0 ? nullptr : fdopen(fd, mode);
    if (file == nullptr)
    {
        const int error = errno;
        close(fd);
        vPlatformThrowIfOutOfMemory(error);
        return nullptr;
    }
    return vPlatformUnbuffered(file);
}

bool vPlatformSeek(FILE* file, uint64_t offset)
{
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool vPlatformFileLength(FILE* file, uint64_t& length)
{
    if (fseeko(file, 0, SEEK_END) != 0)
        return false;
    const off_t end = ftello(file);
    if (end < 0)
        return false;
    length = static_cast<uint64_t>(end);
    return MeasureElsewhere(fileno(file), length);
}

namespace {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
#endif
} // namespace

size_t vPlatformLargeBlockAlignment()
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    return kHugePage;
#else
    return 1;
#endif
}

void vPlatformPreferHugePages(void* block, size_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only whole, aligned huge pages inside the block can be advised; the ends keep small pages.
    const uintptr_t hugePage = kHugePage;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + hugePage - 1) & ~(hugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(hugePage - 1);
    // Advice only: when it is refused, the block works the same with small pages.
    if (block != nullptr && end > first)
        madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}

// --- Positioned file I/O --------------------------------------------------------------------------

bool vPlatformHasPositions(FILE* file)
{
    struct stat status;
    return fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode);
}

uint32_t vPlatformReadAt(FILE* file, void* destination, uint64_t offset, uint32_t n)
{
    const int fd = fileno(file);
    uint32_t done = 0;
    while (done < n)
    {
        const ssize_t got =
            ReadPiece(fd, static_cast<unsigned char*>(destination) + done, std::min(n - done, kTransferPiece), offset + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<uint32_t>(got);
        Transferred(static_cast<uint32_t>(got));
    }
    return done;
}

bool vPlatformWriteAt(FILE* file, const void* source, uint64_t offset, uint32_t n, uint32_t& written)
{
    const int fd = fileno(file);
    written = 0;
    if (!PrepareWrite(fd, offset + n))
        return false;
    while (written < n)
    {
        const ssize_t put = WritePiece(fd, static_cast<const unsigned char*>(source) + written,
                                       std::min(n - written, kTransferPiece), offset + written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        written += static_cast<uint32_t>(put);
        Transferred(static_cast<uint32_t>(put));
    }
    return true;
}

bool vPlatformKnownNotAppending(FILE* file)
{
    const int flags = fcntl(fileno(file), F_GETFL);
    return flags != -1 && (flags & O_APPEND) == 0;
}
