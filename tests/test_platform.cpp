#include "ve_platform.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#if !defined(_WIN32)
#include <csignal>
#endif

namespace {

namespace fs = std::filesystem;

// Windows (and so the Windows build under Wine) finds a file whatever the case of its name.
const bool kNamesIgnoreCase = vPathSeparator == '\\';

struct SameFileRow
{
    const char* other; // the second path, inside the folder; the first is always "one.bin"
    bool same;
    const char* why;
};

// Opens `path` for reading, as the tool opens its input.
std::unique_ptr<FILE, int (*)(FILE*)> OpenInput(const std::string& path)
{
    return {vPlatformOpenFile(path.c_str(), "rb"), &std::fclose};
}

// Catches a refusal that compares spellings instead of files: a dropped X._XSND whose output
// X._xsnd is the same file on Windows would be overwritten.
TEST(Platform, SameFileComparesFilesNotSpellings)
{
    vtest::TempDir dir;
    vtest::WriteFile(dir.File("one.bin"), "one");
    vtest::WriteFile(dir.File("two.bin"), "two");
    std::error_code ec;
    fs::create_hard_link(dir.File("one.bin"), dir.File("link.bin"), ec);
    const bool haveLink = !ec;

    const std::string sep(1, vPathSeparator);
    const std::string dotted = "." + sep + "one.bin";
    const std::string around = "sub" + sep + ".." + sep + "one.bin";
    fs::create_directory(dir.File("sub"));
    const SameFileRow rows[] = {
        {"one.bin", true, "the same spelling"},
        {dotted.c_str(), true, "another spelling of the same path"},
        {around.c_str(), true, "a path through another folder"},
        {"two.bin", false, "another file with the same size"},
        {"missing.bin", false, "a file that does not exist is no file"},
        {"ONE.BIN", kNamesIgnoreCase, "only the case differs"},
        {"link.bin", haveLink, "a hard link is the same file"},
    };
    const std::string one = dir.File("one.bin");
    const auto input = OpenInput(one);
    ASSERT_NE(input, nullptr);
    for (const SameFileRow& row : rows)
    {
        SCOPED_TRACE(row.why);
        const std::string other = dir.Path() + sep + row.other;
        bool same = !row.same;
        EXPECT_TRUE(vPlatformIsSameFile(input.get(), other.c_str(), same)) << other;
        EXPECT_EQ(same, row.same) << other;
        const auto opened = OpenInput(other);
        if (opened == nullptr)
            continue;
        same = !row.same;
        EXPECT_TRUE(vPlatformIsSameFile(opened.get(), one.c_str(), same)) << other;
        EXPECT_EQ(same, row.same) << other;
    }

    // A device at the other path (Windows finds NUL in every folder) is no disk file like the
    // open one: another file, not one that cannot be told.
    std::string why;
    const std::string device =
        vBackslashSeparates ? dir.Path() + sep + "NUL" : vtest::MakeDeviceNode(dir, "null", vtest::kNullDevice, why);
    if (device.empty())
        VTEST_SKIP_UNLESS_CI(why);
    bool same = true;
    EXPECT_TRUE(vPlatformIsSameFile(input.get(), device.c_str(), same)) << device;
    EXPECT_FALSE(same);
}

// Catches a failed look taken for "another file": the input would then be replaced by its own
// conversion (a RIFF file named a._xsnd by its wrapped form).
TEST(Platform, SameFileThatCannotBeToldIsNotAnotherFile)
{
    vtest::TempDir dir;
    const std::string one = dir.File("one.bin");
    vtest::WriteFile(one, "one");
    const auto input = OpenInput(one);
    ASSERT_NE(input, nullptr);
    bool same = true;
    EXPECT_FALSE(vPlatformIsSameFile(nullptr, one.c_str(), same));
    EXPECT_FALSE(same);
    if (vBackslashSeparates)
        return;
    // A loop of links names no file, but it is no "not found" either.
    std::error_code ec;
    fs::create_symlink("loop.bin", dir.File("loop.bin"), ec);
    ASSERT_FALSE(ec) << ec.message();
    same = true;
    EXPECT_FALSE(vPlatformIsSameFile(input.get(), dir.File("loop.bin").c_str(), same));
    EXPECT_FALSE(same);
    // The open file's own identity cannot be read (its descriptor is gone).
    FILE* gone = std::fopen(one.c_str(), "rb");
    ASSERT_NE(gone, nullptr);
    close(fileno(gone));
    same = true;
    EXPECT_FALSE(vPlatformIsSameFile(gone, one.c_str(), same));
    EXPECT_FALSE(same);
    std::fclose(gone);
}

// Set in the copy of this program that the umask test starts: the folder to create a file in.
constexpr const char* kUmaskFolderVariable = "XSNDCONV_TEST_UMASK_FOLDER";

// The umask can only be read by setting it, which the library does once, before main; it must
// then put the caller's value back, or every file that the program creates gets the library's
// mask instead (a new file under umask 002 would get 0644, not 0664). As that happens only at
// start-up, the test starts a fresh copy of this program under umask 002, which creates a file.
TEST(Platform, StartUpKeepsTheCallersUmask)
{
    if (vBackslashSeparates)
        GTEST_SKIP() << "POSIX only: Windows has no umask";
    const char* inCopy = std::getenv(kUmaskFolderVariable);
    if (inCopy != nullptr && *inCopy != '\0')
    {
        FILE* file = vPlatformOpenFile((std::string(inCopy) + "/new.bin").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
        return;
    }
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        GTEST_SKIP() << "cannot find this program: " << ec.message();
    vtest::TempDir dir;
    const std::string command = std::string("umask 002 && ") + kUmaskFolderVariable + "='" + dir.Path() + "' '" +
                                self.string() + "' --gtest_filter=Platform.StartUpKeepsTheCallersUmask >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    const std::string made = dir.File("new.bin");
    if (!vtest::FileExists(made))
        GTEST_SKIP() << "cannot start a copy of this program here (a build for another machine?), status " << status;
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::mask, static_cast<fs::perms>(0664));
}

// Catches file lengths and positioned reads and writes taken through 32-bit offsets (a long is 32
// bits on Windows, and an OVERLAPPED splits the offset in two halves).
TEST(Platform, FileLengthAndPositionsBeyondFourGibAreExact)
{
    vtest::TempDir dir;
    const std::string path = dir.File("sparse.bin");
    vtest::WriteFile(path, "x");
    const uint64_t size = (uint64_t{5} << 30) + 3;
    std::error_code ec;
    fs::resize_file(path, size, ec); // sparse where the file system allows it
    if (ec)
        GTEST_SKIP() << "cannot make a file of 5 GiB here: " << ec.message();
    FILE* file = vPlatformOpenFile(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    uint64_t length = 0;
    EXPECT_TRUE(vPlatformFileLength(file, length));
    EXPECT_EQ(length, size);
    EXPECT_TRUE(vPlatformSeek(file, size - 4));
    EXPECT_TRUE(vPlatformSeek(file, uint64_t{3} << 30));
    EXPECT_EQ(std::fgetc(file), 0);
    std::fclose(file);

    // Five bytes just short of 5 GiB, whose low 32 bits alone name an offset near 1 GiB.
    file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    const uint64_t high = (uint64_t{5} << 30) - 8;
    EXPECT_TRUE(vPlatformWriteAt(file, "high", high, 5));
    char back[5] = {};
    EXPECT_EQ(vPlatformReadAt(file, back, high, 5), 5u);
    EXPECT_STREQ(back, "high");
    char low[5] = {1, 1, 1, 1, 1};
    EXPECT_EQ(vPlatformReadAt(file, low, high & 0xFFFFFFFFu, 5), 5u);
    EXPECT_EQ(std::string(low, 5), std::string(5, '\0'));
    std::fclose(file);
}

// Catches a successful open taken for a failed one (or a failure for success) when errno still
// holds what an earlier call left there.
TEST(Platform, OpenFileIsNotMisledByAnEarlierErrno)
{
    vtest::TempDir dir;
    const std::string path = dir.File("song.wav");
    vtest::WriteFile(path, "RIFF");
    errno = ENOMEM;
    FILE* file = nullptr;
    EXPECT_NO_THROW(file = vPlatformOpenFile(path.c_str(), "rb"));
    ASSERT_NE(file, nullptr);
    std::fclose(file);
}

struct CodePageRow
{
    const wchar_t* name;
    uint32_t codePage;
    bool fits;
    const char* why;
};

// Catches converting another file than the one dropped where Windows keeps a legacy ANSI code
// page (before Windows 10 1903, or wherever the manifest's UTF-8 is not granted): "ā.wav"
// arrives as the look-alike "a.wav" and must be refused. The code page is passed in, so the
// decision is tested whatever code page this process itself runs in.
TEST(Platform, ArgumentFitsCodePageOnlyWithoutLossOrLookAlikes)
{
    if (vPathSeparator != '\\')
        GTEST_SKIP() << "Windows only: POSIX passes arguments as they were given";
    const CodePageRow rows[] = {
        {L"Gr\u00fc\u00dfe \u00e0 Zo\u00eb 100%.wav", 1252, true, "Western European names in 1252"},
        {L"\u0101.wav", 1252, false, "a-macron would arrive as the look-alike a.wav"},
        {L"\u65e5\u672c.wav", 1252, false, "CJK has no form in 1252"},
        {L"\U0001F600.wav", 1252, false, "a character beyond the BMP has no form in 1252"},
        {L"\u0417\u0432\u0443\u043a.wav", 1252, false, "Cyrillic has no form in 1252"},
        {L"\u0417\u0432\u0443\u043a.wav", 1251, true, "Cyrillic in the Cyrillic code page"},
        {L"\u65e5\u672c.wav", 932, true, "Japanese in Shift-JIS"},
        {L"\u0101.wav", 932, false, "no look-alikes in a double-byte code page either"},
        {L"\u041f\u0440\u0438\u0432\u0435\u0442 \u65e5\u672c \U0001F600 \u0142\u00f3d\u017a \u03a3.wav", 65001, true,
         "UTF-8 holds every character"},
        {L"\xD83D.wav", 65001, false, "a lone surrogate half has no UTF-8 form"},
        {L"\xDE00 end.wav", 65001, false, "nor has a lone low half"},
    };
    for (const CodePageRow& row : rows)
    {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(vPlatformArgumentFitsCodePage(row.name, row.codePage), row.fits) << row.codePage;
    }
}

#if !defined(_WIN32)
// Handlers that another part of the program installed before the tool's own, each leaving its
// mark on standard error.
extern "C" void PlainMarker(int)
{
    const char text[] = "plain handler ran\n";
    ssize_t written = write(2, text, sizeof text - 1);
    (void)written;
}

extern "C" void InfoMarker(int, siginfo_t*, void*)
{
    const char text[] = "siginfo handler ran\n";
    ssize_t written = write(2, text, sizeof text - 1);
    (void)written;
}

// Installs the marker of the kind asked for, then the tool's handlers `installs` times, makes a
// temporary file pending at `pending` and raises `number`.
void RaiseOverAMarker(int number, bool withInfo, int installs, const std::string& pending)
{
    struct sigaction marker{};
    sigemptyset(&marker.sa_mask);
    if (withInfo)
    {
        marker.sa_sigaction = InfoMarker;
        marker.sa_flags = SA_SIGINFO;
    }
    else
        marker.sa_handler = PlainMarker;
    sigaction(number, &marker, nullptr);
    for (int i = 0; i < installs; ++i)
        vPlatformInstallInterruptHandlers();
    bool nameTaken = false;
    if (vPlatformCreateTemporaryFile(pending.c_str(), nameTaken) == nullptr)
        std::_Exit(3);
    raise(number);
}

struct MarkerRow
{
    int number;
    bool withInfo;
    int installs;
    const char* expected; // what standard error must hold, whole
    const char* why;
};

// A handler that was there before the tool's runs once, after the temporary file is removed, and
// the process then ends by the signal.
// Catches: the chaining to an earlier SA_SIGINFO or plain handler dropped, and a second
// installation that takes the tool's own handler for the earlier one, which then calls itself
// until its stack runs out.
TEST(PlatformDeathTest, HandlerInstalledBeforeOursRunsOnceAfterTheRemoval)
{
    const MarkerRow rows[] = {
        {SIGTERM, false, 1, "^plain handler ran\n$", "a plain handler"},
        {SIGUSR1, true, 1, "^siginfo handler ran\n$", "an SA_SIGINFO handler"},
        {SIGTERM, false, 2, "^plain handler ran\n$", "the tool's handlers installed twice"},
        {SIGHUP, true, 2, "^siginfo handler ran\n$", "installed twice over an SA_SIGINFO handler"},
    };
    vtest::TempDir dir;
    const std::string pending = dir.File("out.wav.xsndconv-1-0.tmp");
    for (const MarkerRow& row : rows)
    {
        SCOPED_TRACE(row.why);
        EXPECT_EXIT(RaiseOverAMarker(row.number, row.withInfo, row.installs, pending),
                    testing::KilledBySignal(row.number), row.expected);
        EXPECT_FALSE(fs::exists(pending));
    }
}
#endif


TEST(Platform, KnownNotAppendingOnlyWithoutTheAppendFlag)
{
    // Catches the append flag ignored: on Linux pwrite appends on such a file anyway, but other
    // POSIX systems write at the offset given, so a file opened for appending elsewhere would have
    // its start overwritten by a stream that wrote past the C library. Windows tells no flag of a
    // handle it did not open itself: none is known there.
    vtest::TempDir dir;
    const std::string path = dir.File("file.bin");
    struct Row
    {
        const char* mode;
        bool appending;
    } const rows[] = {{"rb", false}, {"rb+", false}, {"wb", false}, {"wb+", false}, {"ab", true}, {"ab+", true}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.mode);
        vtest::WriteFile(path, "content");
        FILE* file = std::fopen(path.c_str(), row.mode);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(vPlatformKnownNotAppending(file), !row.appending && !vBackslashSeparates);
        std::fclose(file);
    }
    // The temporary output, which the platform layer opened itself, is known everywhere; else its
    // writes would not go straight to their offsets.
    bool taken = false;
    FILE* pending = vPlatformCreateTemporaryFile(dir.File("out.tmp").c_str(), taken);
    ASSERT_NE(pending, nullptr);
    EXPECT_TRUE(vPlatformKnownNotAppending(pending));
    std::fclose(pending);
    EXPECT_TRUE(vPlatformAbandonTemporaryFile());
}

} // namespace
