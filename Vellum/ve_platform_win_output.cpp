// Windows: the temporary output, from the same-file guard to the replacement of the output path.
//
// What it promises:
//  - The output's folder (and for a link, its target's folder) is held open without delete
//    sharing from the guard to the end of the output, so that no rename of a folder can send the
//    output elsewhere; a refusal lets it go before any prompt waits.
//  - The temporary file is created new beside the file it replaces, and only this process writes
//    it. It counts as pending from before it exists until its move, so that every ending that
//    removes it (ve_platform_win_endings.cpp) finds its name.
//  - The file that the examination found at the output (for a link, at its end) is held from there
//    to the commit: the new file's access rules come from that handle, and the output name is
//    replaced only while that same file (volume and file index, no reparse point) stands there. A
//    new output replaces nothing that appeared meanwhile; the input is never replaced.
//  - A replaced file's new content is on the disk before its name moves; the move is one
//    MoveFileExW within the folder, which happens whole or not at all.

#include "ve_platform.h"
#include "ve_platform_shared.h"
#include "ve_platform_win_internal.h"

#include "ve_string.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>

#include "ve_platform_win_api.h"
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

namespace {

// The output's folders, held open without FILE_SHARE_DELETE from the guard to the end of the
// output: while they are, neither can be renamed or removed, so that the path that named one at
// the guard names the same folder at the commit. A folder that cannot be held (another program
// holds it for deleting) is looked at by its path, as before.
HANDLE g_outputFolder = INVALID_HANDLE_VALUE;
HANDLE g_targetFolder = INVALID_HANDLE_VALUE;
// The input's identity, from the guard: the commit never replaces it.
bool g_inputKnown = false;
BY_HANDLE_FILE_INFORMATION g_input{};
// What the examination found at the output (for a link, at its end), held from there to the
// commit: the replaced file's access rules are read from this handle, and the commit replaces the
// name only while this same file stands there. Examined with nothing found: no handle.
bool g_examined = false;
HANDLE g_replaced = INVALID_HANDLE_VALUE;
BY_HANDLE_FILE_INFORMATION g_replacedInfo{};
constexpr size_t kLongestWidePath = 32768;
wchar_t g_examinedPath[kLongestWidePath];

void Release(HANDLE& held)
{
    if (held != INVALID_HANDLE_VALUE)
        CloseHandle(held);
    held = INVALID_HANDLE_VALUE;
}

// Holds the folder that `path` names a file of: its directory part, "." for a bare name.
void HoldFolderOf(const char* path, HANDLE& held)
{
    Release(held);
    const char* cut = nullptr;
    for (const char* c = path; *c != '\0'; ++c)
        if (*c == '\\' || *c == '/')
            cut = c;
    vCString folder(".");
    if (cut != nullptr)
    {
        uint32_t length = static_cast<uint32_t>(cut - path);
        if (length == 0 || (length == 2 && path[1] == ':'))
            ++length; // the root keeps its separator
        folder.AssignBuffer(path, length);
    }
    held = CreateFileA(folder.GetText(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool SameIdentity(const BY_HANDLE_FILE_INFORMATION& one, const BY_HANDLE_FILE_INFORMATION& other)
{
    return one.dwVolumeSerialNumber == other.dwVolumeSerialNumber && one.nFileIndexHigh == other.nFileIndexHigh &&
           one.nFileIndexLow == other.nFileIndexLow;
}

} // namespace

void vPlatformReleaseOutputFolder()
{
    Release(g_outputFolder);
    Release(g_targetFolder);
    Release(g_replaced);
    g_examined = false;
    g_inputKnown = false;
}

bool vPlatformIsSameFile(FILE* file, const char* path, bool& same)
{
    same = false;
    g_inputKnown = false;
    BY_HANDLE_FILE_INFORMATION open{}, named{};
    const HANDLE handle =
        file != nullptr ? reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))) : INVALID_HANDLE_VALUE;
    if (handle == INVALID_HANDLE_VALUE || GetFileInformationByHandle(handle, &open) == 0)
        return false;
    g_inputKnown = true;
    g_input = open;
    Release(g_targetFolder);
    HoldFolderOf(path, g_outputFolder);
    // No access asked for: only the file's identity is read, whoever holds it open.
    const HANDLE other = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (other == INVALID_HANDLE_VALUE)
    {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_FILENAME_EXCED_RANGE;
    }
    // A device or a pipe has no file identity to read, and is no disk file like the open one.
    const bool disk = GetFileType(other) == FILE_TYPE_DISK;
    const bool known = disk && GetFileInformationByHandle(other, &named) != 0;
    CloseHandle(other);
    if (!disk)
        return true;
    if (!known)
        return false;
    same = SameIdentity(open, named);
    return true;
}

