// The POSIX side of ve_platform.h: descriptors beneath the C library's FILE*, pread/pwrite,
// rename over the target and the signals that must not leave a temporary file behind.

// 64-bit offsets for fopen/fseeko/ftello on 32-bit glibc; must precede every system header.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "ve_platform.h"
#include "ve_platform_shared.h"

#include "ve_string.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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
        return nullptr;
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
        close(fd);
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
    return true;
}

void vPlatformPreferHugePages(void* block, size_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only whole, aligned huge pages inside the block can be advised; the ends keep small pages.
    const uintptr_t hugePage = uintptr_t(2) << 20;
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

void vPlatformWriteConsole(const char* text, uint32_t length)
{
    std::fwrite(text, 1, length, stdout);
}

bool vPlatformIsSameFile(const char* pathA, const char* pathB)
{
    struct stat a{}, b{};
    if (stat(pathA, &a) != 0 || stat(pathB, &b) != 0)
        return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool vPlatformArgumentIsExact(int) { return true; }

bool vPlatformArgumentFitsCodePage(const wchar_t*, uint32_t) { return true; }

// --- Replacing a file in one step ---------------------------------------------------------------

namespace {

// The pending temporary file, in storage that a signal handler may read: no heap, no locks.
// Everything that changes it runs with the interrupt signals blocked.
constexpr size_t kLongestPath = 4096;
char g_pendingPath[kLongestPath];
volatile sig_atomic_t g_pending = 0;
// A second descriptor of the temporary file that outlives the stream's fclose, for fsync.
int g_pendingKeep = -1;

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

class InterruptsBlocked
{
public:
    InterruptsBlocked()
    {
        sigset_t set;
        sigemptyset(&set);
        for (const int number : kInterrupts)
            sigaddset(&set, number);
        pthread_sigmask(SIG_BLOCK, &set, &m_previous);
    }
    ~InterruptsBlocked() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

private:
    sigset_t m_previous;
};

void CloseKeep()
{
    if (g_pendingKeep >= 0)
    {
        close(g_pendingKeep);
        g_pendingKeep = -1;
    }
}

extern "C" void OnInterrupt(int number)
{
    const int savedErrno = errno;
    if (g_pending != 0)
    {
        unlink(g_pendingPath);
        g_pending = 0;
    }
    // Ends the process by the signal's default action, as if no handler had been there: the
    // signal stays blocked until this handler returns, and is delivered then.
    struct sigaction byDefault;
    std::memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(number, &byDefault, nullptr);
    raise(number);
    errno = savedErrno;
}

} // namespace

vEOutputTarget vPlatformExamineOutput(const char* path, vCString& target)
{
    target.AssignText(path);
    struct stat status;
    if (lstat(path, &status) != 0)
        return errno == ENOENT ? vEOutputTarget_Missing : vEOutputTarget_Refused;
    if (S_ISLNK(status.st_mode))
    {
        // The whole chain of links, to the file at its end; a dangling link or a loop fails.
        char* resolved = realpath(path, nullptr);
        if (resolved == nullptr)
            return vEOutputTarget_Refused;
        target.AssignText(resolved);
        std::free(resolved);
        if (stat(target.GetText(), &status) != 0)
            return vEOutputTarget_Refused;
    }
    if (!S_ISREG(status.st_mode))
        return vEOutputTarget_Refused;
    // A file that we may not write is not replaced behind its owner's back, although the
    // folder would allow the rename.
    if (faccessat(AT_FDCWD, target.GetText(), W_OK, AT_EACCESS) != 0)
        return vEOutputTarget_Refused;
    return vEOutputTarget_File;
}

FILE* vPlatformCreateTemporaryFile(const char* path, bool& nameTaken)
{
    nameTaken = false;
    const size_t length = std::strlen(path);
    if (length >= kLongestPath)
        return nullptr;
    InterruptsBlocked blocked;
    if (g_pending != 0)
        return nullptr;
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
    {
        nameTaken = errno == EEXIST;
        return nullptr;
    }
    std::memcpy(g_pendingPath, path, length + 1);
    g_pending = 1;
    g_pendingKeep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FILE* file = g_pendingKeep >= 0 ? fdopen(fd, "wb") : nullptr;
    if (file == nullptr)
    {
        close(fd);
        vPlatformAbandonTemporaryFile();
        return nullptr;
    }
    return vPlatformUnbuffered(file);
}

bool vPlatformCommitTemporaryFile(const char* target)
{
    InterruptsBlocked blocked;
    if (g_pending == 0)
        return false;
    bool ready = true;
    struct stat replaced;
    if (stat(target, &replaced) == 0)
    {
        // The owner too, where we may give it (as root); before the mode, which a change of owner
        // may clear the set-id bits of. Otherwise the file becomes ours, as any new file would.
        const int ownerKept = fchown(g_pendingKeep, replaced.st_uid, replaced.st_gid);
        (void)ownerKept;
        ready = fchmod(g_pendingKeep, replaced.st_mode & 07777) == 0 && fsync(g_pendingKeep) == 0;
    }
    CloseKeep();
    if (!ready || rename(g_pendingPath, target) != 0)
        return false;
    g_pending = 0;
    return true;
}

bool vPlatformAbandonTemporaryFile()
{
    InterruptsBlocked blocked;
    CloseKeep();
    if (g_pending == 0)
        return true;
    const bool removed = unlink(g_pendingPath) == 0 || errno == ENOENT;
    g_pending = 0;
    return removed;
}

void vPlatformInstallInterruptHandlers()
{
    for (const int number : kInterrupts)
    {
        struct sigaction current;
        if (sigaction(number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue; // ignored by whoever started us (nohup): stays ignored
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        for (const int other : kInterrupts)
            sigaddset(&action.sa_mask, other);
        sigaction(number, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

uint32_t vPlatformProcessId() { return static_cast<uint32_t>(getpid()); }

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
        const ssize_t got = pread(fd, static_cast<unsigned char*>(destination) + done, n - done,
                                  static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<uint32_t>(got);
    }
    return done;
}

bool vPlatformWriteAt(FILE* file, const void* source, uint64_t offset, uint32_t n)
{
    const int fd = fileno(file);
    uint32_t done = 0;
    while (done < n)
    {
        const ssize_t put = pwrite(fd, static_cast<const unsigned char*>(source) + done, n - done,
                                   static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<uint32_t>(put);
    }
    return true;
}

bool vPlatformKnownNotAppending(FILE* file)
{
    const int flags = fcntl(fileno(file), F_GETFL);
    return flags != -1 && (flags & O_APPEND) == 0;
}
