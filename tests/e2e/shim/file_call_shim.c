/* Loaded into the tool with LD_PRELOAD by the end-to-end cases: logs and fails chosen file calls.

   XSNDCONV_SHIM_LOG=path    appends one line per call: "<call> <n> <argument>", n counting the
                             calls of that name from 1; fchmod adds the mode the file had before.
   XSNDCONV_SHIM_FAIL=call:n:errno[,call:n:errno...]
                             makes the n-th call of that name fail with that errno, doing nothing;
                             "call:n+:errno" makes every call from the n-th on fail.
   XSNDCONV_SHIM_HOLD=call:n[,call:n...]
                             stops the process (SIGSTOP) just before the n-th call of that name,
                             so that a case can look at it, signal it and let it go on (SIGCONT).

   XSNDCONV_SHIM_CRASH=call:n:kind
                             a real fault just before the n-th call of that name (just after it
                             for create), raised by the processor as a crash in the tool would be:
                             kind segv (a write through a null pointer), fpe (an integer division
                             by zero), ill (an undefined instruction), bus (a read of a mapped
                             page beyond the end of its file) or abort (the program's own abort()).

   The calls: stat (stat and stat64 alike), fchown, fchmod, fsync, rename, pwrite (pwrite and
   pwrite64 alike), and create: an open with O_CREAT | O_EXCL, held just after it; pread (pread
   and pread64 alike), fdopen, realpath, realloc (logged only when it is named in XSNDCONV_SHIM_FAIL),
   fstat (fstat and fstat64 alike), unlink, getxattr (lgetxattr, getxattr and fgetxattr: a held
   object's attribute, read through its descriptor or /proc/self/fd), fsetxattr and lstat; open:
   any other open (open, open64, openat, openat64), of files and folders alike; malloc: every
   malloc of the process, the C++ runtime's included (also where it is linked into the program:
   it calls the C library's malloc all the same), counted only when a failure names it and
   logged with its size; link (linkat); fchdir.

   The calls on a path inside an open folder (fstatat, openat, renameat, renameat2, unlinkat) count
   as their plain forms (fstatat as stat, or as lstat where it does not follow a link), and log the path
   through the folder's current name, as the plain forms would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

enum { kStat, kFchown, kFchmod, kFsync, kRename, kPwrite, kCreate, kPread, kFdopen, kRealpath, kRealloc,
       kFstat, kUnlink, kGetxattr, kFsetxattr, kLstat, kOpen, kMalloc, kLink, kFchdir, kCalls };
static const char* const kNames[kCalls] = {"stat",   "fchown", "fchmod",   "fsync",   "rename",    "pwrite", "create",
                                           "pread",  "fdopen", "realpath", "realloc", "fstat",  "unlink",
                                           "getxattr", "fsetxattr", "lstat", "open", "malloc", "link", "fchdir"};
static unsigned g_counts[kCalls];
/* Set while the shim opens its own log, which is no call of the tool's. */
static int g_logging;

static void Log(const char* line)
{
    const char* path = getenv("XSNDCONV_SHIM_LOG");
    if (path == NULL)
        return;
    g_logging = 1;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    g_logging = 0;
    if (fd < 0)
        return;
    ssize_t written = write(fd, line, strlen(line));
    (void)written;
    close(fd);
}

/* A fault of the kind named, raised by the processor (the kernel's si_code tells it from a sent
   signal). */
static void Crash(const char* kind)
{
    if (strcmp(kind, "segv") == 0)
    {
        volatile int* volatile nowhere = NULL;
        *nowhere = 1;
    }
    else if (strcmp(kind, "fpe") == 0)
    {
        volatile int zero = 0, dividend = 7; /* both unknown to the compiler: a real division */
        volatile int quotient = dividend / zero;
        (void)quotient;
    }
    else if (strcmp(kind, "ill") == 0)
        __builtin_trap();
    else if (strcmp(kind, "abort") == 0)
        abort();
    else if (strcmp(kind, "bus") == 0)
    {
        FILE* empty = tmpfile();
        volatile char* page =
            empty != NULL ? mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fileno(empty), 0) : MAP_FAILED;
        if (page != MAP_FAILED)
            (void)page[0];
    }
}

static void HoldAt(int call, unsigned n)
{
    const char* hold = getenv("XSNDCONV_SHIM_HOLD");
    char name[16];
    unsigned which = 0;
    for (; hold != NULL && *hold != '\0'; hold = strchr(hold, ','), hold = hold != NULL ? hold + 1 : NULL)
        if (sscanf(hold, "%15[^:]:%u", name, &which) == 2 && strcmp(name, kNames[call]) == 0 && which == n)
            raise(SIGSTOP);
    const char* crash = getenv("XSNDCONV_SHIM_CRASH");
    char kind[16];
    if (crash != NULL && sscanf(crash, "%15[^:]:%u:%15s", name, &which, kind) == 3 &&
        strcmp(name, kNames[call]) == 0 && which == n)
        Crash(kind);
}

