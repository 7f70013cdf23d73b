// Windows: the temporary output when a system call fails, or answers as another file system or a
// symbolic link would. The calls are swapped in this program's import table (import_swap.h), as
// Wine can neither fail them on demand nor make a symbolic link.
#include "at_step.h"
#include "import_swap.h"
#include "output_file.h"
#include "test_support.h"

#include "ve_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

const Bytes kOld = vtest::Pattern(5000, 1);
const Bytes kNew = vtest::Pattern(30000, 2);
const Bytes kOther = vtest::Pattern(7000, 3);

std::string Text(const vCString& s) { return std::string(s.GetText(), s.GetLength()); }

using vtest::Listing;

vCString WriteBytes(const std::string& path, const Bytes& bytes)
{
    return WriteOutputFile(vCString(path.c_str()), [&](vCOutputStream& out) {
        return out.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    });
}

std::wstring Wide(const std::string& path) { return fs::path(path).wstring(); }

bool SamePath(const wchar_t* path, const std::wstring& other)
{
    return path != nullptr && !other.empty() && _wcsicmp(path, other.c_str()) == 0;
}

// --- The swapped calls ----------------------------------------------------------------------

decltype(&FlushFileBuffers) g_flush = nullptr;
BOOL WINAPI FailingFlush(HANDLE)
{
    SetLastError(ERROR_IO_DEVICE);
    return FALSE;
}

decltype(&DuplicateHandle) g_duplicate = nullptr;
BOOL WINAPI FailingDuplicate(HANDLE, HANDLE, HANDLE, LPHANDLE, DWORD, BOOL, DWORD)
{
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return FALSE;
}

// What reading a file's access rules answers: FAT keeps none.
DWORD g_securityAnswer = ERROR_SUCCESS;
decltype(&GetSecurityInfo) g_getSecurity = nullptr;
DWORD WINAPI AnsweringSecurity(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*, PACL*, PACL*,
                               PSECURITY_DESCRIPTOR*)
{
    return g_securityAnswer;
}

std::vector<DWORD> g_moveFlags;
decltype(&MoveFileExW) g_move = nullptr;
BOOL WINAPI RecordingMove(LPCWSTR from, LPCWSTR to, DWORD flags)
{
    g_moveFlags.push_back(flags);
    return g_move(from, to, flags);
}