// --- Replacing a file in one step ---------------------------------------------------------------

namespace {

// The pending temporary file. The console-control handler runs on a thread of its own, so the
// state is guarded; the handler keeps the lock once it has taken it, so that no move can follow
// the removal before the process ends.
SRWLOCK g_replaceLock = SRWLOCK_INIT;
wchar_t g_pendingPath[kLongestWidePath];
bool g_pending = false;
// The pending file's name as the caller gave it, and whether the last abandoned file stayed.
constexpr size_t kLongestNarrowPath = 4 * kLongestWidePath;
char g_pendingNarrowPath[kLongestNarrowPath];
bool g_unremoved = false;
// A second handle on the temporary file that outlives the stream's fclose, for the flush to disk.
HANDLE g_pendingKeep = INVALID_HANDLE_VALUE;
// The stream made for the temporary file and the handle beneath it, by which the file layer
// recognises a file that was created for writing, never for appending.
FILE* g_pendingFile = nullptr;
HANDLE g_pendingHandle = INVALID_HANDLE_VALUE;

// The thread inside a locked step, 0 when none: a crash there must not wait for its own lock.
volatile DWORD g_lockOwner = 0;

class ReplaceLock
{
public:
    ReplaceLock()
    {
        AcquireSRWLockExclusive(&g_replaceLock);
        g_lockOwner = GetCurrentThreadId();
    }
    ~ReplaceLock()
    {
        g_lockOwner = 0;
        ReleaseSRWLockExclusive(&g_replaceLock);
    }
    ReplaceLock(const ReplaceLock&) = delete;
    ReplaceLock& operator=(const ReplaceLock&) = delete;
};

// Paths arrive in the ANSI code page, as the command line gave them.
std::unique_ptr<wchar_t[]> Widen(const char* text)
{
    const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (length <= 0)
        return nullptr;
    std::unique_ptr<wchar_t[]> wide(new wchar_t[static_cast<size_t>(length)]);
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide.get(), length);
    return wide;
}

// False when the text holds a character that the ANSI code page lacks. The check is the one the
// arguments get; it knows that UTF-8 takes neither the best-fit flag nor the lacking report,
// which make the conversion fail outright there.
bool Narrow(const wchar_t* text, vCString& narrow)
{
    if (!vPlatformArgumentFitsCodePage(text, GetACP()))
        return false;
    const int length = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return false;
    std::unique_ptr<char[]> bytes(new char[static_cast<size_t>(length)]);
    WideCharToMultiByte(CP_ACP, 0, text, -1, bytes.get(), length, nullptr, nullptr);
    narrow.AssignText(bytes.get());
    return true;
}

// The path of the file behind an open handle, without the \\?\ prefix that the system adds.
bool FinalPath(HANDLE file, vCString& path)
{
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    const DWORD length = GetFinalPathNameByHandleW(file, nullptr, 0, flags);
    if (length == 0)
        return false;
    std::unique_ptr<wchar_t[]> wide(new wchar_t[length + 1]);
    if (GetFinalPathNameByHandleW(file, wide.get(), length + 1, flags) == 0)
        return false;
    const wchar_t* text = wide.get();
    if (std::wcsncmp(text, L"\\\\?\\UNC\\", 8) == 0)
    {
        text += 6; // keeps "\\" in front of the server name
        wide[6] = L'\\';
    }
    else if (std::wcsncmp(text, L"\\\\?\\", 4) == 0)
        text += 4;
    return Narrow(text, path);
}

