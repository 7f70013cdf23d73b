// The WebAssembly side of ve_platform.h, for the page in web/ (Emscripten). Files are named in the
// module's in-memory file system, where the page puts the dropped file and finds the output under
// their names; nobody else writes there, so there are no links, owners, modes or signals to guard
// against. Their bytes are held on the page's side (web/xsndconv_io.js), behind empty files that
// only name them: the dropped file is read where it lies, or from where the page read it ahead,
// and an output grows in a block that the page hands out as it is. The file calls are the POSIX
// ones (ve_platform_posix_file.cpp), which reach those bytes through the functions of the page's
// part of a positioned transfer here. The console is the page: what the tool writes goes to the
// page's handler as raw bytes, and its standard input has ended at once (worker.js), as nobody is
// there to press ENTER.
#include "ve_platform.h"
#include "ve_platform_posix_file.h"
#include "ve_platform_shared.h"

#include "ve_string.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// --- The bytes held on the page's side (web/xsndconv_io.js) -------------------------------------

// Each takes the inode number of the file that names the bytes; a file not held there is the
// in-memory file system's own.
extern "C" {
// Its length; -1 when not held.
double vWebHeldLength(double inode);
// An empty output, held from its creation on.
void vWebHoldOutput(double inode);
// Its bytes let go of, once its file is removed.
void vWebLetGo(double inode);
// The count copied; -1 when the dropped file cannot be read any more, -2 when not held.
int32_t vWebHeldRead(double inode, void* destination, double offset, uint32_t n);
// 0 once there is room for the bytes up to `end`; -1 when there is no memory for it, -2 when not
// held.
int32_t vWebHeldReserve(double inode, double end);
// n once written; -1 when there is no memory for it, -2 when not held.
int32_t vWebHeldWrite(double inode, const void* source, double offset, uint32_t n);
}

namespace {

constexpr int32_t kNotHeld = -2;

// The inode numbers of the in-memory file system count up from 1 and stay far below 2^53, where a
// double would round them.
bool InodeOf(int fd, double& inode)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    inode = static_cast<double>(status.st_ino);
    return true;
}

} // namespace

// --- Replacing a file in one step ---------------------------------------------------------------

namespace {

// The file systems that the console tool writes to take names of at most 255 bytes, and it refuses
// a longer output name in its own words when its file cannot be created or renamed; so does the
// page, whose in-memory file system would take any name.
constexpr size_t kLongestName = 255;
bool NameTooLong(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return std::strlen(slash != nullptr ? slash + 1 : path) > kLongestName;
}

// The temporary file's name, built at its first use in main: a string built before main would set
// the string heap up there, where running out of memory cannot be reported.
vCString& PendingPath()
{
    static vCString path;
    return path;
}
bool g_pending = false;
double g_pendingInode = 0;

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
    if (NameTooLong(path))
    {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0)
    {
        nameTaken = errno == EEXIST;
        return nullptr;
    }
    PendingPath().AssignText(path);
    g_pending = true;
    g_pendingInode = 0;
    if (InodeOf(fd, g_pendingInode))
        vWebHoldOutput(g_pendingInode);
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

bool vPlatformCommitTemporaryFile(const char* target, bool* nameTaken)
{
    if (nameTaken != nullptr)
        *nameTaken = false;
    if (!g_pending)
        return false;
    vPlatformCallStepHook("move");
    if (NameTooLong(target))
    {
        errno = ENAMETOOLONG;
        return false;
    }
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
    if (removed && g_pendingInode != 0)
        vWebLetGo(g_pendingInode);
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

ssize_t vPlatformPosix::ReadPiece(int fd, void* destination, uint32_t n, uint64_t offset)
{
    double inode = 0;
    if (!InodeOf(fd, inode))
        return -1;
    const int32_t got = vWebHeldRead(inode, destination, static_cast<double>(offset), n);
    if (got == kNotHeld)
        return pread(fd, destination, n, static_cast<off_t>(offset));
    if (got < 0)
    {
        errno = EIO;
        return -1;
    }
    return got;
}

ssize_t vPlatformPosix::WritePiece(int fd, const void* source, uint32_t n, uint64_t offset)
{
    double inode = 0;
    if (!InodeOf(fd, inode))
        return -1;
    const int32_t put = vWebHeldWrite(inode, source, static_cast<double>(offset), n);
    if (put == kNotHeld)
        return pwrite(fd, source, n, static_cast<off_t>(offset));
    if (put < 0)
    {
        errno = ENOMEM;
        return -1;
    }
    return put;
}

// Room for the whole write at once: grown piece by piece, a payload of hundreds of MiB would be
// copied to a larger block again and again. Where the browser has no more memory to give, the
// write fails as a system's would for want of memory (ENOMEM).
bool vPlatformPosix::PrepareWrite(int fd, uint64_t end)
{
    double inode = 0;
    if (!InodeOf(fd, inode))
        return false;
    const int32_t made = vWebHeldReserve(inode, static_cast<double>(end));
    if (made == -1)
        errno = ENOMEM;
    return made != -1;
}

// The file that names held bytes is empty; the length is the page's, and the file is left
// positioned at that end, as seeking there would have left it.
bool vPlatformPosix::MeasureElsewhere(int fd, uint64_t& length)
{
    double inode = 0;
    if (!InodeOf(fd, inode))
        return false;
    const double held = vWebHeldLength(inode);
    if (held < 0)
        return true;
    length = static_cast<uint64_t>(held);
    return lseek(fd, static_cast<off_t>(length), SEEK_SET) >= 0;
}
