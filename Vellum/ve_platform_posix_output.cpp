// The replacement of an output on POSIX, from the same-file guard through the examination and the
// temporary file to the commit or the removal. What the temporary output promises:
//   - It lies beside what it replaces, in the folder that the guard or the examination holds open
//     (for a link, the folder of the link's final target), so a folder renamed or swapped meanwhile
//     redirects no step. It is created exclusively: never over a file or a link that stands there.
//   - It is private while it is written: readable and writable by its owner only, until the commit.
//   - Its attributes come from the object that the examination opened at the output name, without
//     following a link there, never from a second look by name: the owner and group where the user
//     may give them, else the user's (and the replaced group where the user is a member); its mode
//     bits; its access ACL, or none. A new output gets what a plain create in that folder gives:
//     0666 less the umask, or the folder's default ACL limited by 0666.
//   - In another group than the replaced file's, the group gets no more than others, in the bits
//     and in the ACL. No set-user-id or set-group-id bit is ever carried over.
//   - A replaced file's new content is flushed to the disk before its name goes; a new output is
//     not.
//   - The name is replaced only while the examined object still stands there, a link or the input
//     never; a new output replaces nothing that appeared at the name meanwhile.
//   - Only "not found" counts as nothing there: any other failure to look, and any failed step but
//     an owner that may not be given, fails the commit and leaves the file pending. A file system
//     that keeps fixed owners and modes (exFAT, NTFS or FAT through FUSE, a FAT mount for
//     everyone) refuses the attribute steps however they are asked: there the file as it then
//     stands decides, and it may open to no one more than the replaced file did, or for a new
//     output than a plain create there does.
//   - One file is pending at a time. It counts as pending from before it exists and until it has
//     taken the output's place, and is removed on every ending: a failure, the caller's abandon,
//     and every signal that ve_platform_posix_endings.cpp catches, crashes included. A removal that
//     fails leaves its name for the report.
//   - Every change of the pending state is made with the handled signals blocked, but for the
//     crashes: at every instruction a handler finds either no pending file or the name of one that
//     exists (or existed a moment ago).

// 64-bit offsets for fstat and its kin on 32-bit glibc; must precede every system header.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "ve_platform.h"
#include "ve_platform_posix_acl.h"
#include "ve_platform_posix_endings.h"
#include "ve_platform_posix_links.h"
#include "ve_platform_shared.h"

#include "ve_string.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

using namespace vPlatformPosix;

namespace {

// The input's identity, from the guard: the replacement must never land on it.
bool g_inputKnown = false;
dev_t g_inputDevice = 0;
ino_t g_inputInode = 0;

// The pending temporary file, in storage that a signal handler may read: no heap, no locks.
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

// The owner, group and mode that the pending file got at its create, which asked for 0600: a plain
// create there, which asks for more, gets no less.
struct Attributes
{
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
};
Attributes g_created;

// The file that the output replaces, opened where the examination found it: its identity, kind,
// owner, group, mode and ACL are taken from this object alone, and the commit replaces the name
// only while this same object stands there. g_examined without a descriptor: nothing stood there.
HeldObject g_replaced;
bool g_examined = false;

// umask can only be read by setting it; this happens once, before main, while no other thread
// exists that could create a file under the passing value.
mode_t ReadUmask()
{
    const mode_t mask = umask(S_IWGRP | S_IWOTH);
    umask(mask);
    return mask;
}
const mode_t g_umask = ReadUmask();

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

} // namespace

void vPlatformPosix::RemovePendingAtEnding()
{
    if (g_pending != 0)
    {
        RemovePending();
        g_pending = 0;
    }
}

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

