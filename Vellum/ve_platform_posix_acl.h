// The POSIX ACLs that a replaced output passes on, or that a new one gets from its folder's
// default (ve_platform_posix_acl.cpp): read only through an object that the walk holds open,
// limited as the kernel or the output's group wants, given to the new file. Where the system keeps
// none of the kind (all but Linux), there is never an ACL. Not part of the library's interface.
#pragma once

#include <cstddef>
#include <sys/types.h>
#if defined(__linux__)
#include <memory>
#endif

namespace vPlatformPosix {

#if defined(__linux__)
inline constexpr const char* kAccessAclName = "system.posix_acl_access";
inline constexpr const char* kDefaultAclName = "system.posix_acl_default";
inline constexpr size_t kUsualAclBytes = 1024;

// An ACL read from a file or folder; `length` is 0 where it has none.
struct Acl
{
    unsigned char usual[kUsualAclBytes];
    std::unique_ptr<unsigned char[]> large;
    unsigned char* bytes = usual;
    size_t length = 0;
};
#else
inline constexpr const char* kAccessAclName = nullptr;
inline constexpr const char* kDefaultAclName = nullptr;

struct Acl
{
    size_t length = 0;
};
#endif

// Reads the ACL `which` of the held object, only ever through it (`name` in `folder` is where the
// examination found it). True when it was read, or when there is none to read (no ACL, or a file
// system that keeps none); false when it could not be read from that object.
bool ReadAcl(int held, int folder, const char* name, const char* which, Acl& acl);

// The ACL's entry for the owning group gets no more than others have, as the mode's group bits
// do for a file that could not keep the replaced one's group.
void LimitAclGroupOwner(Acl& acl);

// What a file created with `mode` in a folder with the default ACL `acl` gets, as the kernel
// makes it: the ACL with the owner's, the mask's (or without a mask the owning group's) and
// others' permissions limited by the mode; the umask plays no part. Returns the mode bits.
mode_t MaskDefaultAcl(Acl& acl, mode_t mode);

bool GiveAcl(int fd, const Acl& acl);

// Whether the file open on `fd` (open for real, not O_PATH) has no access ACL but `acl`, or none
// where `acl` is empty; false when that cannot be told.
bool HasOnlyAcl(int fd, const Acl& acl);

// Takes away an access ACL that the file inherited from its folder's default.
bool DropAcl(int fd);

} // namespace vPlatformPosix
