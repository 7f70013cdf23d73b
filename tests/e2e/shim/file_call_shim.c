/* Loaded into the tool with LD_PRELOAD by the end-to-end cases: logs and fails chosen file calls.

   XSNDCONV_SHIM_LOG=path    appends one line per call: "<call> <n> <argument>", n counting the
                             calls of that name from 1; fchmod adds the mode the file had before.
   XSNDCONV_SHIM_FAIL=call:n:errno
                             makes the n-th call of that name fail with that errno, doing nothing.
   XSNDCONV_SHIM_HOLD=call:n stops the process (SIGSTOP) just before the n-th call of that name,
                             so that a case can look at it, signal it and let it go on (SIGCONT).

   The calls: stat (stat and stat64 alike), fchown, fchmod, fsync, rename, pwrite (pwrite and
   pwrite64 alike), and create: an open with O_CREAT | O_EXCL, held just after it; then fstat
   (fstat and fstat64 alike) and unlink. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kStat, kFchown, kFchmod, kFsync, kRename, kPwrite, kCreate, kFstat, kUnlink, kCalls };
static const char* const kNames[kCalls] = {"stat",   "fchown", "fchmod", "fsync", "rename",
                                           "pwrite", "create", "fstat",  "unlink"};
static unsigned g_counts[kCalls];

static void Log(const char* line)
{
    const char* path = getenv("XSNDCONV_SHIM_LOG");
    if (path == NULL)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ssize_t written = write(fd, line, strlen(line));
    (void)written;
    close(fd);
}

static void HoldAt(int call, unsigned n)
{
    const char* hold = getenv("XSNDCONV_SHIM_HOLD");
    char name[16];
    unsigned which = 0;
    if (hold != NULL && sscanf(hold, "%15[^:]:%u", name, &which) == 2 && strcmp(name, kNames[call]) == 0 &&
        which == n)
        raise(SIGSTOP);
}

/* Counts the call and logs it; nonzero when this call is to fail (errno is then set). */
static int Seen(int call, const char* argument)
{
    const unsigned n = ++g_counts[call];
    char line[4352];
    snprintf(line, sizeof line, "%s %u %s\n", kNames[call], n, argument);
    Log(line);
    if (call != kCreate)
        HoldAt(call, n);
    const char* fail = getenv("XSNDCONV_SHIM_FAIL");
    if (fail == NULL)
        return 0;
    char name[16];
    unsigned which = 0;
    int error = 0;
    if (sscanf(fail, "%15[^:]:%u:%d", name, &which, &error) != 3 || strcmp(name, kNames[call]) != 0 || which != n)
        return 0;
    errno = error;
    return 1;
}

static void* Real(const char* name) { return dlsym(RTLD_NEXT, name); }

static char* Fd(int fd, char* text, size_t size)
{
    snprintf(text, size, "fd%d", fd);
    return text;
}

int stat64(const char* path, struct stat64* status)
{
    if (Seen(kStat, path))
        return -1;
    return ((int (*)(const char*, struct stat64*))Real("stat64"))(path, status);
}

int stat(const char* path, struct stat* status)
{
    if (Seen(kStat, path))
        return -1;
    return ((int (*)(const char*, struct stat*))Real("stat"))(path, status);
}

int fstat64(int fd, struct stat64* status)
{
    char text[32];
    if (Seen(kFstat, Fd(fd, text, sizeof text)))
        return -1;
    return ((int (*)(int, struct stat64*))Real("fstat64"))(fd, status);
}

int fstat(int fd, struct stat* status)
{
    char text[32];
    if (Seen(kFstat, Fd(fd, text, sizeof text)))
        return -1;
    return ((int (*)(int, struct stat*))Real("fstat"))(fd, status);
}

int unlink(const char* path)
{
    if (Seen(kUnlink, path))
        return -1;
    return ((int (*)(const char*))Real("unlink"))(path);
}

int fchown(int fd, uid_t owner, gid_t group)
{
    char text[32];
    if (Seen(kFchown, Fd(fd, text, sizeof text)))
        return -1;
    return ((int (*)(int, uid_t, gid_t))Real("fchown"))(fd, owner, group);
}

int fchmod(int fd, mode_t mode)
{
    struct stat status;
    char text[64];
    const int known = ((int (*)(int, struct stat*))Real("fstat"))(fd, &status) == 0;
    snprintf(text, sizeof text, "fd%d from %o to %o", fd, known ? (unsigned)(status.st_mode & 07777) : 0u, (unsigned)mode);
    if (Seen(kFchmod, text))
        return -1;
    return ((int (*)(int, mode_t))Real("fchmod"))(fd, mode);
}

int fsync(int fd)
{
    char text[32];
    if (Seen(kFsync, Fd(fd, text, sizeof text)))
        return -1;
    return ((int (*)(int))Real("fsync"))(fd);
}

int rename(const char* from, const char* to)
{
    char text[4200];
    snprintf(text, sizeof text, "%s -> %s", from, to);
    if (Seen(kRename, text))
        return -1;
    return ((int (*)(const char*, const char*))Real("rename"))(from, to);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset)
{
    char text[32];
    if (Seen(kPwrite, Fd(fd, text, sizeof text)))
        return -1;
    return ((ssize_t(*)(int, const void*, size_t, off64_t))Real("pwrite64"))(fd, data, size, offset);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset)
{
    char text[32];
    if (Seen(kPwrite, Fd(fd, text, sizeof text)))
        return -1;
    return ((ssize_t(*)(int, const void*, size_t, off_t))Real("pwrite"))(fd, data, size, offset);
}

static int Opened(const char* path, int flags, mode_t mode, const char* real)
{
    const int creating = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    if (creating && Seen(kCreate, path))
        return -1;
    const int fd = ((int (*)(const char*, int, ...))Real(real))(path, flags, mode);
    if (creating && fd >= 0)
        HoldAt(kCreate, g_counts[kCreate]);
    return fd;
}

/* The mode that follows the flags of an open that may create, then the open itself. */
#define OPEN_WITH_MODE(real)                                                                                 \
    mode_t mode = 0;                                                                                          \
    if ((flags & O_CREAT) != 0)                                                                               \
    {                                                                                                         \
        va_list arguments;                                                                                    \
        va_start(arguments, flags);                                                                           \
        mode = va_arg(arguments, mode_t);                                                                     \
        va_end(arguments);                                                                                    \
    }                                                                                                         \
    return Opened(path, flags, mode, real)

int open64(const char* path, int flags, ...) { OPEN_WITH_MODE("open64"); }

int open(const char* path, int flags, ...) { OPEN_WITH_MODE("open"); }
