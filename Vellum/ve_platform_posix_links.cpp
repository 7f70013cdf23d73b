// The output's places on POSIX (ve_platform_posix_links.h): the walk of a path under the rule that
// Linux applies with fs.protected_symlinks=1, the folders it holds open and the objects held open
// in them.

// 64-bit offsets for fstat and its kin on 32-bit glibc; must precede every system header.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "ve_platform_posix_links.h"

#include "ve_string.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using vPlatformPosix::LinkChain;

// Links that the kernel follows before it gives up with ELOOP.
constexpr int kMostLinks = 40;
constexpr size_t kLongestLinkText = 4096;

#if defined(O_PATH)
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// The files and folders that a replacement looks at are held open as objects, not reopened by
// name: a descriptor that names the object without reading it (no open of a device or FIFO
// swapped in can have an effect), never following a link at its last component.
#if defined(O_PATH)
constexpr int kObjectFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kObjectFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#endif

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
    if (vPlatformPosix::IsPlanted(holder, link))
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

} // namespace

namespace vPlatformPosix {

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

void Place::Close()
{
    if (folder >= 0)
        close(folder);
    folder = -1;
    name[0] = '\0';
    text[0] = '\0';
}

bool Place::Set(int openFolder, const vCString& last, const char* path)
{
    Close();
    folder = openFolder;
    if (last.GetLength() >= kLongestPath || std::strlen(path) >= kLongestPath)
        return false;
    std::memcpy(name, last.GetText(), last.GetLength() + 1);
    std::memcpy(text, path, std::strlen(path) + 1);
    return true;
}

Place g_output;
Place g_final;
LinkChain g_hold = LinkChain::Unknown;
int g_holdError = 0;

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

void HeldObject::Close()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

bool HeldObject::Take(int folder, const char* name)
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

} // namespace vPlatformPosix
