// The output's places on POSIX: ve_platform_posix_links.cpp walks a path, following each link
// only after the protected-symlinks rule allowed it, and holds open the folders it ends in and the
// objects found there; ve_platform_posix_output.cpp and ve_platform_posix_acl.cpp look and write
// through what it holds. Not part of the library's interface.
#pragma once

// struct stat below must have one layout in every file that shares it: each defines
// _FILE_OFFSET_BITS before its first system header, as 32-bit glibc wants for 64-bit offsets.
#if !defined(_FILE_OFFSET_BITS) || _FILE_OFFSET_BITS != 64
#error "_FILE_OFFSET_BITS must be 64 before the first system header"
#endif

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

class vCString;

namespace vPlatformPosix {

// What the kernel allows with fs.protected_symlinks=1, for the links on the way to a file.
enum class LinkChain
{
    Trusted, // no link, or only links that the rule lets us follow
    Planted, // a link in a sticky folder that all may write, owned by neither us nor the folder's owner
    Unknown, // a link or a folder on the way could not be looked at (the error says why)
};

inline constexpr size_t kLongestPath = 4096;

// A place for a file: the folder that holds it, open, and its name there.
struct Place
{
    int folder = -1;
    char name[kLongestPath] = {};
    char text[kLongestPath] = {}; // the path that named it, as the caller spelled it

    void Close();
    // Takes over `openFolder` (also when the names are too long to keep, which returns false).
    bool Set(int openFolder, const vCString& last, const char* path);
};

// The output's folder, held from the same-file guard to the replacement, so that every look and
// every change goes to the one folder, whatever is renamed meanwhile: g_output for the path as
// given, g_final for the file at the end of its links. A folder that could not be held keeps
// why: a planted link on the way, or g_holdError.
extern Place g_output;
extern Place g_final;
extern LinkChain g_hold;
extern int g_holdError;

// Opens and holds the folder that `path` names a file of, in g_output; g_final is closed.
void HoldOutputFolder(const char* path);

// Whether g_output holds the folder of `path`, spelled as it was.
bool HeldFor(const char* path);

// Opens the folder that holds `path`'s last component, `path` read from the folder `start` unless
// it is absolute, and following each link on the way only after the rule allowed it, as the
// kernel applies the rule to every link of a path, not only the last one. On Trusted, `folder` is
// a descriptor of the caller's and `name` the last component; else `error` tells why.
LinkChain OpenFolderOf(int start, const char* path, int& links, int& folder, vCString& name, int& error);

// Follows the links at `name` in `folder` to the file at their end (or to the name where nothing
// stands), each only after the rule allowed it. On Trusted, `end` is a descriptor of the caller's.
LinkChain FollowLinks(int folder, const char* name, int& end, vCString& endName, int& error);

// The path of a held folder as the kernel knows it (no second walk of any path): its entry in
// /proc/self/fd, or where /proc is not mounted, the working folder's name while we stand in it.
// A folder that has been removed has no path.
bool HeldFolderPath(int folder, vCString& path);

// The kernel's rule for a sticky folder that everyone may write, such as /tmp: a link there is
// followed, and a file there replaced, only when it belongs to the user or to the folder's owner.
// Anything else was planted by another user.
inline bool IsPlanted(const struct stat& folder, const struct stat& object)
{
    const bool shared = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return shared && object.st_uid != geteuid() && object.st_uid != folder.st_uid;
}

inline bool SameObject(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// A file or folder held open for the replacement, with what it was when it was opened.
struct HeldObject
{
    int fd = -1;
    struct stat status = {};

    void Close();
    // Opens `name` in `folder` without following a link there. False, with errno, when nothing
    // could be opened or looked at.
    bool Take(int folder, const char* name);
};

} // namespace vPlatformPosix
