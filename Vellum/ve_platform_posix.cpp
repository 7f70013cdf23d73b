// The POSIX side of ve_platform.h: descriptors beneath the C library's FILE*, pread/pwrite,
// rename over the target and the signals that must not leave a temporary file behind.

// 64-bit offsets for fopen/fseeko/ftello on 32-bit glibc; must precede every system header.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "ve_platform.h"
#include "ve_platform_shared.h"

#include "ve_string.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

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
    return true;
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

void vPlatformWriteConsole(const char* text, uint32_t length)
{
    std::fwrite(text, 1, length, stdout);
}

namespace {

// What the kernel allows with fs.protected_symlinks=1, for the links on the way to a file.
enum class LinkChain
{
    Trusted, // no link, or only links that the rule lets us follow
    Planted, // a link in a sticky folder that all may write, owned by neither us nor the folder's owner
    Unknown, // a link or a folder on the way could not be looked at (the error says why)
};

// Links that the kernel follows before it gives up with ELOOP.
constexpr int kMostLinks = 40;
constexpr size_t kLongestLinkText = 4096;
constexpr size_t kLongestPath = 4096;

#if defined(O_PATH)
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// The rule: a link in a sticky folder that everyone may write is followed only when it belongs to
// the user or to the folder's owner.
bool IsPlanted(const struct stat& folder, const struct stat& link)
{
    const bool shared = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return shared && link.st_uid != geteuid() && link.st_uid != folder.st_uid;
}

// Reads the link `link` at `name` in `dir`, after the rule allowed it, into `text` (of
// kLongestLinkText bytes); counts it into `links`.
LinkChain ReadLinkUnderRule(int dir, const char* name, const struct stat& link, int& links, char* text, int& error)
{
    struct stat holder;
    if (++links > kMostLinks)
    {
        error = ELOOP; // what the kernel says of a longer chain
        return LinkChain::Unknown;
    }
    if (fstat(dir, &holder) != 0)
    {
        error = errno;
        return LinkChain::Unknown;
    }
    if (IsPlanted(holder, link))
        return LinkChain::Planted;
    const ssize_t length = readlinkat(dir, name, text, kLongestLinkText - 1);
    if (length <= 0)
    {
        error = length < 0 ? errno : ENOENT;
        return LinkChain::Unknown;
    }
    text[length] = '\0';
    return LinkChain::Trusted;
}

// Opens the folder that holds `path`'s last component, `path` read from the folder `start` unless
// it is absolute, and following each link on the way only after the rule allowed it, as the
// kernel applies the rule to every link of a path, not only the last one. On Trusted, `folder` is
// a descriptor of the caller's and `name` the last component; else `error` tells why.
LinkChain OpenFolderOf(int start, const char* path, int& links, int& folder, vCString& name, int& error)
{
    const bool absolute = path[0] == '/';
    int dir = absolute || start == AT_FDCWD ? open(absolute ? "/" : ".", kFolderFlags) : fcntl(start, F_DUPFD_CLOEXEC, 0);
    vCString rest(path);
    for (;;)
    {
        if (dir < 0)
        {
            error = errno;
            return LinkChain::Unknown;
        }
        const char* text = rest.GetText();
        while (*text == '/')
            ++text;
        const char* slash = std::strchr(text, '/');
        const char* after = slash;
        while (after != nullptr && *after == '/')
            ++after;
        if (slash == nullptr || *after == '\0')
        {
            name.AssignText(*text == '\0' ? "." : text);
            folder = dir;
            return LinkChain::Trusted;
        }
        vCString component;
        component.AssignBuffer(text, static_cast<uint32_t>(slash - text));
        const vCString remainder(after);
        struct stat step;
        if (fstatat(dir, component.GetText(), &step, AT_SYMLINK_NOFOLLOW) != 0)
        {
            error = errno;
            close(dir);
            return LinkChain::Unknown;
        }
        if (!S_ISLNK(step.st_mode))
        {
            const int next = openat(dir, component.GetText(), kFolderFlags);
            close(dir);
            dir = next;
            rest = remainder;
            continue;
        }
        char target[kLongestLinkText];
        const LinkChain read = ReadLinkUnderRule(dir, component.GetText(), step, links, target, error);
        if (read != LinkChain::Trusted)
        {
            close(dir);
            return read;
        }
        if (target[0] == '/')
        {
            close(dir);
            dir = open("/", kFolderFlags);
        }
        rest = Concat(Concat(vCString(target), "/"), remainder);
    }
}

// A place for a file: the folder that holds it, open, and its name there.
struct Place
{
    int folder = -1;
    char name[kLongestPath] = {};
    char text[kLongestPath] = {}; // the path that named it, as the caller spelled it