/* Nonzero when the list of failures names the n-th call of `call`; its errno then in `error`. */
static int Listed(const char* list, int call, unsigned n, int* error)
{
    while (list != NULL && *list != '\0')
    {
        char name[16];
        unsigned which = 0;
        int consumed = 0;
        if (sscanf(list, "%15[^:]:%u%n", name, &which, &consumed) != 2)
            return 0;
        const char* rest = list + consumed;
        const int onwards = *rest == '+';
        if (onwards)
            ++rest;
        if (sscanf(rest, ":%d", error) == 1 && strcmp(name, kNames[call]) == 0 && (which == n || (onwards && n > which)))
            return 1;
        list = strchr(rest, ',');
        if (list != NULL)
            ++list;
    }
    return 0;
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
    int error = 0;
    if (!Listed(getenv("XSNDCONV_SHIM_FAIL"), call, n, &error))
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

int fchdir(int fd)
{
    char text[32];
    if (Seen(kFchdir, Fd(fd, text, sizeof text)))
        return -1;
    return ((int (*)(int))Real("fchdir"))(fd);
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
    if (creating ? Seen(kCreate, path) : !g_logging && Seen(kOpen, path))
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

ssize_t pread64(int fd, void* data, size_t size, off64_t offset)
{
    char text[32];
    if (Seen(kPread, Fd(fd, text, sizeof text)))
        return -1;
    return ((ssize_t(*)(int, void*, size_t, off64_t))Real("pread64"))(fd, data, size, offset);
}

ssize_t pread(int fd, void* data, size_t size, off_t offset)
{
    char text[32];
    if (Seen(kPread, Fd(fd, text, sizeof text)))
        return -1;
    return ((ssize_t(*)(int, void*, size_t, off_t))Real("pread"))(fd, data, size, offset);
}

FILE* fdopen(int fd, const char* mode)
{
    char text[32];
    if (Seen(kFdopen, Fd(fd, text, sizeof text)))
        return NULL;
    return ((FILE * (*)(int, const char*)) Real("fdopen"))(fd, mode);
}

char* realpath(const char* path, char* resolved)
{
    if (Seen(kRealpath, path))
        return NULL;
    return ((char* (*)(const char*, char*))Real("realpath"))(path, resolved);
}

/* Only counted when a failure names it: the C library's own reallocations would fill the log. */
void* realloc(void* block, size_t size)
{
    static void* (*real)(void*, size_t);
    const char* fail = getenv("XSNDCONV_SHIM_FAIL");
    if (fail != NULL && strstr(fail, "realloc:") != NULL && Seen(kRealloc, ""))
        return NULL;
    if (real == NULL)
        real = (void* (*)(void*, size_t))Real("realloc");
    return real(block, size);
}

/* glibc's own allocator under its other name: no lookup, which could itself allocate. */
extern void* __libc_malloc(size_t size);

void* malloc(size_t size)
{
    /* Set while a call is looked at: whatever the C library allocates meanwhile is the shim's. */
    static int inside;
    const char* fail = getenv("XSNDCONV_SHIM_FAIL");
    if (inside || fail == NULL || strstr(fail, "malloc:") == NULL)
        return __libc_malloc(size);
    inside = 1;
    char bytes[24];
    snprintf(bytes, sizeof bytes, "%zu", size);
    const int fails = Seen(kMalloc, bytes);
    inside = 0;
    return fails ? NULL : __libc_malloc(size);
}

ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size)
{
    if (Seen(kGetxattr, path))
        return -1;
    return ((ssize_t(*)(const char*, const char*, void*, size_t))Real("lgetxattr"))(path, name, value, size);
}

/* The current name of the object open on `fd`. */
static const char* ObjectName(int fd, char* text, size_t size)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, text, size - 1);
    if (length <= 0)
        return Fd(fd, text, size);
    text[length] = '\0';
    return text;
}

/* A held object's attribute, read through its descriptor or its entry in /proc/self/fd: logged
   as getxattr of the object's current name. */
