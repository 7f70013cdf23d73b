// The WebAssembly side of ve_platform.h, for the page in web/ (Emscripten). Files live in the
// module's in-memory file system, which the page fills with the dropped file and reads the output
// from; nobody else writes there, so there are no links, owners, modes or signals to guard
// against. The console is the page: what the tool writes goes to the page's handler as raw bytes,
// and its standard input has ended at once (worker.js), as nobody is there to press ENTER. The
// file calls are the POSIX ones (ve_platform_posix_file.cpp), which that file system takes as
// they are; of them, only the page's part of a positioned transfer is here.
#include "ve_platform.h"
#include "ve_platform_posix_file.h"
#include "ve_platform_shared.h"

#include "ve_string.h"

#include <cerrno>
#include <cstdio>
#include <emscripten.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The handlers are optional: a module loaded without them writes and reports nothing.
EM_JS(void, vWebConsole, (const char* text, uint32_t length), {
    if (Module["onConsole"])
        Module["onConsole"](HEAPU8.slice(text, text + length));
});

EM_JS(void, vWebTransferred, (uint32_t bytes), {
    if (Module["onTransfer"])
        Module["onTransfer"](bytes);
});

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

// --- The page's part of a positioned transfer (ve_platform_posix_file.h) -------------------------

void vPlatformPosix::Transferred(uint32_t bytes) { vWebTransferred(bytes); }

// The in-memory file system grows a file by an eighth at a time, copying all of it to a new block
// each time: a payload of hundreds of MiB written piece by piece would be copied again and again.
// Lengthened once to its new end, the file takes the pieces in place. Bytes past a failed write
// are then zeros where they would otherwise be missing; only a temporary file is written here, and
// a failed one is removed.
bool vPlatformPosix::PrepareWrite(int fd, uint64_t end)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    return end <= static_cast<uint64_t>(status.st_size) || ftruncate(fd, static_cast<off_t>(end)) == 0;
}