// The path where every open without following reparse points is refused, as a look at a file
// in a folder that this user may not list would be.
std::wstring g_deniedLook;
// A symbolic link as the system shows it: `g_link` (a plain file there) has the reparse-point
// attribute, and an open that follows it opens `g_linkTarget`.
std::wstring g_link;
std::wstring g_linkTarget;
decltype(&CreateFileW) g_create = nullptr;
HANDLE WINAPI LinkingCreate(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD how,
                            DWORD flags, HANDLE model)
{
    const bool follows = (flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0;
    if (!follows && SamePath(path, g_deniedLook))
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (follows && SamePath(path, g_link))
        path = g_linkTarget.c_str();
    return g_create(path, access, share, security, how, flags, model);
}

decltype(&GetFileAttributesW) g_attributes = nullptr;
DWORD WINAPI LinkingAttributes(LPCWSTR path)
{
    const DWORD attributes = g_attributes(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && SamePath(path, g_link))
        return attributes | FILE_ATTRIBUTE_REPARSE_POINT;
    return attributes;
}

// What the final path of a followed link answers, in place of the real one: nothing to answer it
// with when empty; with g_finalFails, a size first and then a failure that leaves a path behind.
std::wstring g_finalAnswer;
bool g_finalFails = false;
decltype(&GetFinalPathNameByHandleW) g_finalPath = nullptr;
DWORD WINAPI AnsweringFinalPath(HANDLE file, LPWSTR path, DWORD size, DWORD flags)
{
    if (g_finalFails && size != 0)
    {
        const wchar_t partial[] = L"\\\\?\\C:\\partial";
        if (size > std::wcslen(partial))
            std::wcscpy(path, partial);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (g_finalAnswer.empty())
        return g_finalPath(file, path, size, flags);
    const DWORD length = static_cast<DWORD>(g_finalAnswer.size());
    if (size <= length)
        return length + 1;
    std::wcscpy(path, g_finalAnswer.c_str());
    return length;
}

using Swap = std::unique_ptr<vtest::ImportSwap>;

template <typename Function>
Swap SwapCall(const char* module, const char* name, Function replacement, Function& original)
{
    Swap swap(new vtest::ImportSwap(module, name, replacement, original));
    EXPECT_TRUE(swap->Ok()) << name << " is not imported from " << module;
    return swap;
}

// The link's calls, swapped until the end of the test; the link and its target are forgotten then.
class LinkCalls
{
public:
    LinkCalls(const std::string& link, const std::string& target)
        : m_create(SwapCall("KERNEL32.dll", "CreateFileW", LinkingCreate, g_create)),
          m_attributes(SwapCall("KERNEL32.dll", "GetFileAttributesW", LinkingAttributes, g_attributes)),
          m_finalPath(SwapCall("KERNEL32.dll", "GetFinalPathNameByHandleW", AnsweringFinalPath, g_finalPath))
    {
        g_link = Wide(link);
        g_linkTarget = Wide(target);
    }
    ~LinkCalls()
    {
        g_link.clear();
        g_linkTarget.clear();
        g_finalAnswer.clear();
        g_finalFails = false;
        g_deniedLook.clear();
    }
    LinkCalls(const LinkCalls&) = delete;
    LinkCalls& operator=(const LinkCalls&) = delete;

private:
    Swap m_create;
    Swap m_attributes;
    Swap m_finalPath;
};

// --- Calls that fail --------------------------------------------------------------------------

struct FailingCallRow
{
    const char* what;
    Swap (*swap)();
    bool oldOutput;
    const char* message; // before the quoted path; empty where the output is written
};

// Catches: the new file's flush to the disk, or the handle kept for it, not checked (an old output
// then replaced by a file whose data may still be in memory, a new output written without the
// handle its commit needs), and a file system that keeps no access rules (FAT: reading them is
// "not supported" or an "invalid function") taken for a failure, or any other failure to read the
// old file's rules taken for that.
TEST(WindowsOutputCalls, AFailedCallKeepsTheOldOutputAndAFileSystemWithoutAccessRulesIsNoFailure)
{
    const FailingCallRow rows[] = {
        {"the flush to the disk fails",
         [] { return SwapCall("KERNEL32.dll", "FlushFileBuffers", FailingFlush, g_flush); }, true,
         "Cannot write the file \""},
        {"the handle kept for the flush cannot be made",
         [] { return SwapCall("KERNEL32.dll", "DuplicateHandle", FailingDuplicate, g_duplicate); }, true,
         "Cannot open/create the file \""},
        {"the handle kept for the flush cannot be made, for a new output",
         [] { return SwapCall("KERNEL32.dll", "DuplicateHandle", FailingDuplicate, g_duplicate); }, false,
         "Cannot open/create the file \""},
        {"the old file's access rules cannot be read",
         [] {
             g_securityAnswer = ERROR_ACCESS_DENIED;
             return SwapCall("ADVAPI32.dll", "GetSecurityInfo", AnsweringSecurity, g_getSecurity);
         },
         true, "Cannot write the file \""},
        {"the file system keeps no access rules (not supported)",
         [] {
             g_securityAnswer = ERROR_NOT_SUPPORTED;
             return SwapCall("ADVAPI32.dll", "GetSecurityInfo", AnsweringSecurity, g_getSecurity);
         },
         true, ""},
        {"the file system keeps no access rules (invalid function)",
         [] {
             g_securityAnswer = ERROR_INVALID_FUNCTION;
             return SwapCall("ADVAPI32.dll", "GetSecurityInfo", AnsweringSecurity, g_getSecurity);
         },
         true, ""},
    };
    for (const FailingCallRow& row : rows)
    {
        SCOPED_TRACE(row.what);
        vtest::TempDir dir;
        const std::string out = dir.File("song._xsnd");
        if (row.oldOutput)
            vtest::WriteFile(out, kOld);
        vCString message;
        {
            const Swap swap = row.swap();
            message = WriteBytes(out, kNew);
        }
        const bool written = *row.message == '\0';
        EXPECT_EQ(Text(message), written ? std::string() : row.message + out + "\".");
        if (written || row.oldOutput)
        {
            EXPECT_EQ(vtest::ReadFile(out), written ? kNew : kOld);
        }
        EXPECT_EQ(Listing(dir.Path()),
                  (written || row.oldOutput) ? std::vector<std::string>{"song._xsnd"} : std::vector<std::string>{});
    }
}

// Catches: a move that may return before the new name is on the disk (no MOVEFILE_WRITE_THROUGH),
// and a new output moved with leave to replace what appeared at its name.
TEST(WindowsOutputCalls, TheMoveWritesThroughAndReplacesOnlyAnOldOutput)
{
    vtest::TempDir dir;
    const std::string out = dir.File("song._xsnd");
    g_moveFlags.clear();
    {
        const Swap swap = SwapCall("KERNEL32.dll", "MoveFileExW", RecordingMove, g_move);
        EXPECT_EQ(Text(WriteBytes(out, kOld)), "");
        EXPECT_EQ(Text(WriteBytes(out, kNew)), "");
    }
    EXPECT_EQ(g_moveFlags, (std::vector<DWORD>{MOVEFILE_WRITE_THROUGH, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH}));
    EXPECT_EQ(vtest::ReadFile(out), kNew);
}

// A library caller's commit to a target it never examined looks at what stands there first; a
// look that fails for another reason than "not found" tells nothing, and the commit fails.
// Catches: a failed look taken for an empty place, the file then moved to a name that the
// program could not see.
TEST(WindowsOutputCalls, ALookThatFailsAtACommitNeverExaminedIsNoEmptyPlace)
{
    vtest::TempDir dir;
    const std::string target = dir.File("song._xsnd");
    bool taken = false;
    FILE* file = vPlatformCreateTemporaryFile(dir.File("new.tmp").c_str(), taken);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(kNew.data(), 1, kNew.size(), file), kNew.size());
    ASSERT_EQ(std::fclose(file), 0);
    bool committed = true;
    {
        LinkCalls calls("", "");
        g_deniedLook = Wide(target);
        committed = vPlatformCommitTemporaryFile(target.c_str());
    }
    EXPECT_FALSE(committed);
    EXPECT_TRUE(vPlatformAbandonTemporaryFile());
    EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{});
}

