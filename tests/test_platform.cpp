#include "ve_platform.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#if !defined(_WIN32)
#include <csignal>
#include <unistd.h>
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
    for (const SameFileRow& row : rows)
    {
        SCOPED_TRACE(row.why);
        const std::string other = dir.Path() + sep + row.other;
        EXPECT_EQ(vPlatformIsSameFile(one.c_str(), other.c_str()), row.same) << other;
        EXPECT_EQ(vPlatformIsSameFile(other.c_str(), one.c_str()), row.same) << other;
    }
}

// Catches file lengths taken through 32-bit offsets (a long is 32 bits on Windows).
TEST(Platform, FileLengthBeyondFourGibIsExact)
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

} // namespace