namespace {

// Whether `object`, in the held `folder`, was planted there by another user; a folder that cannot
// be looked at counts as shared.
bool PlantedIn(int folder, const struct stat& object)
{
    struct stat status;
    return fstat(folder, &status) != 0 || IsPlanted(status, object);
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
    vPlatformCallStepHook("look");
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
    // folder would allow the rename; nor is one that another user planted in a shared folder,
    // which the kernel would not let us open there (the replaced file keeps its owner: root's
    // sound would become the planter's).
    if (faccessat(g_final.folder, g_final.name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 ||
        PlantedIn(g_final.folder, g_replaced.status))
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
    struct stat created;
    g_pendingKeep = fstat(fd, &created) == 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    g_created = {created.st_uid, created.st_gid, created.st_mode & 07777};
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
        ownReplaced.Close();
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
        return S_ISREG(place.ownReplaced.status.st_mode) && !PlantedIn(place.folder, place.ownReplaced.status);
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

// The errors of a step that the file system does not offer: an attribute step where owners and
// modes are fixed (EPERM where another user owns every file, else for no one), or a hard link
// where there are none (exFAT, FAT).
bool NotOffered(int error) { return error == EPERM || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP; }

// Whether the file open on `fd`, as it stands, opens to no one more than a file with `reference`'s
// owner, group and bits does, and has no ACL but `acl`. Its owner may be ours instead, as that of
// any file we create; in another group, the group gets no more than others had.
bool OpensToNoOneMore(int fd, const Attributes& reference, const Acl& acl)
{
    struct stat now;
    if (fstat(fd, &now) != 0 || (now.st_mode & (S_ISUID | S_ISGID)) != 0)
        return false;
    if (now.st_uid != reference.owner && now.st_uid != geteuid())
        return false;
    const mode_t others = reference.mode & S_IRWXO;
    const mode_t group = now.st_gid == reference.group ? (reference.mode & S_IRWXG) >> 3 : others;
    return (now.st_mode & S_IRWXO & ~others) == 0 && ((now.st_mode & S_IRWXG) >> 3 & ~group) == 0 &&
           HasOnlyAcl(fd, acl);
}

// Moves the pending file to the place; a new output never replaces what appeared meanwhile.
bool MovePending(const CommitPlace& place)
{
    const int from = g_pendingFolder >= 0 ? g_pendingFolder : AT_FDCWD;
    const char* name = g_pendingPath + g_pendingNameStart;
    if (place.replaced == nullptr)
    {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
        if (renameat2(from, name, place.folder, place.name, RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EINVAL && errno != ENOSYS) // a file system that cannot promise it
            return false;
#endif
        // Where the rename cannot promise it, a second name, which the kernel refuses where
        // anything stands, and then the first one's removal can. Should the removal fail, the
        // complete output merely keeps a second name.
        if (linkat(from, name, place.folder, place.name, 0) == 0)
        {
            unlinkat(from, name, 0);
            return true;
        }
        // Without hard links only the look just made stands between a file that appears at the
        // name and the rename.
        if (!NotOffered(errno))
            return false;
    }
    return renameat(from, name, place.folder, place.name) == 0;
}

} // namespace

bool vPlatformCommitTemporaryFile(const char* target, bool* nameTaken)
{
    if (nameTaken != nullptr)
        *nameTaken = false;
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
        // Only a refusal (EPERM, the fixed owners of FUSE drivers, or EINVAL for an id that this
        // system cannot give) is expected; any other failure leaves the file's state unknown.
        vPlatformCallStepHook("owner");
        if (fchown(g_pendingKeep, replaced->st_uid, replaced->st_gid) != 0)
        {
            ready = NotOffered(errno) || errno == EINVAL;
            if (ready && fchown(g_pendingKeep, static_cast<uid_t>(-1), replaced->st_gid) != 0)
            {
                ready = NotOffered(errno) || errno == EINVAL;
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
    // Where the file system refuses these steps for fixed attributes, the result is judged.
    bool refused = false;
    const auto done = [&refused](bool succeeded) {
        if (!succeeded && NotOffered(errno))
            return refused = true;
        return succeeded;
    };
    ready = ready && (acl.length > 0 || done(DropAcl(g_pendingKeep)));
    if (ready)
        vPlatformCallStepHook("mode");
    ready = ready && done(fchmod(g_pendingKeep, mode) == 0);
    ready = ready && (acl.length == 0 || done(GiveAcl(g_pendingKeep, acl)));
    if (ready && refused)
    {
        const Attributes reference =
            replacing ? Attributes{replaced->st_uid, replaced->st_gid, replaced->st_mode & 07777}
                      : Attributes{g_created.owner, g_created.group, mode | g_created.mode};
        ready = OpensToNoOneMore(g_pendingKeep, reference, acl);
    }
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
    {
        // A folder there means that no output can ever be created at that name.
        struct stat standing;
        if (nameTaken != nullptr && !replacing)
            *nameTaken = fstatat(place.folder, place.name, &standing, AT_SYMLINK_NOFOLLOW) == 0 &&
                         !S_ISDIR(standing.st_mode);
        return false;
    }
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

uint32_t vPlatformProcessId() { return static_cast<uint32_t>(getpid()); }
