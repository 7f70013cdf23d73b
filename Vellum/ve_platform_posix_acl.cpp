// The POSIX ACLs of a replaced output (ve_platform_posix_acl.h), in the byte layout that Linux
// hands out through the extended attributes system.posix_acl_access and system.posix_acl_default.

// 64-bit offsets for fstat on 32-bit glibc; must precede every system header.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "ve_platform_posix_acl.h"
#include "ve_platform_posix_links.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

namespace vPlatformPosix {

#if defined(__linux__)

namespace {

// A POSIX ACL as the kernel hands it out: a 4-byte version, then 8-byte entries of tag,
// permissions and id, all little-endian.
constexpr size_t kAclHeaderBytes = 4;
constexpr size_t kAclEntryBytes = 8;
constexpr uint16_t kAclUserOwner = 0x01;
constexpr uint16_t kAclGroupOwner = 0x04;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclOthers = 0x20;

uint16_t AclField(const unsigned char* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

void SetAclPermissions(unsigned char* entry, uint16_t permissions)
{
    entry[2] = static_cast<unsigned char>(permissions & 0xFF);
    entry[3] = static_cast<unsigned char>(permissions >> 8);
}

bool MeansNoAcl(int error) { return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP; }

// How an attribute of a held object is read: through its entry in /proc/self/fd (a descriptor
// that names the object without reading it, O_PATH, has no attributes of its own to read, and the
// entry is that object for every kind of descriptor); from a descriptor opened for real; or, for a
// folder, as the working folder's, which "." names without a second walk of any path.
enum class Route
{
    Proc,
    Descriptor,
    WorkingFolder,
};

// The attribute of the folder held on `folder`, read while it is the working folder.
ssize_t GetFolderAttribute(int folder, const char* which, void* into, size_t size)
{
    const int back = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (back < 0)
        return -1;
    ssize_t length = -1;
    int error = errno;
    if (fchdir(folder) == 0)
    {
        length = getxattr(".", which, into, size);
        error = errno;
        if (fchdir(back) != 0)
        {
            length = -1; // stranded elsewhere: the caller must not go on as if nothing happened
            error = errno;
        }
    }
    else
        error = errno;
    close(back);
    errno = error;
    return length;
}

ssize_t GetAttribute(int object, Route route, const char* which, void* into, size_t size)
{
    if (route == Route::Descriptor)
        return fgetxattr(object, which, into, size);
    if (route == Route::WorkingFolder)
        return GetFolderAttribute(object, which, into, size);
    char entry[64];
    std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", object);
    return getxattr(entry, which, into, size);
}

// Where /proc cannot be reached: `name` in `folder` opened for reading (a file that we may only
// write, for writing: it is never written), if it is still the object held open on `held`. -1
// otherwise.
int ReopenHeld(int held, int folder, const char* name)
{
    struct stat expected, status;
    if (fstat(held, &expected) != 0)
        return -1;
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(folder, name, O_RDONLY | kFlags);
    if (fd < 0 && errno == EACCES && S_ISREG(expected.st_mode))
        fd = openat(folder, name, O_WRONLY | kFlags);
    if (fd >= 0 && (fstat(fd, &status) != 0 || !SameObject(status, expected)))
    {
        close(fd);
        return -1;
    }
    return fd;
}

bool IsFolder(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

bool ReadAcl(int held, int folder, const char* name, const char* which, Acl& acl)
{
    int from = held;
    Route route = Route::Proc;
    int reopened = -1;
    ssize_t length = GetAttribute(from, route, which, acl.usual, sizeof acl.usual);
    if (length < 0 && errno == ENOENT)
    {
        reopened = ReopenHeld(held, folder, name);
        if (reopened >= 0)
        {
            from = reopened;
            route = Route::Descriptor;
        }
        else if (std::strcmp(name, ".") == 0 && IsFolder(held))
            route = Route::WorkingFolder; // a folder that we may enter but not read
        else
            return false;
        length = GetAttribute(from, route, which, acl.usual, sizeof acl.usual);
    }
    if (length < 0 && errno == ERANGE)
    {
        const ssize_t needed = GetAttribute(from, route, which, nullptr, 0);
        if (needed > 0)
        {
            acl.large.reset(new unsigned char[static_cast<size_t>(needed)]);
            acl.bytes = acl.large.get();
            length = GetAttribute(from, route, which, acl.bytes, static_cast<size_t>(needed));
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

bool HasOnlyAcl(int fd, const Acl& acl)
{
    Acl standing;
    ssize_t length = fgetxattr(fd, kAccessAclName, standing.usual, sizeof standing.usual);
    if (length < 0)
        return MeansNoAcl(errno);
    return static_cast<size_t>(length) == acl.length && std::memcmp(standing.usual, acl.bytes, acl.length) == 0;
}

bool DropAcl(int fd) { return fremovexattr(fd, kAccessAclName) == 0 || MeansNoAcl(errno); }

#else

bool ReadAcl(int, int, const char*, const char*, Acl&) { return true; }
void LimitAclGroupOwner(Acl&) {}
mode_t MaskDefaultAcl(Acl&, mode_t mode) { return mode; }
bool GiveAcl(int, const Acl&) { return true; }
bool HasOnlyAcl(int, const Acl&) { return true; }
bool DropAcl(int) { return true; }

#endif

} // namespace vPlatformPosix
