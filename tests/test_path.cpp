#include "ve_path.h"
#include "ve_platform.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Str(const vCString& s) { return std::string(s.GetText(), s.GetLength()); }

struct Split
{
    const char* directory;
    const char* fileName;
    const char* withoutExtension;
};

// Each row's Windows expectation, and beside it the POSIX one where they differ: on POSIX a
// backslash is an ordinary byte of a file name.
struct PathRow
{
    const char* path;
    Split windows;
    Split posix; // {nullptr, ...}: as on Windows
};

constexpr Split kSame{nullptr, nullptr, nullptr};

const PathRow kPathRows[] = {
    {"a.b.c", {"", "a.b.c", "a.b"}, kSame},                   // only the last extension goes
    {".wav", {"", ".wav", ""}, kSame},                        // a dot at position 0 still counts
    {"dir\\file", {"dir", "file", "file"}, {"", "dir\\file", "dir\\file"}}, // backslash separates
    {"dir/sub\\file.x", {"dir/sub", "file.x", "file"},       // the later of the two separators wins
     {"dir", "sub\\file.x", "sub\\file"}},
    {"file", {"", "file", "file"}, kSame},                    // no separator, no dot
    {"C:\\music\\song.wav", {"C:\\music", "song.wav", "song"}, // the drag-and-drop shape
     {"", "C:\\music\\song.wav", "C:\\music\\song"}},
    {"dir.d\\file", {"dir.d", "file", "file"},               // a dot in the directory never counts
     {"", "dir.d\\file", "dir"}},
    {"a/b\\c/d", {"a/b\\c", "d", "d"}, kSame},               // mixed separators, slash last
    {"\\file.wav", {"", "file.wav", "file"},                  // separator at 0: empty directory, not "\\"
     {"", "\\file.wav", "\\file"}},
    {"dir\\", {"dir", "", ""}, {"", "dir\\", "dir\\"}},       // trailing separator: empty name
    {"archive.tar.gz", {"", "archive.tar.gz", "archive.tar"}, kSame}, // one extension only
    {"name.", {"", "name.", "name"}, kSame},                  // an empty extension is still cut
    {"C:file.wav", {"", "C:file.wav", "C:file"}, kSame},      // the drive colon is no separator
    {"", {"", "", ""}, kSame},                                // the empty path
    {"/", {"", "", ""}, kSame},                               // a lone separator
    {"a\\b/", {"a\\b", "", ""}, kSame},                      // trailing slash after a backslash
    {"x\x95\\y.wav", {"x\x95", "y.wav", "y"},                // bytes, not characters: a lead byte does not hide 0x5C
     {"", "x\x95\\y.wav", "x\x95\\y"}},
    {"..\\up.wav", {"..", "up.wav", "up"}, {"", "..\\up.wav", "..\\up"}}, // never a way out of the folder on POSIX
};

// Catches: wrong separator choice, off-by-one ranges, an empty range measured as a text, and on
// POSIX a backslash taken for a separator (the output of "a\\b.wav" would land in folder "a").
TEST(PathHelpers, SplitEveryPathOfTheTable)
{
    for (const PathRow& row : kPathRows)
    {
        SCOPED_TRACE(std::string("path: ") + row.path);
        const Split& expected = vBackslashSeparates || row.posix.directory == nullptr ? row.windows : row.posix;
        const vCString path(row.path);
        EXPECT_EQ(Str(GetDirectory(path)), expected.directory);
        EXPECT_EQ(Str(GetFileName(path)), expected.fileName);
        EXPECT_EQ(Str(GetFileNameWithoutExtension(path)), expected.withoutExtension);
        EXPECT_EQ(Str(path), row.path); // the argument stays as it was
    }
}

// Catches: an empty result that is not the canonical empty block 00 00.
TEST(PathHelpers, EmptyResultsAreTheEmptyBlock)
{
    const vCString path("/name");
    const vCString directory = GetDirectory(path);
    EXPECT_EQ(directory.GetBlock()[0], 0);
    EXPECT_EQ(directory.GetBlock()[1], 0);
    const vCString name = GetFileName(vCString("dir/"));
    EXPECT_EQ(name.GetBlock()[0], 0);
    EXPECT_EQ(name.GetBlock()[1], 0);
}

// Catches: a shortened long-form name left in the long form (characters at the wrong byte).
TEST(PathHelpers, LongNameShrinksToTheShortForm)
{
    const std::string stem(254, 'n');
    const vCString path(("dir/" + stem + ".wav").c_str()); // a file name of 258 characters
    const vCString shortened = GetFileNameWithoutExtension(path);
    EXPECT_EQ(Str(shortened), stem);
    EXPECT_EQ(shortened.GetBlock()[0], 254);
    EXPECT_EQ(Str(GetFileName(path)), stem + ".wav");
}

struct SeparatorRow
{
    const char* path;
    bool expected; // on POSIX a row with a backslash and no '/' has no separator
};

const SeparatorRow kSeparatorRows[] = {
    {"song.wav", false},       // typed in a shell: no folder at all
    {"C:song.wav", false},     // drive-relative, still no separator
    {"", false},               // empty
    {"\\song.wav", true},      // the root, although the directory part is empty
    {"/song.wav", true},       // the POSIX root
    {"dir/song.wav", true},    // an ordinary folder
    {"dir\\song.wav", true},   // the other separator
};

// Catches: "no directory part" confused with "empty directory part" (the root).
TEST(PathHelpers, HasSeparatorTellsRootFromNoFolder)
{
    for (const SeparatorRow& row : kSeparatorRows)
    {
        SCOPED_TRACE(row.path);
        const bool onlyBackslashes = std::string(row.path).find('/') == std::string::npos;
        EXPECT_EQ(HasSeparator(vCString(row.path)), row.expected && (vBackslashSeparates || !onlyBackslashes));
    }
}

} // namespace
