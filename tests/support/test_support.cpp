/*
 * Implements the shared test helpers on std::filesystem, standard streams and, outside Windows,
 * POSIX calls. TempDir creates a randomly named folder under the system temporary path and removes
 * it, with its contents, on destruction. FileSizeLimit lowers the file-size limit and ignores
 * SIGXFSZ, saving both for its destructor to put back. ErrorProbe walks the error chain from its
 * head down to the mark it took.
 */
#include "test_support.h"

#include "ve_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

#if !defined(_WIN32)
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

namespace fs = std::filesystem;

namespace vtest {

TempDir::TempDir()
{
    std::random_device rd;
    const fs::path base = fs::temp_directory_path();
    // Up to 100 random names are tried, so a clash with an existing folder only costs another
    // attempt; after that construction throws.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        fs::path candidate = base / ("xsndconv-test-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec))
        {
            m_path = candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of the destructor.
    fs::remove_all(m_path, ec);
}

std::vector<std::string> Listing(const std::string& folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted to compare them stably.
    std::sort(names.begin(), names.end());
    return names;
}

std::string PendingFile(const TempDir& dir)
{
    for (const std::string& name : Listing(dir.Path()))
        if (name.find(".xsndconv-") != std::string::npos)
            return dir.File(name);
    return std::string();
}

bool MemoryAvailable(uint64_t bytes)
{
    std::ifstream in("/proc/meminfo");
    const std::string key = "MemAvailable:";
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size(), key) == 0)
            return std::strtoull(line.c_str() + key.size(), nullptr, 10) * 1024 >= bytes;
    return false;
}

#if defined(_WIN32)
FileSizeLimit::FileSizeLimit(uint64_t) {}
FileSizeLimit::~FileSizeLimit() {}
#else
FileSizeLimit::FileSizeLimit(uint64_t bytes)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return;
    // Both soft and hard limits are saved, so the destructor restores the pair.
    m_saved[0] = limit.rlim_cur;
    m_saved[1] = limit.rlim_max;
    m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    m_changed = true;
    // Only the soft limit is lowered; if setrlimit refuses, m_available stays false, yet m_changed
    // still has the handler put back.
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    m_available = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit()
{
    // The saved handler is SIG_DFL, a null pointer, as often as not: it cannot tell whether
    // anything was changed.
    if (!m_changed)
        return;
    rlimit limit{};
    limit.rlim_cur = static_cast<rlim_t>(m_saved[0]);
    limit.rlim_max = static_cast<rlim_t>(m_saved[1]);
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, m_savedHandler);
}
#endif

std::string TempDir::File(const std::string& name) const { return (fs::path(m_path) / name).string(); }

void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    WriteFile(path, std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

void SetEnvironmentValue(const std::string& name, const std::string& value)
{
#if defined(_WIN32)
    // _putenv also sets the environment block that CreateProcess hands on.
    _putenv((name + "=" + value).c_str());
#else
    // An empty value removes the variable rather than setting it to empty.
    if (value.empty())
        unsetenv(name.c_str());
    else
        setenv(name.c_str(), value.c_str(), 1);
#endif
}

std::vector<unsigned char> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

std::string MakeDeviceNode(const TempDir& dir, const std::string& name, DeviceNumbers numbers, std::string& why)
{
#if defined(_WIN32)
    (void)dir;
    (void)name;
    (void)numbers;
    why = "Windows has no device nodes";
    return std::string();
#else
    const std::string path = dir.File(name);
    // A character device with the given major and minor numbers; where mknod is not allowed, errno
    // says why.
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(numbers.major, numbers.minor)) == 0)
        return path;
    why = std::string("cannot make a device node here: ") + std::strerror(errno);
    return std::string();
#endif
}

bool MustHaveWhatTheSetUpGives()
{
    const char* ci = std::getenv("CI");
    // Where vBackslashSeparates is set the answer is false whatever CI says; otherwise CI must be
    // exactly "true".
    return !vBackslashSeparates && ci != nullptr && std::string(ci) == "true";
}

std::vector<unsigned char> Pattern(uint32_t length, uint32_t seed)
{
    std::vector<unsigned char> bytes(length);
    for (uint32_t i = 0; i < length; ++i)
        bytes[i] = PatternByte(i, seed);
    return bytes;
}

int ErrorProbe::Count() const
{
    int count = 0;
    // Records are walked from newest to older until the mark; if the mark is no longer in the
    // chain, the walk runs to its end.
    for (const vCError* r = GetErrorChainHead(); r != nullptr && r != m_mark; r = r->next)
        ++count;
    return count;
}

const vCError* ErrorProbe::Newest() const
{
    const vCError* head = GetErrorChainHead();
    // A head equal to the mark means nothing was pushed since.
    return head == m_mark ? nullptr : head;
}

} // namespace vtest
