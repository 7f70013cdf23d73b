// The WebAssembly side of ve_platform.h, for the page in web/ (Emscripten). Files live in the
// module's in-memory file system, which the page fills with the dropped file and reads the output
// from; nobody else writes there, so there are no links, owners, modes or signals to guard
// against. The console is the page: what the tool writes goes to the page's handler as raw bytes,
// and its standard input has ended at once (worker.js), as nobody is there to press ENTER.
#include "ve_platform.h"
#include "ve_platform_shared.h"

#include "ve_string.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <emscripten.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The page shows a file's progress from the bytes that pass: reads and writes go in pieces of
// this size, each reported when it is done. Each read of the dropped file is one request to the
// browser, which costs tens of ms of its own: fewer, larger pieces.
constexpr uint32_t kReportedPiece = 32u << 20;

} // namespace

// The handlers are optional: a module loaded without them writes and reports nothing.
EM_JS(void, vWebConsole, (const char* text, uint32_t length), {
    if (Module["onConsole"])
        Module["onConsole"](HEAPU8.slice(text, text + length));
});

EM_JS(void, vWebTransferred, (uint32_t bytes), {
    if (Module["onTransfer"])
        Module["onTransfer"](bytes);
});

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
    const int fd = open(path, flags, 0666);
    if (fd < 0)
        return nullptr;
    // A directory holds no bytes to convert, and only a regular file has a length to read to.
    struct stat status;
    if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode) || (flags == O_RDONLY && !S_ISREG(status.st_mode)))
    {
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, mode);
    if (file == nullptr)
    {
        const int error = errno;
        close(fd);
        vPlatformThrowIfOutOfMemory(error);
        return nullptr;
    }
    return vPlatformUnbuffered(file);
}

bool vPlatformSeek(FILE* file, uint64_t offset) { return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0; }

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

// WebAssembly memory has no huge pages.
size_t vPlatformLargeBlockAlignment() { return 1; }

void vPlatformPreferHugePages(void*, size_t) {}

void vPlatformWriteConsole(const char* text, uint32_t length) { vWebConsole(text, length); }

bool vPlatformIsSameFile(FILE* file, const char* path, bool& same)
{
    same = false;
    struct stat open{}, named{};
    if (file == nullptr || fstat(fileno(file), &open) != 0)
        return false;
    if (stat(path, &named) != 0)
        return errno == ENOENT || errno == ENAMETOOLONG;
    same = open.st_dev == named.st_dev && open.st_ino == named.st_ino;
    return true;
}

bool vPlatformArgumentIsExact(int) { return true; }

bool vPlatformArgumentFitsCodePage(const wchar_t*, uint32_t) { return true; }

// --- Replacing a file in one step ---------------------------------------------------------------

namespace {

// The temporary file's name, built at its first use in main: a string built before main would set
// the string heap up there, where running out of memory cannot be reported.
vCString& PendingPath()
{
    static vCString path;
    return path;
}
bool g_pending = false;

} // namespace

vEOutputTarget vPlatformExamineOutput(const char* path, vCString& target)
{
    target.AssignText(path);
    struct stat status;
    if (stat(path, &status) != 0)
        return errno == ENOENT ? vEOutputTarget_Missing : vEOutputTarget_Refused;
    return S_ISREG(status.st_mode) ? vEOutputTarget_File : vEOutputTarget_Refused;
}

FILE* vPlatformCreateTemporaryFile(const char* path, bool& nameTaken)
{
    nameTaken = false;
    if (g_pending)
        return nullptr;
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0)
    {
        nameTaken = errno == EEXIST;
        return nullptr;
    }
    PendingPath().AssignText(path);
    g_pending = true;
    vPlatformCallStepHook("create");
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr)
    {
        const int error = errno;
        close(fd);
        vPlatformAbandonTemporaryFile();
        vPlatformThrowIfOutOfMemory(error);
        return nullptr;
    }
    return vPlatformUnbuffered(file);
}

bool vPlatformCommitTemporaryFile(const char* target)
{
    if (!g_pending)
        return false;
    vPlatformCallStepHook("move");
    if (rename(PendingPath().GetText(), target) != 0)
        return false;
    g_pending = false;
    return true;
}

// Nothing is held: the in-memory file system has no other process to rename a folder meanwhile.
void vPlatformReleaseOutputFolder() {}

namespace {

// The leftover's name for the out-of-memory report, which may have no memory for a string.
char g_unremoved[4096];

} // namespace

bool vPlatformAbandonTemporaryFile()
{
    if (!g_pending)
        return true;
    const bool removed = unlink(PendingPath().GetText()) == 0 || errno == ENOENT;
    g_unremoved[0] = '\0';
    if (!removed)
        std::snprintf(g_unremoved, sizeof g_unremoved, "%s", PendingPath().GetText());
    g_pending = false;
    return removed;
}

const char* vPlatformUnremovedTemporaryFile() { return g_unremoved[0] != '\0' ? g_unremoved : nullptr; }

// A page has no signals; a run that the page stops takes the whole in-memory file system with it.
void vPlatformInstallInterruptHandlers() {}

uint32_t vPlatformProcessId() { return static_cast<uint32_t>(getpid()); }

// --- Positioned file I/O --------------------------------------------------------------------------

bool vPlatformHasPositions(FILE* file)
{
    struct stat status;
    return fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode);
}

bool vPlatformKnownNotAppending(FILE* file)
{
    const int flags = fcntl(fileno(file), F_GETFL);
    return flags != -1 && (flags & O_APPEND) == 0;
}

uint32_t vPlatformReadAt(FILE* file, void* destination, uint64_t offset, uint32_t n)
{
    const int fd = fileno(file);
    uint32_t done = 0;
    while (done < n)
    {
        const ssize_t got = pread(fd, static_cast<unsigned char*>(destination) + done, std::min(n - done, kReportedPiece),
                                  static_cast<off_t>(offset + done));
        if (got <= 0)
            break;
        done += static_cast<uint32_t>(got);
        vWebTransferred(static_cast<uint32_t>(got));
    }
    return done;
}

bool vPlatformWriteAt(FILE* file, const void* source, uint64_t offset, uint32_t n, uint32_t& written)
{
    const int fd = fileno(file);
    written = 0;
    // The in-memory file system grows a file by an eighth at a time, copying all of it to a new
    // block each time: a payload of hundreds of MiB written piece by piece would be copied again
    // and again. Lengthened once to its new end, the file takes the pieces in place. Bytes past
    // a failed write are then zeros where they would otherwise be missing; only a temporary file
    // is written here, and a failed one is removed.
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    const uint64_t end = offset + n;
    if (end > static_cast<uint64_t>(status.st_size) && ftruncate(fd, static_cast<off_t>(end)) != 0)
        return false;
    while (written < n)
    {
        const ssize_t put = pwrite(fd, static_cast<const unsigned char*>(source) + written,
                                   std::min(n - written, kReportedPiece), static_cast<off_t>(offset + written));
        if (put <= 0)
            return false;
        written += static_cast<uint32_t>(put);
        vWebTransferred(static_cast<uint32_t>(put));
    }
    return true;
}