// Once the stream is closed or given up: the flush handle goes, and the stream is no longer known.
void CloseKeepLocked()
{
    if (g_pendingKeep != INVALID_HANDLE_VALUE)
    {
        CloseHandle(g_pendingKeep);
        g_pendingKeep = INVALID_HANDLE_VALUE;
    }
    g_pendingFile = nullptr;
    g_pendingHandle = INVALID_HANDLE_VALUE;
}

bool AbandonLocked()
{
    CloseKeepLocked();
    if (!g_pending)
        return true;
    // The file was created with FILE_SHARE_DELETE, so this also works while the stream still
    // holds it open; the name then goes when the last handle closes, at the latest at exit.
    const bool removed = DeleteFileW(g_pendingPath) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
    g_pending = false;
    g_unremoved = !removed;
    return removed;
}

// The errors of a look at a path that say nothing stands there.
bool NothingThere(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// A virus scanner or an indexer that opens the new file for a moment makes the move fail with
// one of these; it is tried again for about a second.
bool MayPassSoon(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}
constexpr int kMoveAttempts = 11;
constexpr DWORD kMoveRetryPauseMs = 100;

// Gives the file open on `file` the access rules (the DACL) of the file open on `replaced`, so
// that the new file opens to no one whom the old one kept out; its inherited part comes from the
// folder, which is the old file's. True when they were given, or when the file system keeps none
// (FAT).
bool CarryAccessRules(HANDLE replaced, HANDLE file)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = GetSecurityInfo(replaced, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                       nullptr, &descriptor);
    if (read != ERROR_SUCCESS)
        return read == ERROR_NOT_SUPPORTED || read == ERROR_INVALID_FUNCTION;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const bool isProtected = GetSecurityDescriptorControl(descriptor, &control, &revision) != 0 &&
                             (control & SE_DACL_PROTECTED) != 0;
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION | (isProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    const DWORD written = SetSecurityInfo(file, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
    return written == ERROR_SUCCESS;
}

// What stands at `path` itself, a reparse point not followed; READ_CONTROL for its access rules.
// INVALID_HANDLE_VALUE with the error where nothing could be opened there.
HANDLE OpenStanding(const wchar_t* path, BY_HANDLE_FILE_INFORMATION& info)
{
    const HANDLE standing = CreateFileW(path, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr);
    if (standing != INVALID_HANDLE_VALUE && GetFileInformationByHandle(standing, &info) == 0)
    {
        const DWORD error = GetLastError();
        CloseHandle(standing);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return standing;
}

// Right before the move: the file at `target` is still the one that was looked at, and not the
// input that the guard found open.
bool StillStanding(const wchar_t* target, const BY_HANDLE_FILE_INFORMATION& replaced)
{
    BY_HANDLE_FILE_INFORMATION info{};
    const HANDLE standing = OpenStanding(target, info);
    if (standing == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(standing);
    return SameIdentity(info, replaced) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
           !(g_inputKnown && SameIdentity(info, g_input));
}

// Another run that replaces the output between the two opens of a look (its move is one
// rename) leaves two different files seen at one name; the look is then made again, on what
// the name holds now, a few times at most.
constexpr int kOutputLooks = 4;

// One look at what stands at `wide` (the name as given, `target` holding it): the file is opened
// following links, then at its final name without following. `changed` when what the name held
// changed between the two opens, or vanished after the first look at it.
vEOutputTarget LookAtOutput(const wchar_t* wide, vCString& target, bool& changed)
{
    changed = false;
    const DWORD attributes = GetFileAttributesW(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES)
    {
        if (!NothingThere(GetLastError()))
            return vEOutputTarget_Refused;
        std::wcscpy(g_examinedPath, wide);
        g_examined = true;
        return vEOutputTarget_Missing;
    }
    // Opening follows a link to its final target; a dangling link fails here.
    HANDLE file = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        changed = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && NothingThere(GetLastError());
        return vEOutputTarget_Refused;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    bool usable = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) != 0 &&
                  (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
    if (usable && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    {
        usable = FinalPath(file, target);
        if (usable)
            HoldFolderOf(target.GetText(), g_targetFolder);
    }
    CloseHandle(file);
    if (!usable)
        return vEOutputTarget_Refused;
    vPlatformCallStepHook("look");
    // The file itself at its final name, its reparse points not followed: it must be the one just
    // looked at, and from here on it is what counts.
    const std::unique_ptr<wchar_t[]> final = Widen(target.GetText());
    if (!final || std::wcslen(final.get()) >= kLongestWidePath)
        return vEOutputTarget_Refused;
    BY_HANDLE_FILE_INFORMATION held{};
    const HANDLE replaced = OpenStanding(final.get(), held);
    if (replaced == INVALID_HANDLE_VALUE)
    {
        changed = NothingThere(GetLastError());
        return vEOutputTarget_Refused;
    }
    const bool same = SameIdentity(held, info);
    if (!same || (held.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    {
        changed = !same;
        CloseHandle(replaced);
        return vEOutputTarget_Refused;
    }
    g_replaced = replaced;
    g_replacedInfo = held;
    std::wcscpy(g_examinedPath, final.get());
    g_examined = true;
    return vEOutputTarget_File;
}

} // namespace

vEOutputTarget vPlatformExamineOutput(const char* path, vCString& target)
{
    target.AssignText(path);
    Release(g_replaced);
    g_examined = false;
    const std::unique_ptr<wchar_t[]> wide = Widen(path);
    if (!wide || std::wcslen(wide.get()) >= kLongestWidePath)
        return vEOutputTarget_Refused;
    for (int look = 1;; ++look)
    {
        bool changed = false;
        const vEOutputTarget found = LookAtOutput(wide.get(), target, changed);
        if (!changed || look == kOutputLooks)
            return found;
        target.AssignText(path);
    }
}

FILE* vPlatformCreateTemporaryFile(const char* path, bool& nameTaken)
{
    nameTaken = false;
    const std::unique_ptr<wchar_t[]> wide = Widen(path);
    if (!wide || std::wcslen(wide.get()) >= kLongestWidePath || std::strlen(path) >= kLongestNarrowPath)
        return nullptr;
    ReplaceLock lock;
    if (g_pending)
        return nullptr;
    g_unremoved = false;
    std::strcpy(g_pendingNarrowPath, path);
    // The file counts as pending from before it exists, so that a crash anywhere in its creation
    // removes it. A crash just after a failed create removes only what stood at a name that holds
    // this process's id: a leftover of an earlier run that had it.
    std::wcscpy(g_pendingPath, wide.get());
    g_pending = true;
    // WRITE_DAC for the replaced file's access rules, which the commit gives it.
    HANDLE handle = CreateFileW(wide.get(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
    {
        const DWORD error = GetLastError();
        nameTaken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        g_pending = false;
        return nullptr;
    }
    vPlatformCallStepHook("create");
    const HANDLE process = GetCurrentProcess();
    const bool kept = DuplicateHandle(process, handle, process, &g_pendingKeep, 0, FALSE, DUPLICATE_SAME_ACCESS) != 0;
    if (!kept)
        g_pendingKeep = INVALID_HANDLE_VALUE;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    FILE* file = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (file == nullptr || !kept)
    {
        const int error = file == nullptr ? errno : 0;
        if (file != nullptr)
            std::fclose(file);
        else if (fd >= 0)
            _close(fd);
        else
            CloseHandle(handle);
        AbandonLocked();
        vPlatformThrowIfOutOfMemory(error);
        return nullptr;
    }
    g_pendingFile = file;
    g_pendingHandle = handle;
    return vPlatformUnbuffered(file);
}

bool vPlatformCommitTemporaryFile(const char* target, bool* nameTaken)
{
    if (nameTaken != nullptr)
        *nameTaken = false;
    const std::unique_ptr<wchar_t[]> wideTarget = Widen(target);
    ReplaceLock lock;
    if (!g_pending)
        return false;
    bool ready = wideTarget != nullptr;
    // The file that the examination found, or for a target not examined, what stands there now.
    // Only "not found" means that nothing stands there; after any other failure to look, the old
    // file might be replaced by one whose data is not yet on the disk.
    HANDLE replaced = INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION replacedInfo{};
    if (ready && g_examined && std::wcscmp(g_examinedPath, wideTarget.get()) == 0)
    {
        replaced = g_replaced;
        replacedInfo = g_replacedInfo;
        g_replaced = INVALID_HANDLE_VALUE;
    }
    else if (ready)
    {
        replaced = OpenStanding(wideTarget.get(), replacedInfo);
        ready = replaced != INVALID_HANDLE_VALUE || NothingThere(GetLastError());
    }
    g_examined = false;
    const bool replacing = replaced != INVALID_HANDLE_VALUE;
    if (ready && replacing)
    {
        ready = CarryAccessRules(replaced, g_pendingKeep);
        vPlatformCallStepHook("flush");
        ready = ready && FlushFileBuffers(g_pendingKeep) != 0;
    }
    // Closed before the move: a file still open, even for reading only, cannot be replaced.
    if (replacing)
        CloseHandle(replaced);
    CloseKeepLocked();
    if (!ready)
        return false;
    // MoveFileExW, not ReplaceFileW: it is one rename within the folder, the same whether or
    // not the target exists, and it either happens whole or not at all. ReplaceFileW needs an
    // existing target, works in several steps that can fail halfway (its own error codes for a
    // target moved away but not replaced), and merges the old file's attributes, which we do not
    // want for a file that we refuse to replace when it is read-only.
    // A new output replaces nothing that appeared meanwhile.
    vPlatformCallStepHook("move");
    const DWORD flags = replacing ? MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH : MOVEFILE_WRITE_THROUGH;
    for (int attempt = 1;; ++attempt)
    {
        if (replacing && !StillStanding(wideTarget.get(), replacedInfo))
            return false;
        if (MoveFileExW(g_pendingPath, wideTarget.get(), flags) != 0)
        {
            g_pending = false;
            return true;
        }
        const DWORD error = GetLastError();
        if (!replacing && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
        {
            // A folder there means that no output can ever be created at that name.
            const DWORD standing = GetFileAttributesW(wideTarget.get());
            if (nameTaken != nullptr)
                *nameTaken = standing != INVALID_FILE_ATTRIBUTES && (standing & FILE_ATTRIBUTE_DIRECTORY) == 0;
            return false;
        }
        if (attempt == kMoveAttempts || !MayPassSoon(error))
            return false;
        Sleep(kMoveRetryPauseMs);
    }
}

bool vPlatformAbandonTemporaryFile()
{
    ReplaceLock lock;
    return AbandonLocked();
}

const char* vPlatformUnremovedTemporaryFile() { return g_unremoved ? g_pendingNarrowPath : nullptr; }

uint32_t vPlatformProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

void vPlatformAbandonForGood()
{
    AcquireSRWLockExclusive(&g_replaceLock); // kept: the process ends
    AbandonLocked();
}

// The removal takes the lock, and keeps it, when no one holds it; a crash inside a locked step of
// this thread holds it already, and removes the file without waiting for itself (every locked
// step leaves the name valid for the removal at each instruction). The console handler, on a
// thread of its own, removes the file itself when it holds the lock.
void vPlatformAbandonOnCrash()
{
    if (TryAcquireSRWLockExclusive(&g_replaceLock) || g_lockOwner == GetCurrentThreadId())
        AbandonLocked();
}

// The C runtime keeps a FILE*'s append flag to itself; no system call on the handle tells it.
// Only the pending temporary file, which this file opened ("wb"), is known.
bool vPlatformKnownNotAppending(FILE* file)
{
    ReplaceLock lock;
    return file != nullptr && file == g_pendingFile && reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))) == g_pendingHandle;
}
