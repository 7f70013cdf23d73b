#include "ve_platform.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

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
        const bool windows = vPathSeparator == '\\';
        EXPECT_EQ(vPlatformKnownNotAppending(file), !row.appending && !windows);
        std::fclose(file);
    }
}

} // namespace