ssize_t getxattr(const char* path, const char* name, void* value, size_t size)
{
    char text[4352];
    const char* shown = path;
    int fd = -1;
    if (sscanf(path, "/proc/self/fd/%d", &fd) == 1)
        shown = ObjectName(fd, text, sizeof text);
    if (Seen(kGetxattr, shown))
        return -1;
    return ((ssize_t(*)(const char*, const char*, void*, size_t))Real("getxattr"))(path, name, value, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size)
{
    char text[4352];
    if (Seen(kGetxattr, ObjectName(fd, text, sizeof text)))
        return -1;
    return ((ssize_t(*)(int, const char*, void*, size_t))Real("fgetxattr"))(fd, name, value, size);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags)
{
    char text[32];
    if (Seen(kFsetxattr, Fd(fd, text, sizeof text)))
        return -1;
    return ((int (*)(int, const char*, const void*, size_t, int))Real("fsetxattr"))(fd, name, value, size, flags);
}

/* The path that `name` in the folder `dir` has now: the folder's current name, a slash, the name. */
static const char* InFolder(int dir, const char* name, char* text, size_t size)
{
    if (dir == AT_FDCWD || name[0] == '/')
        return name;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    const ssize_t length = readlink(link, text, size - 1);
    if (length <= 0)
        return name;
    snprintf(text + length, size - (size_t)length, "/%s", name);
    return text;
}

int lstat64(const char* path, struct stat64* status)
{
    if (Seen(kLstat, path))
        return -1;
    return ((int (*)(const char*, struct stat64*))Real("lstat64"))(path, status);
}

int lstat(const char* path, struct stat* status)
{
    if (Seen(kLstat, path))
        return -1;
    return ((int (*)(const char*, struct stat*))Real("lstat"))(path, status);
}

int fstatat64(int dir, const char* name, struct stat64* status, int flags)
{
    char text[4352];
    if (Seen((flags & AT_SYMLINK_NOFOLLOW) != 0 ? kLstat : kStat, InFolder(dir, name, text, sizeof text)))
        return -1;
    return ((int (*)(int, const char*, struct stat64*, int))Real("fstatat64"))(dir, name, status, flags);
}

int fstatat(int dir, const char* name, struct stat* status, int flags)
{
    char text[4352];
    if (Seen((flags & AT_SYMLINK_NOFOLLOW) != 0 ? kLstat : kStat, InFolder(dir, name, text, sizeof text)))
        return -1;
    return ((int (*)(int, const char*, struct stat*, int))Real("fstatat"))(dir, name, status, flags);
}

int unlinkat(int dir, const char* name, int flags)
{
    char text[4352];
    if (Seen(kUnlink, InFolder(dir, name, text, sizeof text)))
        return -1;
    return ((int (*)(int, const char*, int))Real("unlinkat"))(dir, name, flags);
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    char fromText[4352], toText[4352], text[8800];
    snprintf(text, sizeof text, "%s -> %s", InFolder(fromDir, from, fromText, sizeof fromText),
             InFolder(toDir, to, toText, sizeof toText));
    if (Seen(kRename, text))
        return -1;
    return ((int (*)(int, const char*, int, const char*))Real("renameat"))(fromDir, from, toDir, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags)
{
    char fromText[4352], toText[4352], text[8800];
    snprintf(text, sizeof text, "%s -> %s", InFolder(fromDir, from, fromText, sizeof fromText),
             InFolder(toDir, to, toText, sizeof toText));
    if (Seen(kLink, text))
        return -1;
    return ((int (*)(int, const char*, int, const char*, int))Real("linkat"))(fromDir, from, toDir, to, flags);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    char fromText[4352], toText[4352], text[8800];
    snprintf(text, sizeof text, "%s -> %s", InFolder(fromDir, from, fromText, sizeof fromText),
             InFolder(toDir, to, toText, sizeof toText));
    if (Seen(kRename, text))
        return -1;
    return ((int (*)(int, const char*, int, const char*, unsigned int))Real("renameat2"))(fromDir, from, toDir, to,
                                                                                        flags);
}

static int OpenedAt(int dir, const char* name, int flags, mode_t mode, const char* real)
{
    const int creating = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    char text[4352];
    if (creating ? Seen(kCreate, InFolder(dir, name, text, sizeof text))
                 : !g_logging && Seen(kOpen, InFolder(dir, name, text, sizeof text)))
        return -1;
    const int fd = ((int (*)(int, const char*, int, ...))Real(real))(dir, name, flags, mode);
    if (creating && fd >= 0)
        HoldAt(kCreate, g_counts[kCreate]);
    return fd;
}

#define OPENAT_WITH_MODE(real)                                                                               \
    mode_t mode = 0;                                                                                          \
    if ((flags & O_CREAT) != 0)                                                                               \
    {                                                                                                         \
        va_list arguments;                                                                                    \
        va_start(arguments, flags);                                                                           \
        mode = va_arg(arguments, mode_t);                                                                     \
        va_end(arguments);                                                                                    \
    }                                                                                                         \
    return OpenedAt(dir, path, flags, mode, real)

int openat64(int dir, const char* path, int flags, ...) { OPENAT_WITH_MODE("openat64"); }

int openat(int dir, const char* path, int flags, ...) { OPENAT_WITH_MODE("openat"); }