// Another program that holds the new file open for good (without leave to delete it) makes every
// move fail with a sharing violation: the move is tried again for about a second, then the run
// fails, the old output kept.
// Catches: a move tried again for ever.
TEST(WindowsOutputCalls, AMoveHeldUpForGoodFailsAfterAboutASecond)
{
    vtest::TempDir dir;
    const std::string out = dir.File("song._xsnd");
    vtest::WriteFile(out, kOld);
    FILE* holder = nullptr;
    vCString message;
    {
        vtest::AtStepOnce hold("move", [&] { holder = std::fopen(vtest::PendingFile(dir).c_str(), "rb"); });
        message = WriteBytes(out, kNew);
    }
    ASSERT_NE(holder, nullptr) << "the new file was not found to hold";
    std::fclose(holder);
    EXPECT_EQ(Text(message).rfind("Cannot write the file \"" + out + "\".", 0), 0u) << Text(message);
    EXPECT_EQ(vtest::ReadFile(out), kOld);
}

// --- Symbolic links, as the system shows them -------------------------------------------------

// A link's target's folder is held like the output's own from the examination on: it cannot be
// renamed while the run writes into it, and the target is replaced, the link kept.
// Catches: the target's folder left free (another folder put in its place then gets the output,
// or the commit fails).
TEST(WindowsOutputCalls, ALinksTargetFolderIsHeldAndTheTargetReplaced)
{
    vtest::TempDir dir;
    fs::create_directory(dir.File("songs"));
    fs::create_directory(dir.File("store"));
    const std::string link = dir.File("songs\\song._xsnd");
    const std::string target = dir.File("store\\real._xsnd");
    vtest::WriteFile(link, kOther);
    vtest::WriteFile(target, kOld);
    std::error_code renamed;
    vCString message;
    {
        LinkCalls calls(link, target);
        vtest::AtStepOnce at("create", [&] { fs::rename(dir.File("store"), dir.File("moved"), renamed); });
        message = WriteBytes(link, kNew);
    }
    EXPECT_TRUE(renamed) << "the link target's folder was renamed while the output was written";
    EXPECT_EQ(Text(message), "");
    EXPECT_EQ(vtest::ReadFile(target), kNew);
    EXPECT_EQ(vtest::ReadFile(link), kOther);
}

// The target that a link's final path names, as the caller gets it: without the \\?\ prefix, and
// for a share with its two backslashes; a final path that cannot be read refuses the output, the
// target staying the path as given.
// Catches: the prefixes kept or cut wrongly, the second call's failure not checked (a target read
// from a buffer never filled), and the wide path turned to the code page by the wrong length.
TEST(WindowsOutputCalls, ALinksFinalPathLosesTheSystemsPrefix)
{
    vtest::TempDir dir;
    const std::string link = dir.File("song._xsnd");
    const std::string target = dir.File("real._xsnd");
    vtest::WriteFile(link, kOther);
    vtest::WriteFile(target, kOld);
    struct Row
    {
        const wchar_t* answer; // empty: the system's own; null: the call fails
        std::string expected;
        vEOutputTarget found;
    };
    const Row rows[] = {
        {L"", target, vEOutputTarget_File},
        {L"\\\\?\\UNC\\server\\share\\real._xsnd", "\\\\server\\share\\real._xsnd", vEOutputTarget_Refused},
        {nullptr, link, vEOutputTarget_Refused},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.expected);
        LinkCalls calls(link, target);
        g_finalFails = row.answer == nullptr;
        g_finalAnswer = row.answer != nullptr ? row.answer : L"";
        vCString found;
        EXPECT_EQ(vPlatformExamineOutput(link.c_str(), found), row.found);
        vPlatformReleaseOutputFolder();
        EXPECT_EQ(Text(found), row.expected);
    }
}

} // namespace
