// Helpers shared by the unit tests: a temporary folder removed at the end of the test, whole-file
// reads and writes, patterned fixtures and a probe of the error chain.
#pragma once

#include "ve_error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vtest {

class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    // Path of a file inside the folder.
    std::string File(const std::string& name) const;

private:
    std::string m_path;
};

void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes);
void WriteFile(const std::string& path, const std::string& bytes);
std::vector<unsigned char> ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// The names in a folder, sorted.
std::vector<std::string> Listing(const std::string& folder);

// Sets a variable of this process's environment, which the processes it starts inherit; an empty
// value removes it.
void SetEnvironmentValue(const std::string& name, const std::string& value);

// The numbers of the devices that the tests copy: every write to kFullDevice fails with a full
// disk, kNullDevice takes every byte and gives none back, kZeroDevice gives zeros for ever.
struct DeviceNumbers
{
    unsigned major;
    unsigned minor;
};
inline constexpr DeviceNumbers kNullDevice{1, 3};
inline constexpr DeviceNumbers kZeroDevice{1, 5};
inline constexpr DeviceNumbers kFullDevice{1, 7};

// Makes a character device node `name` inside `dir`, so that no test aims a run at the machine's
// own /dev (a broken build run as root could rename a file over it). Returns its path, or the
// empty string with `why` set where nodes cannot be made (not root, a container that forbids
// mknod, Windows).
std::string MakeDeviceNode(const TempDir& dir, const std::string& name, DeviceNumbers numbers, std::string& why);

// True when run natively under CI=true, where everything the set-up installs and allows must be
// there. (Under Wine what POSIX gives, such as device nodes, is not to be had in any case.)
bool MustHaveWhatTheSetUpGives();

} // namespace vtest

// Skips the test for want of something this machine lacks; natively under CI=true it fails
// instead, as the machine there is set up to have it.
#define VTEST_SKIP_UNLESS_CI(why)                                                                             \
    do                                                                                                        \
    {                                                                                                         \
        if (vtest::MustHaveWhatTheSetUpGives())                                                               \
            FAIL() << (why) << " (CI=true: the test must run)";                                              \
        else                                                                                                  \
            GTEST_SKIP() << (why);                                                                            \
    } while (false)

namespace vtest {

// Bytes whose value depends on their offset, so a slice taken at the wrong place shows as
// wrong bytes, not only as a wrong size.
std::vector<unsigned char> Pattern(uint32_t length, uint32_t seed = 0);
inline unsigned char PatternByte(uint32_t offset, uint32_t seed = 0)
{
    const uint32_t x = (offset + seed) * 2654435761u;
    return static_cast<unsigned char>((x >> 24) ^ (offset >> 8));
}

// Whether the machine has `bytes` of memory to spare (MemAvailable in /proc/meminfo). False
// where that cannot be told: tests that need gigabytes then skip, saying why.
bool MemoryAvailable(uint64_t bytes);

// The path of the output's temporary file in `dir` (its name holds ".xsndconv-"); empty when there
// is none.
std::string PendingFile(const TempDir& dir);

// Limits the length of the files this process writes (RLIMIT_FSIZE, with SIGXFSZ ignored so that
// a write past the limit fails instead of ending the process), until destroyed. Available() is
// false where the system has no such limit (Windows); the test then skips.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool Available() const { return m_available; }

private:
    bool m_available = false;
    uint64_t m_saved[2] = {};
    void (*m_savedHandler)(int) = nullptr;
    bool m_changed = false;
};

// Remembers the head of the error chain; tells what was pushed since.
class ErrorProbe
{
public:
    ErrorProbe() : m_mark(GetErrorChainHead()) {}
    // Number of records pushed since construction (or the last Reset).
    int Count() const;
    // The newest record pushed since the mark, or null.
    const vCError* Newest() const;
    void Reset() { m_mark = GetErrorChainHead(); }

private:
    const vCError* m_mark;
};

} // namespace vtest