    void Close()
    {
        if (folder >= 0)
            close(folder);
        folder = -1;
        name[0] = '\0';
        text[0] = '\0';
    }
    bool Set(int openFolder, const vCString& last, const char* path)
    {
        Close();
        folder = openFolder;
        if (last.GetLength() >= kLongestPath || std::strlen(path) >= kLongestPath)
            return false;
        std::memcpy(name, last.GetText(), last.GetLength() + 1);
        std::memcpy(text, path, std::strlen(path) + 1);
        return true;
    }
};

// The output's folder, held from the same-file guard to the replacement, so that every look and
// every change goes to the one folder, whatever is renamed meanwhile: g_output for the path as
// given, g_final for the file at the end of its links. A folder that could not be held keeps
// why: a planted link on the way, or g_holdError.
Place g_output;
Place g_final;
LinkChain g_hold = LinkChain::Unknown;
int g_holdError = 0;
// The input's identity, from the guard: the replacement must never land on it.
bool g_inputKnown = false;
dev_t g_inputDevice = 0;
ino_t g_inputInode = 0;

void HoldOutputFolder(const char* path)
{
    g_output.Close();
    g_final.Close();
    int links = 0;
    int folder = -1;
    vCString name;
    g_holdError = 0;
    g_hold = std::strlen(path) >= kLongestPath ? LinkChain::Unknown
                                               : OpenFolderOf(AT_FDCWD, path, links, folder, name, g_holdError);
    if (g_holdError == 0 && g_hold == LinkChain::Unknown)
        g_holdError = ENAMETOOLONG;
    if (g_hold == LinkChain::Trusted && !g_output.Set(folder, name, path))
    {
        g_output.Close();
        g_hold = LinkChain::Unknown;
        g_holdError = ENAMETOOLONG;
    }
}

// The path of a held folder as the kernel knows it (no second walk of any path): its entry in
// /proc/self/fd, or where /proc is not mounted, the working folder's name while we stand in it.
// A folder that has been removed has no path.
bool HeldFolderPath(int folder, vCString& path)
{
    struct stat status;
    if (fstat(folder, &status) != 0 || status.st_nlink == 0)
        return false;
    char text[kLongestPath];
    char entry[32];
    std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", folder);
    ssize_t length = readlink(entry, text, sizeof text - 1);
    if (length > 0 && text[0] == '/')
        text[length] = '\0';
    else
    {
        const int back = open(".", kFolderFlags);
        if (back < 0)
            return false;
        const bool named = fchdir(folder) == 0 && getcwd(text, sizeof text) != nullptr && text[0] == '/';
        const bool returned = fchdir(back) == 0;
        close(back);
        if (!named || !returned)
            return false;
    }
    path.AssignText(text);
    return true;
}

bool HeldFor(const char* path) { return g_output.folder >= 0 && std::strcmp(g_output.text, path) == 0; }

// Follows the links at `name` in `folder` to the file at their end (or to the name where nothing
// stands), each only after the rule allowed it. On Trusted, `end` is a descriptor of the caller's.
LinkChain FollowLinks(int folder, const char* name, int& end, vCString& endName, int& error)
{
    end = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    endName.AssignText(name);
    if (end < 0)
    {
        error = errno;
        return LinkChain::Unknown;
    }
    int links = 0;
    for (;;)
    {
        struct stat link;
        if (fstatat(end, endName.GetText(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode))
            return LinkChain::Trusted; // the end of the chain, or nothing there: judged by the caller
        char text[kLongestLinkText];
        LinkChain refusal = ReadLinkUnderRule(end, endName.GetText(), link, links, text, error);
        int next = -1;
        vCString nextName;
        if (refusal == LinkChain::Trusted)
            refusal = OpenFolderOf(end, text, links, next, nextName, error);
        close(end);
        end = -1;
        if (refusal != LinkChain::Trusted)
            return refusal;
        end = next;
        endName = nextName;
    }
}

} // namespace

bool vPlatformIsSameFile(FILE* file, const char* path, bool& same)
{
    same = false;
    g_inputKnown = false;
    struct stat open{}, named{};
    if (file == nullptr || fstat(fileno(file), &open) != 0)
        return false;
    g_inputKnown = true;
    g_inputDevice = open.st_dev;
    g_inputInode = open.st_ino;
    // Opened before the look and held to the end of the output: the same folder is looked at and
    // written to, whatever is renamed meanwhile.
    HoldOutputFolder(path);
    if (g_hold == LinkChain::Planted)
        return true; // not followed: vPlatformExamineOutput refuses it
    if (g_hold != LinkChain::Trusted)
    {
        vPlatformThrowIfOutOfMemory(g_holdError);
        return g_holdError == ENOENT || g_holdError == ENAMETOOLONG;
    }
    int end = -1;
    vCString endName;
    int error = 0;
    const LinkChain chain = FollowLinks(g_output.folder, g_output.name, end, endName, error);
    if (chain == LinkChain::Planted)
        return true;
    if (chain != LinkChain::Trusted)
    {
        vPlatformThrowIfOutOfMemory(error);
        return error == ENOENT || error == ENAMETOOLONG;
    }
    const bool looked = fstatat(end, endName.GetText(), &named, 0) == 0;
    error = errno;
    close(end);
    if (!looked)
        return error == ENOENT || error == ENAMETOOLONG;
    same = open.st_dev == named.st_dev && open.st_ino == named.st_ino;
    return true;
}

bool vPlatformArgumentIsExact(int) { return true; }

bool vPlatformArgumentFitsCodePage(const wchar_t*, uint32_t) { return true; }

// --- Replacing a file in one step ---------------------------------------------------------------

namespace {

// The pending temporary file, in storage that a signal handler may read: no heap, no locks.
// Everything that changes it runs with the handled signals blocked (InterruptsBlocked), but for
// the crashes, which a fault raises there as anywhere: at every instruction the handler finds
// either no pending file or the name of one that exists (or existed a moment ago).
char g_pendingPath[kLongestPath];
volatile sig_atomic_t g_pending = 0;
// The held folder the pending file was created in (a descriptor of its own), and where its name
// starts in g_pendingPath; -1 when it was created by its path.
int g_pendingFolder = -1;
size_t g_pendingNameStart = 0;
// A second descriptor of the temporary file that outlives the stream's fclose, for fsync.
int g_pendingKeep = -1;
// The last abandoned file could not be removed: g_pendingPath names it until the next create.
bool g_unremoved = false;

// What a plain create asks for; the umask takes its bits away.
constexpr mode_t kCreateMode = 0666;

// The files and folders that a replacement looks at are held open as objects, not reopened by
// name: a descriptor that names the object without reading it (no open of a device or FIFO
// swapped in can have an effect), never following a link at its last component.
#if defined(O_PATH)
constexpr int kObjectFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kObjectFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#endif

bool SameObject(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// A file or folder held open for the replacement, with what it was when it was opened.
struct HeldObject
{
    int fd = -1;
    struct stat status = {};

    void Close()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    // Opens `name` in `folder` without following a link there. False, with errno, when nothing
    // could be opened or looked at.
    bool Take(int folder, const char* name)
    {
        Close();
        fd = openat(folder, name, kObjectFlags);
        if (fd < 0)
            return false;
        if (fstat(fd, &status) == 0)
            return true;
        const int error = errno;
        Close();
        errno = error;
        return false;
    }
};

// The file that the output replaces, opened where the examination found it: its identity, kind,
// owner, group, mode and ACL are taken from this object alone, and the commit replaces the name
// only while this same object stands there. g_examined without a descriptor: nothing stood there.
HeldObject g_replaced;
bool g_examined = false;

#if defined(__linux__)
// A POSIX ACL as the kernel hands it out: a 4-byte version, then 8-byte entries of tag,
// permissions and id, all little-endian.
const char* const kAccessAclName = "system.posix_acl_access";
const char* const kDefaultAclName = "system.posix_acl_default";
constexpr size_t kAclHeaderBytes = 4;
constexpr size_t kAclEntryBytes = 8;
constexpr uint16_t kAclUserOwner = 0x01;
constexpr uint16_t kAclGroupOwner = 0x04;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclOthers = 0x20;
constexpr size_t kUsualAclBytes = 1024;

uint16_t AclField(const unsigned char* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

void SetAclPermissions(unsigned char* entry, uint16_t permissions)
{
    entry[2] = static_cast<unsigned char>(permissions & 0xFF);
    entry[3] = static_cast<unsigned char>(permissions >> 8);
}

// An ACL read from a file or folder; `length` is 0 where it has none.
struct Acl
{
    unsigned char usual[kUsualAclBytes];
    std::unique_ptr<unsigned char[]> large;
    unsigned char* bytes = usual;
    size_t length = 0;
};

bool MeansNoAcl(int error) { return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP; }

// An attribute of the object open on `object`. A descriptor that names the object without
// reading it (O_PATH) has no attributes of its own to read; its entry in /proc/self/fd is that
// object, for every kind of descriptor.
ssize_t GetAttribute(int object, bool throughProc, const char* which, void* into, size_t size)
{
    if (!throughProc)
        return fgetxattr(object, which, into, size);
    char entry[64];
    std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", object);
    return getxattr(entry, which, into, size);
}

// Where /proc cannot be reached: `name` in `folder` opened for reading, if it is still the object
// held open on `held`. -1 otherwise.
int ReopenHeld(int held, int folder, const char* name)
{
    struct stat expected, status;
    if (fstat(held, &expected) != 0)
        return -1;
    const int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && (fstat(fd, &status) != 0 || !SameObject(status, expected)))
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads the ACL `which` of the held object, only ever through it (`name` in `folder` is where the
// examination found it). True when it was read, or when there is none to read (no ACL, or a file
// system that keeps none); false when it could not be read from that object.
bool ReadAcl(int held, int folder, const char* name, const char* which, Acl& acl)
{
    int from = held;
    bool throughProc = true;
    int reopened = -1;
    ssize_t length = GetAttribute(from, throughProc, which, acl.usual, sizeof acl.usual);
    if (length < 0 && errno == ENOENT)
    {
        reopened = ReopenHeld(held, folder, name);
        if (reopened < 0)
            return false;
        from = reopened;
        throughProc = false;
        length = GetAttribute(from, throughProc, which, acl.usual, sizeof acl.usual);
    }
    if (length < 0 && errno == ERANGE)
    {
        const ssize_t needed = GetAttribute(from, throughProc, which, nullptr, 0);
        if (needed > 0)
        {
            acl.large.reset(new unsigned char[static_cast<size_t>(needed)]);
            acl.bytes = acl.large.get();
            length = GetAttribute(from, throughProc, which, acl.bytes, static_cast<size_t>(needed));
        }
    }
    const int error = errno;
    if (reopened >= 0)
        close(reopened);
    if (length < 0)
        return MeansNoAcl(error);
    acl.length = static_cast<size_t>(length);
    return true;
}

// The ACL's entry for the owning group gets no more than others have, as the mode's group bits
// do for a file that could not keep the replaced one's group.
void LimitAclGroupOwner(Acl& acl)
{
    uint16_t others = 0;
    for (size_t at = kAclHeaderBytes; at + kAclEntryBytes <= acl.length; at += kAclEntryBytes)
        if (AclField(acl.bytes + at) == kAclOthers)
            others = AclField(acl.bytes + at + 2);
    for (size_t at = kAclHeaderBytes; at + kAclEntryBytes <= acl.length; at += kAclEntryBytes)
        if (AclField(acl.bytes + at) == kAclGroupOwner)
            SetAclPermissions(acl.bytes + at, AclField(acl.bytes + at + 2) & others);
}

// What a file created with `mode` in a folder with the default ACL `acl` gets, as the kernel
// makes it: the ACL with the owner's, the mask's (or without a mask the owning group's) and
// others' permissions limited by the mode; the umask plays no part. Returns the mode bits.
mode_t MaskDefaultAcl(Acl& acl, mode_t mode)
{
    unsigned char* groupOwner = nullptr;
    unsigned char* mask = nullptr;
    mode_t result = 0;
    for (size_t at = kAclHeaderBytes; at + kAclEntryBytes <= acl.length; at += kAclEntryBytes)
    {
        unsigned char* entry = acl.bytes + at;
        const uint16_t tag = AclField(entry);
        if (tag == kAclUserOwner)
        {
            SetAclPermissions(entry, AclField(entry + 2) & ((mode >> 6) & 7));
            result |= static_cast<mode_t>(AclField(entry + 2) << 6);
        }
        else if (tag == kAclOthers)
        {
            SetAclPermissions(entry, AclField(entry + 2) & (mode & 7));
            result |= AclField(entry + 2);
        }
        else if (tag == kAclGroupOwner)
            groupOwner = entry;
        else if (tag == kAclMask)
            mask = entry;
    }
    unsigned char* group = mask != nullptr ? mask : groupOwner;
    if (group != nullptr)
    {
        SetAclPermissions(group, AclField(group + 2) & ((mode >> 3) & 7));
        result |= static_cast<mode_t>(AclField(group + 2) << 3);
    }
    return result;
}

bool GiveAcl(int fd, const Acl& acl) { return fsetxattr(fd, kAccessAclName, acl.bytes, acl.length, 0) == 0; }

// Takes away an access ACL that the file inherited from its folder's default.
bool DropAcl(int fd) { return fremovexattr(fd, kAccessAclName) == 0 || MeansNoAcl(errno); }
#else
struct Acl
{
    size_t length = 0;
};
const char* const kAccessAclName = nullptr;
const char* const kDefaultAclName = nullptr;
bool ReadAcl(int, int, const char*, const char*, Acl&) { return true; }
void LimitAclGroupOwner(Acl&) {}
mode_t MaskDefaultAcl(Acl&, mode_t mode) { return mode; }
bool GiveAcl(int, const Acl&) { return true; }
bool DropAcl(int) { return true; }
#endif

// umask can only be read by setting it; this happens once, before main, while no other thread
// exists that could create a file under the passing value.
mode_t ReadUmask()
{
    const mode_t mask = umask(S_IWGRP | S_IWOTH);
    umask(mask);
    return mask;
}
const mode_t g_umask = ReadUmask();

// The signals whose default action does not end the process (it stops or continues it, or
// ignores the signal), SIGKILL, which cannot be caught, and SIGPIPE and SIGXFSZ, which are
// ignored instead so that they become failed writes. Every other signal from 1 to the last
// real-time one gets the handler, so that one added to the system's list is never forgotten.
constexpr int kNotEndings[] = {SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGCHLD, SIGURG, SIGWINCH,
                               SIGPIPE, SIGXFSZ};

#if defined(SIGRTMAX)
int LastSignal() { return SIGRTMAX; }
#else
int LastSignal() { return NSIG - 1; }
#endif

bool EndsByDefault(int number)
{
    for (const int other : kNotEndings)
        if (other == number)
            return false;
    return true;
}

// The crashes that a fault of this process raises (abort() included), which the kernel delivers
// at once: blocked or ignored, they end the process without its handler. They are never blocked
// here, and handled even where the parent ignored them, since a real fault ends the process all
// the same.
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};

bool IsFault(int number)
{
    for (const int fault : kFaults)
        if (fault == number)
            return true;
    return false;
}

// The parent ignored the signal: only what this process raised itself counts (a fault, for which
// the kernel sets a positive si_code, or its own abort()); the same signal sent by another process
// stays ignored.
bool SentFromOutside(const siginfo_t* info)
{
    return info != nullptr && info->si_code <= 0 && info->si_pid != getpid();
}

// One entry per signal number, numbers up to the last real-time signal.
constexpr int kSignalSlots = 129;

// What was there before each handler, found again by the handler. A sanitizer's own handler
// (for its report of a crash) runs after ours; otherwise the default action ends the process.
struct sigaction g_previous[kSignalSlots];
// The signals that have our handler; set once, before any pending file exists.
sigset_t g_handled;
bool g_handledKnown = false;

// The stack on which the handlers run, so that a stack overflow can still remove the file.
constexpr size_t kSignalStackSize = 64 * 1024;
alignas(16) char g_signalStack[kSignalStackSize];

// Blocks every signal with a handler but the faults while the pending file changes, so that an
// interrupt never meets it half-changed.
class InterruptsBlocked
{
public:
    InterruptsBlocked()
    {
        sigset_t set;
        sigemptyset(&set);
        if (g_handledKnown)
            set = g_handled;
        for (const int fault : kFaults)
            sigdelset(&set, fault);
        pthread_sigmask(SIG_BLOCK, &set, &m_previous);
    }
    ~InterruptsBlocked() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

private:
    sigset_t m_previous;
};

bool IgnoredByParent(const struct sigaction& previous)
{
    return (previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN;
}

// Removes the pending file from the folder it was created in; async-signal-safe.
bool RemovePending()
{
    if (g_pendingFolder >= 0)
        return unlinkat(g_pendingFolder, g_pendingPath + g_pendingNameStart, 0) == 0;
    return unlink(g_pendingPath) == 0;
}

void CloseKeep()
{
    if (g_pendingKeep >= 0)
    {
        close(g_pendingKeep);
        g_pendingKeep = -1;
    }
}

// Only async-signal-safe calls: unlink, sigaction, raise.
extern "C" void OnEnding(int number, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const bool known = number > 0 && number < kSignalSlots;
    if (known && IgnoredByParent(g_previous[number]) && SentFromOutside(info))
    {
        errno = savedErrno;
        return;
    }
    if (g_pending != 0)
    {
        RemovePending();
        g_pending = 0;
    }
    if (known)
    {
        const struct sigaction& previous = g_previous[number];
        if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr)
            previous.sa_sigaction(number, info, context);
        else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr)
            previous.sa_handler(number);
    }
    // Ends the process by the signal's default action, as if no handler had been there (a core
    // dump included): the signal stays blocked until this handler returns, and is delivered then.
    // A crash that the handler returns to happens again, and meets the default action too.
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
    if (!HeldFor(path))
        HoldOutputFolder(path);
    g_final.Close();
    g_replaced.Close();
    g_examined = false;
    if (g_hold == LinkChain::Planted)
        return vEOutputTarget_PlantedLink;
    if (g_hold != LinkChain::Trusted)
    {
        vPlatformThrowIfOutOfMemory(g_holdError);
        return vEOutputTarget_Refused;
    }
    struct stat status;
    if (fstatat(g_output.folder, g_output.name, &status, AT_SYMLINK_NOFOLLOW) != 0)
    {
        if (errno != ENOENT)
            return vEOutputTarget_Refused;
        const int folder = fcntl(g_output.folder, F_DUPFD_CLOEXEC, 0);
        if (folder < 0 || !g_final.Set(folder, vCString(g_output.name), path))
            return vEOutputTarget_Refused;
        g_examined = true;
        return vEOutputTarget_Missing;
    }
    int folder = -1;
    vCString name(g_output.name);
    if (S_ISLNK(status.st_mode))
    {
        int error = 0;
        const LinkChain chain = FollowLinks(g_output.folder, g_output.name, folder, name, error);
        if (chain == LinkChain::Unknown)
            vPlatformThrowIfOutOfMemory(error);
        if (chain != LinkChain::Trusted)
            return chain == LinkChain::Planted ? vEOutputTarget_PlantedLink : vEOutputTarget_Refused;
        // The link stays a link: its final target is what gets replaced. The target's path, for
        // the temporary file's name beside it, is the path of the folder the walk holds.
        if (!HeldFolderPath(folder, target))
        {
            close(folder);
            return vEOutputTarget_Refused;
        }
        target = Concat(target.GetLength() > 1 ? Concat(target, "/") : target, name);
    }
    else
        folder = fcntl(g_output.folder, F_DUPFD_CLOEXEC, 0);
    if (!g_final.Set(folder, name, target.GetText()) || g_final.folder < 0)
        return vEOutputTarget_Refused;
    // From here on, the object at the name is what counts, not what the look above saw; a dangling
    // link fails here.
    if (!g_replaced.Take(g_final.folder, g_final.name))
    {
        vPlatformThrowIfOutOfMemory(errno);
        return vEOutputTarget_Refused;
    }
    if (!S_ISREG(g_replaced.status.st_mode))
    {
        g_replaced.Close();
        return vEOutputTarget_Refused;
    }
    // A file that we may not write is not replaced behind its owner's back, although the
    // folder would allow the rename.
    if (faccessat(g_final.folder, g_final.name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    {
        g_replaced.Close();
        return vEOutputTarget_Refused;
    }
    g_examined = true;
    return vEOutputTarget_File;
}

void vPlatformReleaseOutputFolder()
{
    g_output.Close();
    g_final.Close();
    g_replaced.Close();
    g_examined = false;
    g_hold = LinkChain::Unknown;
    g_inputKnown = false;
}

namespace {

// The folder text of a path: what comes before its last '/', "." for a bare name.
bool SameFolder(const char* path, const char* other)
{
    const char* slash = std::strrchr(path, '/');
    const char* otherSlash = std::strrchr(other, '/');
    if (slash == nullptr || otherSlash == nullptr)
        return slash == otherSlash;
    return slash - path == otherSlash - other && std::strncmp(path, other, static_cast<size_t>(slash - path)) == 0;
}

void ClosePendingFolder()
{
    if (g_pendingFolder >= 0)
        close(g_pendingFolder);
    g_pendingFolder = -1;
}

} // namespace

FILE* vPlatformCreateTemporaryFile(const char* path, bool& nameTaken)
{
    nameTaken = false;
    const size_t length = std::strlen(path);
    if (length >= kLongestPath)
        return nullptr;
    InterruptsBlocked blocked;
    if (g_pending != 0)
        return nullptr;
    g_unremoved = false;
    // Beside the examined output, in the folder held for it.
    const bool held = g_final.folder >= 0 && SameFolder(path, g_final.text);
    const char* slash = std::strrchr(path, '/');
    const size_t nameStart = held && slash != nullptr ? static_cast<size_t>(slash + 1 - path) : 0;
    const int folder = held ? fcntl(g_final.folder, F_DUPFD_CLOEXEC, 0) : -1;
    if (held && folder < 0)
        return nullptr;
    // The file counts as pending from before it exists, so that a crash anywhere in its creation
    // removes it. A crash just after a failed create removes only what stood at a name that holds
    // this process's id: a leftover of an earlier run that had it.
    std::memcpy(g_pendingPath, path, length + 1);
    g_pendingNameStart = nameStart;
    g_pendingFolder = folder;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_pending = 1;
    // Owner-only until it is complete: nobody else reads the new content while it is written.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC;
    const int fd = held ? openat(folder, path + nameStart, flags, S_IRUSR | S_IWUSR)
                        : open(path, flags, S_IRUSR | S_IWUSR);
    if (fd < 0)
    {
        const int error = errno;
        nameTaken = error == EEXIST;
        g_pending = 0;
        ClosePendingFolder();
        vPlatformThrowIfOutOfMemory(error);
        return nullptr;
    }
    vPlatformCallStepHook("create");
    g_pendingKeep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FILE* file = g_pendingKeep >= 0 ? fdopen(fd, "wb") : nullptr;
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

namespace {

// Where the commit puts the file, and what it replaces there: the examined output's place in the
// held folder and the object found there; for a target that was not examined, its folder opened
// now and the object that stands at its name now.
struct CommitPlace
{
    int folder = -1;
    const char* name = nullptr;
    const HeldObject* replaced = nullptr; // null: nothing to replace
    int ownFolder = -1;
    vCString ownName;
    HeldObject ownReplaced;

    ~CommitPlace()
    {
        if (ownFolder >= 0)
            close(ownFolder);
    }
};

bool FindCommitPlace(const char* target, CommitPlace& place)
{
    if (g_examined && g_final.folder >= 0 && std::strcmp(g_final.text, target) == 0)
    {
        place.folder = g_final.folder;
        place.name = g_final.name;
        place.replaced = g_replaced.fd >= 0 ? &g_replaced : nullptr;
        return true;
    }
    int links = 0;
    int error = 0;
    if (OpenFolderOf(AT_FDCWD, target, links, place.ownFolder, place.ownName, error) != LinkChain::Trusted)
        return false;
    place.folder = place.ownFolder;
    place.name = place.ownName.GetText();
    if (place.ownReplaced.Take(place.folder, place.name))
    {
        place.replaced = &place.ownReplaced;
        return S_ISREG(place.ownReplaced.status.st_mode);
    }
    return errno == ENOENT;
}

// Right before the replacement: what stands at the name must be the object that everything was
// decided from (never a link, whatever was renamed or linked since), or still nothing, and never
// the input.
bool StillReplaceable(const CommitPlace& place)
{
    struct stat standing;
    if (fstatat(place.folder, place.name, &standing, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT && place.replaced == nullptr;
    if (place.replaced == nullptr || S_ISLNK(standing.st_mode) || !SameObject(standing, place.replaced->status))
        return false;
    return !(g_inputKnown && standing.st_dev == g_inputDevice && standing.st_ino == g_inputInode);
}

// Moves the pending file to the place; a new output never replaces what appeared meanwhile.
bool MovePending(const CommitPlace& place)
{
    const int from = g_pendingFolder >= 0 ? g_pendingFolder : AT_FDCWD;
    const char* name = g_pendingPath + g_pendingNameStart;
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (place.replaced == nullptr)
    {
        if (renameat2(from, name, place.folder, place.name, RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EINVAL && errno != ENOSYS) // a file system that cannot promise it
            return false;
    }
#endif
    return renameat(from, name, place.folder, place.name) == 0;
}

} // namespace

bool vPlatformCommitTemporaryFile(const char* target)
{
    InterruptsBlocked blocked;
    if (g_pending == 0)
        return false;
    CommitPlace place;
    // Only "not found" means that nothing stands there; any other failure to look (EIO on a
    // network or FUSE file system, EACCES) leaves the file's bits and its data on the disk unknown.
    bool ready = FindCommitPlace(target, place);
    const bool replacing = place.replaced != nullptr;
    const struct stat* replaced = replacing ? &place.replaced->status : nullptr;
    bool groupGiven = true;
    if (ready && replacing)
    {
        // The owner and group too, where we may give them (as root); before the mode, which a
        // change of owner may clear the set-id bits of. Where we may not, the file stays ours, as
        // any new file would, and a member of the replaced file's group still gives it that group.
        // Only a refusal (EPERM, or EINVAL for an id that this system cannot give) is expected;
        // any other failure leaves the file's state unknown.
        vPlatformCallStepHook("owner");
        if (fchown(g_pendingKeep, replaced->st_uid, replaced->st_gid) != 0)
        {
            ready = errno == EPERM || errno == EINVAL;
            if (ready && fchown(g_pendingKeep, static_cast<uid_t>(-1), replaced->st_gid) != 0)
            {
                ready = errno == EPERM || errno == EINVAL;
                groupGiven = false;
            }
        }
    }
    // The access rules: a replaced file's own ACL, or none; for a new output, what a plain create
    // in this folder gives: its default ACL limited by the create mode, or without one the umask.
    Acl acl;
    mode_t mode = kCreateMode & ~g_umask;
    if (ready && replacing)
    {
        mode = replaced->st_mode & 07777;
        ready = ReadAcl(place.replaced->fd, place.folder, place.name, kAccessAclName, acl);
        if (!groupGiven)
            LimitAclGroupOwner(acl);
    }
    else if (ready)
    {
        ready = ReadAcl(place.folder, place.folder, ".", kDefaultAclName, acl);
        if (ready && acl.length > 0)
            mode = MaskDefaultAcl(acl, kCreateMode);
    }
    // In another group than the replaced file's, its group's bits would open the new content to
    // other people: that group gets no more than everyone else.
    if (!groupGiven)
        mode = (mode & ~S_IRWXG) | (mode & S_IRWXG & ((mode & S_IRWXO) << 3));
    // No sound file needs to run as anyone, and a set-id bit carried over is what would turn any
    // mix-up of attributes (a hard link to a set-user-id program at the output name) into a way
    // to run as its owner. The sticky bit and the rest stay.
    mode &= ~(S_ISUID | S_ISGID);
    // The file was private while it was written. An ACL inherited from the folder goes first; the
    // bits next; then the ACL to keep, after the bits, which would otherwise overwrite its mask.
    ready = ready && (acl.length > 0 || DropAcl(g_pendingKeep));
    if (ready)
        vPlatformCallStepHook("mode");
    ready = ready && fchmod(g_pendingKeep, mode) == 0;
    ready = ready && (acl.length == 0 || GiveAcl(g_pendingKeep, acl));
    // The old file's data is safe on the disk; the new one's must be too before its name goes.
    // A brand-new output is not flushed: a power cut may leave it empty or missing, as it may
    // any file that a program has just written.
    if (ready && replacing)
    {
        vPlatformCallStepHook("flush");
        ready = fsync(g_pendingKeep) == 0;
    }
    CloseKeep();
    if (!ready)
        return false;
    vPlatformCallStepHook("move");
    if (!StillReplaceable(place) || !MovePending(place))
        return false;
    g_pending = 0;
    ClosePendingFolder();
    return true;
}

bool vPlatformAbandonTemporaryFile()
{
    InterruptsBlocked blocked;
    CloseKeep();
    if (g_pending == 0)
        return true;
    const bool removed = RemovePending() || errno == ENOENT;
    g_pending = 0;
    ClosePendingFolder();
    g_unremoved = !removed;
    return removed;
}

const char* vPlatformUnremovedTemporaryFile() { return g_unremoved ? g_pendingPath : nullptr; }

void vPlatformInstallInterruptHandlers()
{
    // An alternate stack of our own, unless one is set already (a sanitizer's).
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0)
    {
        stack_t ours;
        std::memset(&ours, 0, sizeof ours);
        ours.ss_sp = g_signalStack;
        ours.ss_size = sizeof g_signalStack;
        sigaltstack(&ours, nullptr);
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = OnEnding;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // The signals that get the handler: those that the C library keeps for itself (its threads'
    // cancellation, among others) refuse sigaction and are passed by.
    sigset_t handled;
    sigemptyset(&handled);
    const int last = std::min(LastSignal(), kSignalSlots - 1);
    for (int number = 1; number <= last; ++number)
    {
        struct sigaction previous;
        if (EndsByDefault(number) && sigaction(number, nullptr, &previous) == 0)
            sigaddset(&handled, number);
    }
    // While one handler runs, no other: each would remove the file and end the process.
    action.sa_mask = handled;
    for (int number = 1; number <= last; ++number)
    {
        struct sigaction previous;
        if (!sigismember(&handled, number) || sigaction(number, nullptr, &previous) != 0)
            continue;
        if (IgnoredByParent(previous) && !IsFault(number))
        {
            sigdelset(&handled, number); // ignored by whoever started us (nohup): stays ignored
            continue;
        }
        if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction == OnEnding)
            continue; // installed already
        g_previous[number] = previous;
        if (sigaction(number, &action, nullptr) != 0)
            sigdelset(&handled, number);
    }
    g_handled = handled;
    g_handledKnown = true;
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
        const ssize_t got = pread(fd, static_cast<unsigned char*>(destination) + done,
                                  std::min(n - done, kPlatformLargestTransfer), static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<uint32_t>(got);
    }
    return done;
}

bool vPlatformWriteAt(FILE* file, const void* source, uint64_t offset, uint32_t n, uint32_t& written)
{
    const int fd = fileno(file);
    written = 0;
    while (written < n)
    {
        const ssize_t put = pwrite(fd, static_cast<const unsigned char*>(source) + written,
                                   std::min(n - written, kPlatformLargestTransfer), static_cast<off_t>(offset + written));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        written += static_cast<uint32_t>(put);
    }
    return true;
}

bool vPlatformKnownNotAppending(FILE* file)
{
    const int flags = fcntl(fileno(file), F_GETFL);
    return flags != -1 && (flags & O_APPEND) == 0;
}
