#include "failing_allocation.h"
#include "test_support.h"
#include "ve_error.h"
#include "ve_filestream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// The string heap, the error records and the file layer's blocks allocate through it.
VTEST_REPLACE_OPERATOR_NEW()

#if !defined(_WIN32)
#include <cerrno>
#include <dlfcn.h>

// fdopen failing with ENOMEM on demand, as when the C library cannot allocate a FILE: the
// library's own calls reach this definition, which passes the others on to the C library.
namespace {
bool g_fdopenFails = false;
} // namespace

extern "C" FILE* fdopen(int fd, const char* mode) noexcept
{
    if (g_fdopenFails)
    {
        errno = ENOMEM;
        return nullptr;
    }
    using Real = FILE* (*)(int, const char*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fdopen"));
    return real(fd, mode);
}
#define VTEST_FDOPEN_CAN_FAIL 1
#endif

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char* kSourceFile = ".\\Vellum\\ve_filestream";
constexpr uint64_t k4GiB = uint64_t(1) << 32;

// Sees the window from inside: every load (with the window's place at that moment) and the
// current window. A load may be cut short to play a file that shrank behind the stream.
class WatchedStream : public vCFileStream
{
public:
    struct Load
    {
        uint32_t windowStart;
        uint32_t position;
        uint32_t offset;
        uint32_t count;
        bool operator==(const Load& o) const
        {
            return windowStart == o.windowStart && position == o.position && offset == o.offset && count == o.count;
        }
    };
    std::vector<Load> loads;
    uint32_t deliverAtMost = UINT32_MAX;
    // A stream that keeps loading where it should have refused ends the test at once rather than
    // after the run's time limit.
    size_t loadLimit = SIZE_MAX;

    uint32_t ReadFromFile(void* destination, uint32_t fileOffset, uint32_t n) override
    {
        if (loads.size() >= loadLimit)
            throw std::runtime_error("more loads than the test allows");
        loads.push_back({m_windowStart, m_position, fileOffset, n});
        const uint32_t got = std::min(vCFileStream::ReadFromFile(destination, fileOffset, n), deliverAtMost);
        // Bytes the file did not deliver must never be served; make them recognisable.
        std::memset(static_cast<unsigned char*>(destination) + got, 0xEE, n - got);
        return got;
    }
    uint32_t WindowStart() const { return m_windowStart; }
    uint32_t WindowPosition() const { return m_position; }
    uint32_t WindowSize() const { return m_window.GetSize(); }
};

std::ostream& operator<<(std::ostream& os, const WatchedStream::Load& l)
{
    return os << "{start " << l.windowStart << " pos " << l.position << ": " << l.count << " at " << l.offset << "}";
}

std::string Fixture(const vtest::TempDir& dir, uint32_t size, const char* name = "fixture.bin")
{
    const std::string path = dir.File(name);
    vtest::WriteFile(path, vtest::Pattern(size));
    return path;
}

Bytes Slice(const Bytes& bytes, uint32_t from, uint32_t count)
{
    return Bytes(bytes.begin() + from, bytes.begin() + from + count);
}

uint64_t DiskSize(const std::string& path) { return std::filesystem::file_size(path); }

// Reads everything from the position to the end in pieces of `piece` bytes.
Bytes ReadRest(vCFileStream& s, uint32_t piece)
{
    Bytes all;
    while (s.Tell() < s.GetSize())
    {
        const uint32_t n = std::min(piece, s.GetSize() - s.Tell());
        Bytes buffer(n);
        if (!s.Read(buffer.data(), n))
        {
            ADD_FAILURE() << "Read of " << n << " at " << s.Tell() << " failed";
            break;
        }
        all.insert(all.end(), buffer.begin(), buffer.end());
    }
    return all;
}

// The descriptors this process holds open; 0 where the system does not list them.
size_t OpenDescriptors()
{
#ifdef _WIN32
    // A Windows process has no such list. (Under Wine the path reaches the Linux one of Wine's
    // own process, whose descriptors come and go with Wine's own work.)
    return 0;
#endif
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
        ++count;
    return error ? 0 : count;
}

// Exactly one record since the probe was set, with these values.
void ExpectRecord(const vtest::ErrorProbe& probe, int32_t code, int32_t line, const std::string& message)
{
    ASSERT_EQ(probe.Count(), 1);
    const vCError* r = probe.Newest();
    EXPECT_EQ(r->code, code);
    EXPECT_EQ(r->line, line);
    EXPECT_STREQ(r->message, message.c_str());
    EXPECT_STREQ(r->sourceFile, kSourceFile);
}

const char* const kNotForReading = "File is not open for reading operations.";
const char* const kReadPastEnd = "File size exceeded when reading binary data.";
const char* const kNotForWriting = "File is not open for writing operations.";
const char* const kShortWrite = "Could not write all buffered data to the file; the file is incomplete.";
const char* const kFlushFailed = "Could not flush buffered data to the file; the file is incomplete.";

// At least `atLeast` records since the probe, each a write failure with its own sentence.
void ExpectWriteFailureRecords(const vtest::ErrorProbe& probe, int atLeast)
{
    EXPECT_GE(probe.Count(), atLeast);
    const vCError* r = GetErrorChainHead();
    for (int i = 0; i < probe.Count(); ++i, r = r->next)
    {
        EXPECT_EQ(r->code, vEErrorCode_WriteFailed);
        EXPECT_STREQ(r->sourceFile, kSourceFile);
        const std::string message = r->message;
        switch (r->line)
        {
        case 201: EXPECT_EQ(message, kShortWrite); break;
        case 206: EXPECT_EQ(message, kFlushFailed); break;
        case 270: EXPECT_EQ(message, "Could not close the file; written data may be lost."); break;
        default: ADD_FAILURE() << "not a write-back line: " << r->line << " " << message;
        }
    }
}

// The records pushed since the probe was set, newest first.
std::vector<const vCError*> RecordsSince(const vtest::ErrorProbe& probe)
{
    std::vector<const vCError*> records;
    const vCError* r = GetErrorChainHead();
    for (int i = 0; i < probe.Count(); ++i, r = r->next)
        records.push_back(r);
    return records;
}

TEST(FileStream, NewStreamIsNotOpen)
{
    // Catches a new stream that is half open: nonzero sizes, a path, or reads of 0 bytes refused.
    vCFileStream s;
    EXPECT_EQ(s.Tell(), 0u);
    EXPECT_EQ(s.GetSize(), 0u);
    EXPECT_EQ(s.GetFilePath().GetLength(), 0u);
    EXPECT_EQ(s.GetOpenFailure(), 0);
    vtest::ErrorProbe probe;
    unsigned char byte = 0;
    vCString text("keep");
    EXPECT_TRUE(s.Read(&byte, 0));
    EXPECT_TRUE(s.ReadString(text, 0));
    EXPECT_EQ(text.GetLength(), 0u);
    EXPECT_TRUE(s.Close());
    EXPECT_EQ(probe.Count(), 0);
}

TEST(FileStream, EveryRefusalHasItsRecordAndLeavesThePosition)
{
    // Catches a wrong code, message or line in a record, a missing mode test, or a failing
    // operation that moves the position.
    vtest::TempDir dir;
    const std::string path = Fixture(dir, 100);
    unsigned char buffer[200] = {};
    vCString s;
    struct Row
    {
        const char* why;
        uint32_t mode; // 0: the stream is not opened
        std::function<bool(vCFileStream&)> act;
        int32_t code;
        int32_t line;
        const char* message;
        uint32_t tellAfter;
    } const rows[] = {
        {"not open: Read", 0, [&](vCFileStream& f) { return f.Read(buffer, 1); }, 3, 43, kNotForReading, 0},
        {"write-only: Read", vEOpenMode_Write, [&](vCFileStream& f) { return f.Read(buffer, 1); }, 3, 43,
         kNotForReading, 0},
        {"write-only: Read back written bytes still in the window", vEOpenMode_Write,
         [&](vCFileStream& f) { return f.Write(buffer, 10) && f.Seek(0, vESeekMode_Begin) && f.Read(buffer, 5); }, 3,
         43, kNotForReading, 0},
        {"write-only: ReadString of a length", vEOpenMode_Write, [&](vCFileStream& f) { return f.ReadString(s, 5); },
         3, 43, kNotForReading, 0},
        {"Read one more than the file holds", vEOpenMode_Read, [&](vCFileStream& f) { return f.Read(buffer, 101); },
         5, 48, kReadPastEnd, 0},
        {"Read at the end", vEOpenMode_Read,
         [&](vCFileStream& f) { return f.Read(buffer, 100) && f.Read(buffer, 1); }, 5, 48, kReadPastEnd, 100},
        // Position + length would wrap to 2 in 32 bits: refused at once, not copied for ever.
        {"Read of 0xFFFFFFF8 at 10", vEOpenMode_Read,
         [&](vCFileStream& f) { return f.Read(buffer, 10) && f.Read(buffer, 0xFFFFFFF8u); }, 5, 48, kReadPastEnd, 10},
        {"read-write: Read of 0xFFFFFFF8 at 10", vEOpenMode_ReadWrite,
         [&](vCFileStream& f) { return f.Read(buffer, 10) && f.Read(buffer, 0xFFFFFFF8u); }, 5, 48, kReadPastEnd, 10},
        {"ReadString of a length past the end", vEOpenMode_ReadWrite,
         [&](vCFileStream& f) { return f.ReadString(s, 101); }, 5, 48, kReadPastEnd, 0},
        {"not open: ReadString", 0, [&](vCFileStream& f) { return f.ReadString(s); }, 3, 77, kNotForReading, 0},
        {"write-only: ReadString", vEOpenMode_Write, [&](vCFileStream& f) { return f.ReadString(s); }, 3, 77,
         kNotForReading, 0},
        {"ReadString at the end", vEOpenMode_Read,
         [&](vCFileStream& f) { return f.Seek(0, vESeekMode_End) && f.ReadString(s); }, 5, 82, kReadPastEnd, 100},
        {"not open: Seek", 0, [&](vCFileStream& f) { return f.Seek(0, vESeekMode_Begin); }, 3, 109,
         "File is not open.", 0},
        {"not open: Skip", 0, [&](vCFileStream& f) { return f.Skip(0); }, 3, 109, "File is not open.", 0},
        {"Seek one past the end", vEOpenMode_Read, [&](vCFileStream& f) { return f.Seek(101, vESeekMode_Begin); }, 5,
         128, "File size exceeded when seeking.", 0},
        {"Seek back from 0 wraps around", vEOpenMode_Read,
         [&](vCFileStream& f) { return f.Seek(-1, vESeekMode_Current); }, 5, 128, "File size exceeded when seeking.",
         0},
        {"Seek before the end counts backwards", vEOpenMode_Read,
         [&](vCFileStream& f) { return f.Seek(-1, vESeekMode_End); }, 5, 128, "File size exceeded when seeking.", 0},
        {"Skip past the end", vEOpenMode_Read, [&](vCFileStream& f) { return f.Skip(101); }, 5, 128,
         "File size exceeded when seeking.", 0},
        {"not open: Write of nothing", 0, [&](vCFileStream& f) { return f.Write(buffer, 0); }, 3, 160,
         kNotForWriting, 0},
        {"read-only: Write", vEOpenMode_Read, [&](vCFileStream& f) { return f.Write(buffer, 1); }, 3, 160,
         kNotForWriting, 0},
        {"read-only: WriteString", vEOpenMode_Read, [&](vCFileStream& f) { return f.WriteString("abc"); }, 3, 160,
         kNotForWriting, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.why);
        vtest::WriteFile(path, vtest::Pattern(100));
        WatchedStream f;
        f.loadLimit = 100;
        if (row.mode != 0)
        {
            ASSERT_TRUE(f.Open(path.c_str(), row.mode));
        }
        vtest::ErrorProbe probe;
        EXPECT_FALSE(row.act(f));
        ExpectRecord(probe, row.code, row.line, row.message);
        EXPECT_EQ(f.Tell(), row.tellAfter);
    }
}

TEST(FileStream, RefusedReadStringOfALengthLeavesTheString)
{
    // Catches a string sized before the length is checked: it would claim characters its block
    // does not hold (a later copy overruns the heap), or allocate gigabytes for a read that fails.
    vtest::TempDir dir;
    const std::string path = Fixture(dir, 5);
    struct Row
    {
        uint32_t mode;
        uint32_t size;
        uint32_t at; // bytes read first
        uint32_t length;
        int32_t code;
        int32_t line;
    } const rows[] = {
        {vEOpenMode_Read, 5, 0, 6, 5, 48},
        {vEOpenMode_Read, 5, 0, 0xF0000000u, 5, 48},
        {vEOpenMode_Read, 5, 0, 0xFFFFFFFFu, 5, 48},
        {vEOpenMode_ReadWrite, 5, 0, 0xFFFFFFFAu, 5, 48},
        {vEOpenMode_Write, 5, 0, 0xFFFFFFFFu, 3, 43},
        // Position + length would wrap in 32 bits, to 2 and to 0.
        {vEOpenMode_Read, 20, 10, 0xFFFFFFF8u, 5, 48},
        {vEOpenMode_ReadWrite, 20, 10, 0xFFFFFFF8u, 5, 48},
        {vEOpenMode_Read, 20, 10, 0xFFFFFFF6u, 5, 48},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << row.mode << " " << row.at << " " << row.length);
        vtest::WriteFile(path, vtest::Pattern(row.size));
        WatchedStream f;
        f.loadLimit = 100;
        ASSERT_TRUE(f.Open(path.c_str(), row.mode));
        char first[10];
        ASSERT_TRUE(f.Read(first, row.at));
        vCString s("kept");
        const char* const block = s.GetText();
        vtest::ErrorProbe probe;
        EXPECT_FALSE(f.ReadString(s, row.length));
        ExpectRecord(probe, row.code, row.line, row.code == 5 ? kReadPastEnd : kNotForReading);
        EXPECT_EQ(s.GetText(), block);
        EXPECT_STREQ(s.GetText(), "kept");
        EXPECT_EQ(s.GetLength(), 4u);
        const vCString copy = Concat(s, s);
        EXPECT_STREQ(copy.GetText(), "keptkept");
        EXPECT_EQ(f.Tell(), row.at);
    }
}

TEST(FileStream, FailedReadCopiesNothing)
{
    // Catches a Read that serves part of a request it then refuses.
    vtest::TempDir dir;
    vCFileStream f;
    ASSERT_TRUE(f.Open(Fixture(dir, 100).c_str(), vEOpenMode_Read));
    Bytes buffer(101, 0x11);
    EXPECT_FALSE(f.Read(buffer.data(), 101));
    EXPECT_EQ(buffer, Bytes(101, 0x11));
}

TEST(FileStream, OpenModesCreateKeepOrEmptyTheFile)
{
    // Catches the wrong fopen mode: a write open that keeps old bytes, a read-write open that
    // empties the file or cannot create it.
    vtest::TempDir dir;
    struct Row
    {
        const char* why;
        bool exists;
        uint32_t mode;
        uint32_t sizeAfterOpen;
    } const rows[] = {
        {"read keeps", true, vEOpenMode_Read, 100},
        {"write empties", true, vEOpenMode_Write, 0},
        {"write creates", false, vEOpenMode_Write, 0},
        {"read-write keeps", true, vEOpenMode_ReadWrite, 100},
        {"read-write creates", false, vEOpenMode_ReadWrite, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.why);
        const std::string path = dir.File("modes.bin");
        std::filesystem::remove(path);
        if (row.exists)
            Fixture(dir, 100, "modes.bin");
        vtest::ErrorProbe probe;
        vCFileStream f;
        ASSERT_TRUE(f.Open(path.c_str(), row.mode));
        EXPECT_EQ(f.GetOpenFailure(), 0);
        EXPECT_EQ(f.GetSize(), row.sizeAfterOpen);
        EXPECT_STREQ(f.GetFilePath().GetText(), path.c_str());
        EXPECT_EQ(DiskSize(path), row.sizeAfterOpen);
        EXPECT_TRUE(f.Close());
        EXPECT_EQ(f.GetFilePath().GetLength(), 0u);
        EXPECT_EQ(probe.Count(), 0);
    }
}

TEST(FileStream, OpenFailureNamesThePathAndTheDirection)
{
    // Catches a wrong open-failure message, code or line, or a failed Open that leaves the stream open.
    vtest::TempDir dir;
    const std::string missing = dir.File("no-such-folder/x.bin");
    struct Row
    {
        uint32_t mode;
        const char* suffix;
    } const rows[] = {
        {vEOpenMode_Read, "\" for reading."},
        {vEOpenMode_Write, "\" for writing."},
        {vEOpenMode_ReadWrite, "\" for writing."}, // both attempts failed
        {0, "\" for writing."},                    // no mode: refused without touching the file
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.mode);
        vCFileStream f;
        vtest::ErrorProbe probe;
        EXPECT_FALSE(f.Open(missing.c_str(), row.mode));
        ExpectRecord(probe, vEErrorCode_CannotOpen, 289, "Can't open the file \"" + missing + row.suffix);
        EXPECT_EQ(f.GetOpenFailure(), vEErrorCode_CannotOpen);
        EXPECT_EQ(f.GetFilePath().GetLength(), 0u);
        EXPECT_FALSE(f.Seek(0, vESeekMode_Begin));
    }

    // No mode at all must not empty an existing file.
    const std::string existing = Fixture(dir, 100);
    vCFileStream f;
    EXPECT_FALSE(f.Open(existing.c_str(), 0));
    EXPECT_EQ(DiskSize(existing), 100u);
    // The reason is that of the most recent Open only.
    ASSERT_TRUE(f.Open(existing.c_str(), vEOpenMode_Read));
    EXPECT_EQ(f.GetOpenFailure(), 0);

    // Attach with no mode is refused as Open refuses it: the earlier file and the handle closed,
    // nothing open (it once returned true and kept the handle in a stream that counted as not open).
    FILE* handle = std::fopen(existing.c_str(), "rb");
    ASSERT_NE(handle, nullptr);
    const size_t descriptors = OpenDescriptors();
    vtest::ErrorProbe probe;
    EXPECT_FALSE(f.Attach(handle, existing.c_str(), 0));
    ExpectRecord(probe, vEErrorCode_CannotOpen, 289, "Can't open the file \"" + existing + "\" for writing.");
    EXPECT_EQ(f.GetOpenFailure(), vEErrorCode_CannotOpen);
    EXPECT_EQ(f.GetFile(), nullptr);
    EXPECT_EQ(f.GetFilePath().GetLength(), 0u);
    EXPECT_FALSE(f.Seek(0, vESeekMode_Begin));
    if (descriptors != 0)
    {
        EXPECT_EQ(OpenDescriptors(), descriptors - 2);
    }
    EXPECT_EQ(DiskSize(existing), 100u);
}

TEST(FileStream, ReadsAnyPiecesInOrder)
{
    // Catches a window move that loses, repeats or shifts bytes, whatever the piece size.
    vtest::TempDir dir;
    const std::string path = Fixture(dir, 20000);
    const Bytes expected = vtest::Pattern(20000);
    for (uint32_t piece : {1u, 7u, 2730u, 2731u, 5461u, 8190u, 8191u, 8192u, 20000u})
    {
        SCOPED_TRACE(piece);
        vCFileStream f;
        ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Read));
        EXPECT_EQ(ReadRest(f, piece), expected);
    }
}

TEST(FileStream, ReadingThroughMovesTheWindowAsDocumented)
{
    // Catches a wrong back margin, a window that runs past the end, or shared bytes read again.
    vtest::TempDir dir;
    WatchedStream f;
    ASSERT_TRUE(f.Open(Fixture(dir, 20000).c_str(), vEOpenMode_Read));
    EXPECT_EQ(ReadRest(f, 100), vtest::Pattern(20000));
    const std::vector<WatchedStream::Load> expected = {
        {0, 0, 0, 8191},         // the first window, at open
        {5461, 2730, 8191, 5461}, // 2730 bytes kept in front of the position
        {10922, 2730, 13652, 5461},
        {11809, 7304, 19113, 887}, // the file's last 8191 bytes; only the missing 887 read
    };
    EXPECT_EQ(f.loads, expected);
}

TEST(FileStream, SmallFileIsReadFromDiskOnce)
{
    // Catches a stream that goes back to the file although the whole file is in its window.
    vtest::TempDir dir;
    for (uint32_t size : {100u, 8191u})
    {
        SCOPED_TRACE(size);
        WatchedStream f;
        ASSERT_TRUE(f.Open(Fixture(dir, size).c_str(), vEOpenMode_Read));
        EXPECT_EQ(ReadRest(f, 10), vtest::Pattern(size));
        ASSERT_TRUE(f.Seek(0, vESeekMode_Begin));
        EXPECT_EQ(ReadRest(f, 3000), vtest::Pattern(size));
        ASSERT_TRUE(f.Seek(4, vESeekMode_End));
        EXPECT_EQ(f.Tell(), size - 4);
        ASSERT_TRUE(f.Seek(0, vESeekMode_End));
        EXPECT_EQ(f.Tell(), size);
        EXPECT_EQ(f.loads, (std::vector<WatchedStream::Load>{{0, 0, 0, size}}));
    }
}

TEST(FileStream, WindowPlacesAtTheEdges)
{
    // Catches off-by-one errors at the window's end (8190-8192) and the back margin (2729-2731),
    // and bytes kept across a move at the wrong place.
    vtest::TempDir dir;
    const std::string path = Fixture(dir, 20000);
    const Bytes pattern = vtest::Pattern(20000);
    struct Row
    {
        uint32_t from;   // where a first Seek puts the window, 0 for the window of the open
        uint32_t target; // Seek here, then read one byte
        uint32_t startAfterSeek;
        uint32_t windowStart;                   // after the read
        std::vector<WatchedStream::Load> loads; // after the first Seek
    } const rows[] = {
        {0, 8190, 0, 0, {}},                              // inside the first window
        {0, 8191, 0, 5461, {{5461, 2730, 8191, 5461}}},   // just behind it: the Seek keeps it, the read moves it
        {0, 8192, 5462, 5462, {{5462, 2730, 8191, 5462}}}, // past it: the Seek moves it
        {10000, 2729, 0, 0, {{0, 2729, 0, 7270}}},         // within the back margin: window at 0
        {10000, 2730, 0, 0, {{0, 2730, 0, 7270}}},         // exactly the back margin
        {10000, 2731, 1, 1, {{1, 2730, 1, 7269}}},         // one past it
        {10000, 5461, 2731, 2731, {{2731, 2730, 2731, 4539}}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << row.from << " -> " << row.target);
        WatchedStream f;
        ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Read));
        ASSERT_TRUE(f.Seek(static_cast<int32_t>(row.from), vESeekMode_Begin));
        f.loads.clear();
        ASSERT_TRUE(f.Seek(static_cast<int32_t>(row.target), vESeekMode_Begin));
        EXPECT_EQ(f.WindowStart(), row.startAfterSeek);
        EXPECT_EQ(f.WindowPosition(), row.target - row.startAfterSeek);
        EXPECT_EQ(f.loads.size(), row.startAfterSeek == row.windowStart ? row.loads.size() : 0u);
        unsigned char byte = 0;
        ASSERT_TRUE(f.Read(&byte, 1));
        EXPECT_EQ(byte, pattern[row.target]);
        EXPECT_EQ(f.WindowStart(), row.windowStart);
        EXPECT_EQ(f.loads, row.loads);
        EXPECT_EQ(ReadRest(f, 1000), Slice(pattern, row.target + 1, 20000 - row.target - 1));
    }
}

TEST(FileStream, WritesReachTheFileWhenTheWindowIsFull)
{
    // Catches a write-back at 8192 instead of 8191 bytes, one too early, or bytes out of order.
    vtest::TempDir dir;
    const std::string path = dir.File("out.bin");
    struct Row
    {
        std::vector<uint32_t> writes;
        std::vector<uint64_t> diskAfter; // file size on disk after each Write
    } const rows[] = {
        {{8190}, {0}},
        {{8191}, {0}},            // fills the window exactly: still gathered
        {{8192}, {8191}},         // the byte that does not fit writes the window back
        {{20000}, {16382}},       // 8191 at 0 and 8191 at 8191 during the call
        {{8191, 1}, {0, 8191}},   // the full window waits for more bytes
        {{5000, 5000}, {0, 8191}},
        {{1, 2, 8188, 1}, {0, 0, 0, 8191}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.writes.size());
        uint32_t total = 0;
        for (uint32_t n : row.writes)
            total += n;
        const Bytes data = vtest::Pattern(total, 3);
        vCFileStream f;
        ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Write));
        uint32_t done = 0;
        for (size_t i = 0; i < row.writes.size(); ++i)
        {
            ASSERT_TRUE(f.Write(data.data() + done, row.writes[i]));
            done += row.writes[i];
            EXPECT_EQ(f.GetSize(), done); // raised at once, before any write-back
            const Bytes disk = vtest::ReadFile(path);
            EXPECT_EQ(disk.size(), row.diskAfter[i]) << "after write " << i;
            EXPECT_EQ(disk, Slice(data, 0, static_cast<uint32_t>(disk.size())));
        }
        EXPECT_TRUE(f.Close());
        EXPECT_EQ(vtest::ReadFile(path), data);
    }
}

TEST(FileStream, SeekWritesBackAndOverwritesStick)
{
    // Catches gathered bytes lost at a Seek, or an overwrite of written bytes that does not last.
    vtest::TempDir dir;
    const std::string path = Fixture(dir, 100);
    Bytes expected = vtest::Pattern(100);
    const Bytes tail = vtest::Pattern(50, 9);
    expected.insert(expected.end(), tail.begin(), tail.end());

    vCFileStream f;
    ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_ReadWrite));
    ASSERT_TRUE(f.Seek(0, vESeekMode_End));
    ASSERT_TRUE(f.Write(tail.data(), 50));
    EXPECT_EQ(f.GetSize(), 150u);
    EXPECT_EQ(DiskSize(path), 100u);
    ASSERT_TRUE(f.Seek(-30, vESeekMode_Current));
    EXPECT_EQ(vtest::ReadFile(path), expected);
    ASSERT_TRUE(f.Write("XYZ", 3));
    std::memcpy(&expected[120], "XYZ", 3);
    unsigned char back[5] = {};
    ASSERT_TRUE(f.Read(back, 5)); // reads the bytes just behind the overwrite
    EXPECT_EQ(Bytes(back, back + 5), Slice(expected, 123, 5));
    EXPECT_TRUE(f.Close());
    EXPECT_EQ(vtest::ReadFile(path), expected);
}

TEST(FileStream, ReadWriteAppendKeepsEndRoom)
{
    // Catches a read-write window placed like a reading one (no room to append) or loading
    // bytes behind the end of the file.
    vtest::TempDir dir;
    const Bytes data = vtest::Pattern(10000, 5);
    {
        const std::string path = dir.File("empty.bin");
        vtest::WriteFile(path, Bytes());
        WatchedStream f;
        ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_ReadWrite));
        ASSERT_TRUE(f.Write(data.data(), 10000));
        EXPECT_EQ(vtest::ReadFile(path), Slice(data, 0, 8191)); // written back at the move
        EXPECT_EQ(f.WindowStart(), 2730u);
        EXPECT_EQ(f.WindowPosition(), 5461u + 1809u);
        // The open asks for the empty file's no bytes, the move for the end room behind the kept
        // bytes, which lies past the end: the file delivers nothing there, and that is no failure.
        EXPECT_EQ(f.loads, (std::vector<WatchedStream::Load>{{0, 0, 0, 0}, {2730, 5461, 8191, 2730}}));
        EXPECT_TRUE(f.Close()); // the remaining 1809 bytes at 8191
        EXPECT_EQ(vtest::ReadFile(path), data);
    }
    {
        // Appending to a long file: 2730 bytes fit behind the end, the 2731st moves the window.
        const std::string path = Fixture(dir, 20000);
        WatchedStream f;
        ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_ReadWrite));
        f.loads.clear();
        ASSERT_TRUE(f.Seek(0, vESeekMode_End));
        EXPECT_EQ(f.WindowStart(), 14539u);
        EXPECT_EQ(f.WindowPosition(), 5461u);
        // A whole window is asked for: 5461 bytes of the file and the end room behind them.
        EXPECT_EQ(f.loads, (std::vector<WatchedStream::Load>{{14539, 5461, 14539, 8191}}));
        ASSERT_TRUE(f.Write(data.data(), 2730));
        EXPECT_EQ(DiskSize(path), 20000u);
        ASSERT_TRUE(f.Write(data.data() + 2730, 1));
        EXPECT_EQ(DiskSize(path), 22730u);
        EXPECT_EQ(f.WindowStart(), 17269u);
        // The shared bytes reach the end; the request for the end room lies wholly past it.
        ASSERT_EQ(f.loads.size(), 2u);
        EXPECT_EQ(f.loads[1], (WatchedStream::Load{17269, 5461, 22730, 2730}));
        EXPECT_TRUE(f.Close());
        Bytes expected = vtest::Pattern(20000);
        expected.insert(expected.end(), data.begin(), data.begin() + 2731);
        EXPECT_EQ(vtest::ReadFile(path), expected);
    }
}

TEST(FileStream, NulTerminatedStrings)
{
    // Catches a NUL that is not consumed, a string cut at the end of the file, or a missing
    // failure at the end.
    vtest::TempDir dir;
    struct Row
    {
        std::string content;
        std::vector<std::string> strings;
        std::vector<uint32_t> tells;
    } const rows[] = {
        {std::string("ab\0cd\0", 6), {"ab", "cd"}, {3, 6}},
        {std::string("ab\0cd", 5), {"ab", "cd"}, {3, 5}}, // the last string ends with the file
        {std::string("\0\0", 2), {"", ""}, {1, 2}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.content.size());
        const std::string path = dir.File("strings.bin");
        vtest::WriteFile(path, row.content);
        vCFileStream f;
        ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Read));
        for (size_t i = 0; i < row.strings.size(); ++i)
        {
            vCString s;
            ASSERT_TRUE(f.ReadString(s));
            EXPECT_EQ(std::string(s.GetText(), s.GetLength()), row.strings[i]);
            EXPECT_EQ(f.Tell(), row.tells[i]);
        }
        vtest::ErrorProbe probe;
        vCString s;
        EXPECT_FALSE(f.ReadString(s));
        ExpectRecord(probe, 5, 82, kReadPastEnd);
    }
}

TEST(FileStream, NulTerminatedStringsAcrossWindowMoves)
{
    // Catches a string cut at the window's end, a lost or doubled byte at the join, or a NUL
    // just behind the window left unconsumed.
    vtest::TempDir dir;
    struct Row
    {
        uint32_t start;
        uint32_t length; // characters before the NUL
    } const rows[] = {
        {8181, 100},   // starts 10 bytes before the window's end
        {8181, 10},    // the NUL is the first byte of the next window
        {8180, 10},    // the NUL is the window's last byte
        {0, 20000},    // no NUL at all: across three moves, ending with the file
        {100, 19000},  // across several moves, then a NUL
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << row.start << "+" << row.length);
        Bytes bytes = vtest::Pattern(20000);
        for (unsigned char& b : bytes)
            b = b == 0 ? 1 : b;
        const bool terminated = row.start + row.length < 20000;
        if (terminated)
            bytes[row.start + row.length] = 0;
        const std::string path = dir.File("long-string.bin");
        vtest::WriteFile(path, bytes);
        vCFileStream f;
        ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Read));
        ASSERT_TRUE(f.Seek(static_cast<int32_t>(row.start), vESeekMode_Begin));
        vCString s;
        ASSERT_TRUE(f.ReadString(s));
        ASSERT_EQ(s.GetLength(), row.length);
        EXPECT_EQ(Bytes(s.GetText(), s.GetText() + row.length), Slice(bytes, row.start, row.length));
        EXPECT_EQ(f.Tell(), row.start + row.length + (terminated ? 1 : 0));
    }
}

TEST(FileStream, StringsOfALengthKeepTheirBytes)
{
    // Catches a counted string that stops at a NUL or reads from the wrong place.
    vtest::TempDir dir;
    const std::string path = dir.File("counted.bin");
    vtest::WriteFile(path, std::string("xya\0b\0cz", 8));
    vCFileStream f;
    ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Read));
    ASSERT_TRUE(f.Skip(2));
    vCString s;
    ASSERT_TRUE(f.ReadString(s, 5));
    EXPECT_EQ(std::string(s.GetText(), s.GetLength()), std::string("a\0b\0c", 5));
    EXPECT_EQ(f.Tell(), 7u);
}

TEST(FileStream, WriteStringWritesOnlyTheCharacters)
{
    // Catches a length header or the terminating NUL written along with the characters.
    vtest::TempDir dir;
    const std::string path = dir.File("abc.bin");
    vCFileStream f;
    ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Write));
    ASSERT_TRUE(f.WriteString("abc"));
    ASSERT_TRUE(f.Close());
    EXPECT_EQ(vtest::ReadFile(path), (Bytes{'a', 'b', 'c'}));
}

TEST(FileStream, CloseTwiceAndDestructorWriteBack)
{
    // Catches gathered bytes lost when a stream is destroyed open, or a second Close that acts.
    vtest::TempDir dir;
    const std::string path = dir.File("close.bin");
    const Bytes data = vtest::Pattern(10);
    {
        vCFileStream f;
        ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Write));
        ASSERT_TRUE(f.Write(data.data(), 10));
        EXPECT_EQ(DiskSize(path), 0u);
    }
    EXPECT_EQ(vtest::ReadFile(path), data);

    vCFileStream f;
    ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_ReadWrite));
    vtest::ErrorProbe probe;
    EXPECT_TRUE(f.Close());
    EXPECT_TRUE(f.Close());
    EXPECT_EQ(probe.Count(), 0);
    EXPECT_FALSE(f.Seek(0, vESeekMode_Begin)); // really closed
    // The closed stream opens again.
    ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Read));
    EXPECT_EQ(ReadRest(f, 4), data);
}

TEST(FileStream, SwapFlagChangesNoByte)
{
    // Catches a stream that reverses bytes itself instead of leaving it to the integer helpers.
    vtest::TempDir dir;
    const std::string path = dir.File("swap.bin");
    const Bytes data = vtest::Pattern(64);
    vCFileStream out;
    out.SetSwapEndianness(true);
    ASSERT_TRUE(out.Open(path.c_str(), vEOpenMode_Write));
    ASSERT_TRUE(out.Write(data.data(), 64));
    ASSERT_TRUE(out.Close());
    EXPECT_EQ(vtest::ReadFile(path), data);
    vCFileStream in;
    in.SetSwapEndianness(true);
    ASSERT_TRUE(in.Open(path.c_str(), vEOpenMode_Read));
    EXPECT_EQ(ReadRest(in, 5), data);
}

TEST(FileStream, OpeningAnOpenStreamWritesTheEarlierFileBack)
{
    // Catches gathered bytes lost, or the earlier file left open, when a stream is reopened.
    vtest::TempDir dir;
    const std::string first = dir.File("first.bin");
    const std::string second = Fixture(dir, 30, "second.bin");
    const Bytes data = vtest::Pattern(10, 1);

    vCFileStream f;
    ASSERT_TRUE(f.Open(first.c_str(), vEOpenMode_Write));
    ASSERT_TRUE(f.Write(data.data(), 10));
    ASSERT_TRUE(f.Open(second.c_str(), vEOpenMode_Read));
    EXPECT_EQ(vtest::ReadFile(first), data);
    EXPECT_EQ(f.GetSize(), 30u);

    ASSERT_TRUE(f.Open(first.c_str(), vEOpenMode_ReadWrite));
    ASSERT_TRUE(f.Seek(0, vESeekMode_End));
    ASSERT_TRUE(f.Write(data.data(), 10));
    FILE* handle = std::fopen(second.c_str(), "rb");
    ASSERT_NE(handle, nullptr);
    f.Attach(handle, f.GetFilePath(), vEOpenMode_Read); // the stream's own path survives
    EXPECT_EQ(DiskSize(first), 20u);
    EXPECT_STREQ(f.GetFilePath().GetText(), first.c_str());
    EXPECT_EQ(ReadRest(f, 7), vtest::Pattern(30));

    // Reopening by the stream's own path.
    ASSERT_TRUE(f.Open(f.GetFilePath(), vEOpenMode_Read));
    EXPECT_STREQ(f.GetFilePath().GetText(), first.c_str());
    EXPECT_EQ(f.GetSize(), 20u);
}

// A file that takes every open for writing and refuses every byte: a full device of our own.
class FullDevice
{
public:
    FullDevice() : m_path(vtest::MakeDeviceNode(m_dir, "full", vtest::kFullDevice, m_why)) {}
    const char* Path() const { return m_path.c_str(); }
    bool Made() const { return !m_path.empty(); }
    const std::string& Why() const { return m_why; }

private:
    vtest::TempDir m_dir;
    std::string m_why;
    std::string m_path;
};

TEST(FileStream, WriteFailuresReachTheCaller)
{
    // Catches a write-back failure reported as success: a full disk must make Write, Seek or
    // Close return false and leave a record.
    const FullDevice full;
    if (!full.Made())
        VTEST_SKIP_UNLESS_CI(full.Why());
    const char* const kFullDevice = full.Path();

    const Bytes data = vtest::Pattern(20000);
    struct Row
    {
        const char* why;
        bool bufferedFile; // attached from a plain fopen, with the C library's own buffer
        std::function<bool(vCFileStream&)> act;
        bool actSucceeds; // bytes merely gathered do not fail yet
    } const rows[] = {
        {"few bytes, written back by Close", false, [&](vCFileStream& f) { return f.Write(data.data(), 3); },
         true},
        {"a Write that writes back", false, [&](vCFileStream& f) { return f.Write(data.data(), 20000); }, false},
        {"a Seek that writes back", false,
         [&](vCFileStream& f) { return f.Write(data.data(), 3) && f.Seek(0, vESeekMode_Begin); }, false},
        {"few bytes, to a buffered file", true, [&](vCFileStream& f) { return f.Write(data.data(), 3); }, true},
    };
    // Which step of a write-back fails, the write or the flush, depends on the C library's
    // buffering; across the rows both must have been seen.
    std::set<int32_t> lines;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.why);
        vCFileStream f;
        if (row.bufferedFile)
        {
            FILE* file = std::fopen(kFullDevice, "wb");
            ASSERT_NE(file, nullptr);
            f.Attach(file, kFullDevice, vEOpenMode_Write);
        }
        else
            ASSERT_TRUE(f.Open(kFullDevice, vEOpenMode_Write));
        vtest::ErrorProbe probe;
        EXPECT_EQ(row.act(f), row.actSucceeds);
        if (!row.actSucceeds)
            ExpectWriteFailureRecords(probe, 1);
        EXPECT_FALSE(f.Close());
        ExpectWriteFailureRecords(probe, 1);
        for (const vCError* r : RecordsSince(probe))
            lines.insert(r->line);
    }
    EXPECT_EQ(lines.count(201), 1u);
    EXPECT_EQ(lines.count(206), 1u);
}

TEST(FileStream, OpeningOverALostWriteBackFails)
{
    // Catches an Open or Attach that reports success although the bytes gathered for the earlier
    // file never reached it: the loss would show only on the error chain. Also one that then
    // keeps a descriptor open: the new file that Open opened before giving up the earlier one
    // (for reading, and read-write on a file that exists), or the handle Attach was given. Where
    // the system lists a process's descriptors, as many must be open as before the stream opened
    // anything.
    const FullDevice full;
    if (!full.Made())
        VTEST_SKIP_UNLESS_CI(full.Why());
    const char* const kFullDevice = full.Path();

    vtest::TempDir dir;
    const std::string other = Fixture(dir, 30, "other.bin");
    const Bytes data = vtest::Pattern(3);
    struct Row
    {
        const char* why;
        std::function<bool(vCFileStream&)> reopen;
    } const rows[] = {
        {"Open for reading", [&](vCFileStream& f) { return f.Open(other.c_str(), vEOpenMode_Read); }},
        {"Open for reading and writing", [&](vCFileStream& f) { return f.Open(other.c_str(), vEOpenMode_ReadWrite); }},
        {"Open for writing, which must not empty the new file",
         [&](vCFileStream& f) { return f.Open(other.c_str(), vEOpenMode_Write); }},
        {"Attach",
         [&](vCFileStream& f) {
             FILE* handle = std::fopen(other.c_str(), "rb");
             return handle != nullptr && f.Attach(handle, other.c_str(), vEOpenMode_Read);
         }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.why);
        vtest::WriteFile(other, vtest::Pattern(30));
        vCFileStream f;
        const size_t descriptors = OpenDescriptors();
        ASSERT_TRUE(f.Open(kFullDevice, vEOpenMode_Write));
        ASSERT_TRUE(f.Write(data.data(), 3)); // gathered only
        vtest::ErrorProbe probe;
        EXPECT_FALSE(row.reopen(f));
        EXPECT_EQ(OpenDescriptors(), descriptors);
        ExpectWriteFailureRecords(probe, 1);
        EXPECT_EQ(f.GetOpenFailure(), vEErrorCode_WriteFailed);
        EXPECT_EQ(f.GetFilePath().GetLength(), 0u); // the earlier file is closed, nothing is open
        EXPECT_FALSE(f.Seek(0, vESeekMode_Begin));
        EXPECT_EQ(vtest::ReadFile(other), vtest::Pattern(30));
        // The loss is told once; the next Open starts clean.
        ASSERT_TRUE(row.reopen(f));
        EXPECT_EQ(f.GetOpenFailure(), 0);
        EXPECT_STREQ(f.GetFilePath().GetText(), other.c_str());
    }
}

TEST(FileStream, FailedWriteBackMakesCloseFail)
{
    // Catches a Close that reports success because its own last step worked, although an earlier
    // write-back of the same file failed.
    vtest::TempDir dir;
    const std::string path = Fixture(dir, 10);
    FILE* readOnly = std::fopen(path.c_str(), "rb");
    ASSERT_NE(readOnly, nullptr);
    vCFileStream f;
    f.Attach(readOnly, path.c_str(), vEOpenMode_Write);
    const Bytes data = vtest::Pattern(3, 7);
    ASSERT_TRUE(f.Write(data.data(), 3));
    vtest::ErrorProbe probe;
    EXPECT_FALSE(f.Seek(0, vESeekMode_Begin));
    ExpectRecord(probe, vEErrorCode_WriteFailed, 201, kShortWrite);
    probe.Reset();
    // Nothing is left to write back, and with glibc even the fclose succeeds: the earlier
    // failure alone must make Close fail.
    EXPECT_FALSE(f.Close());
    ExpectWriteFailureRecords(probe, 0);
    EXPECT_EQ(vtest::ReadFile(path), vtest::Pattern(10));

    // The next file starts with a clean record.
    ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_ReadWrite));
    ASSERT_TRUE(f.Write(data.data(), 3));
    EXPECT_TRUE(f.Close());
}

TEST(FileStream, FileOpenedForAppendingAndAttachedIsAppendedTo)
{
    // Catches write-backs sent past the C library to the offsets the stream counts from 0: a file
    // opened for appending elsewhere and given to Attach would be overwritten from its start
    // ("abcLOWORLD"). Each write-back goes where the C library puts it: behind the end.
    vtest::TempDir dir;
    const std::string path = dir.File("log.bin");
    const Bytes data = vtest::Pattern(20000, 3);
    struct Row
    {
        const char* fopenMode;
        uint32_t mode;
        bool writeBehind;
        uint32_t count;
    } const rows[] = {
        {"ab", vEOpenMode_Write, false, 3},
        {"ab", vEOpenMode_Write, true, 3},
        {"ab", vEOpenMode_Write, false, 20000}, // several write-backs, each appended in turn
        {"ab", vEOpenMode_Write, true, 20000},
        {"ab+", vEOpenMode_ReadWrite, false, 3},
        {"ab+", vEOpenMode_ReadWrite, false, 20000},
        {"ab+", vEOpenMode_Write, false, 3},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << row.fopenMode << " mode " << row.mode << " behind " << row.writeBehind
                                        << " " << row.count);
        vtest::WriteFile(path, std::string("HELLOWORLD"));
        FILE* file = std::fopen(path.c_str(), row.fopenMode);
        ASSERT_NE(file, nullptr);
        vCFileStream f;
        f.SetWriteBehind(row.writeBehind);
        ASSERT_TRUE(f.Attach(file, path.c_str(), row.mode));
        ASSERT_TRUE(f.Write(data.data(), row.count));
        EXPECT_TRUE(f.Close());
        Bytes expected = {'H', 'E', 'L', 'L', 'O', 'W', 'O', 'R', 'L', 'D'};
        expected.insert(expected.end(), data.begin(), data.begin() + row.count);
        EXPECT_EQ(vtest::ReadFile(path), expected);
    }
}

// A sparse file: the size costs no disk.
void MakeSparse(const std::string& path, uint64_t size)
{
    vtest::WriteFile(path, Bytes());
    std::filesystem::resize_file(path, size);
}

TEST(FileStream, FilesOf4GiBAreRefusedNotWrapped)
{
    // Catches a length taken modulo 2^32, which would make a 4 GiB + 5 file look 5 bytes long.
    vtest::TempDir dir;
    const std::string path = dir.File("huge.bin");
    struct Row
    {
        uint64_t size;
        bool opens;
    } const rows[] = {
        {k4GiB - 1, true},  // the largest addressable file
        {k4GiB, false},     // would wrap to 0
        {k4GiB + 5, false}, // would wrap to 5
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.size);
        MakeSparse(path, row.size);
        for (uint32_t mode : {vEOpenMode_Read, vEOpenMode_ReadWrite})
        {
            SCOPED_TRACE(mode);
            vCFileStream f;
            vtest::ErrorProbe probe;
            EXPECT_EQ(f.Open(path.c_str(), mode), row.opens);
            if (row.opens)
            {
                EXPECT_EQ(probe.Count(), 0);
                EXPECT_EQ(f.GetOpenFailure(), 0);
                EXPECT_EQ(f.GetSize(), 0xFFFFFFFFu);
                continue;
            }
            ExpectRecord(probe, vEErrorCode_FileTooLarge, 294,
                         "Can't open the file \"" + path + "\": it is 4 GiB or larger.");
            EXPECT_EQ(f.GetOpenFailure(), vEErrorCode_FileTooLarge);
            EXPECT_EQ(f.GetSize(), 0u);
            EXPECT_EQ(f.GetFilePath().GetLength(), 0u);
            EXPECT_FALSE(f.Seek(0, vESeekMode_Begin)); // not open
            EXPECT_EQ(DiskSize(path), row.size);       // left as it was
        }
    }
}

TEST(FileStream, WritesStopAtTheLargestSize)
{
    // Catches a position that wraps past 4 GiB - 1 and overwrites the start of the file.
    vtest::TempDir dir;
    const std::string path = dir.File("full-range.bin");
    MakeSparse(path, k4GiB - 1);
    vCFileStream f;
    ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_ReadWrite));
    ASSERT_TRUE(f.Seek(5, vESeekMode_End));
    const unsigned char marker[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    vtest::ErrorProbe probe;
    EXPECT_FALSE(f.Write(marker, 6));
    ExpectRecord(probe, vEErrorCode_FileTooLarge, 165, "File size limit of 4 GiB - 1 bytes exceeded when writing.");
    EXPECT_TRUE(f.Write(marker, 5));
    EXPECT_TRUE(f.Write(marker, 0));
    EXPECT_TRUE(f.Close());
    EXPECT_EQ(DiskSize(path), k4GiB - 1);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(k4GiB - 6));
    char tail[5] = {};
    in.read(tail, 5);
    EXPECT_EQ(std::string(tail, 5), "abcde");
    in.seekg(0);
    EXPECT_EQ(in.get(), 0); // the start untouched
}

TEST(FileStream, PositionsAbove2GiBWork)
{
    // Catches an offset passed through a signed 32-bit file function: a 3 GiB file must be read
    // and written at its end.
    vtest::TempDir dir;
    const std::string path = dir.File("three-gib.bin");
    const uint64_t size = 3 * (uint64_t(1) << 30) + 777;
    MakeSparse(path, size);
    const uint64_t markerAt = size - 100;
    {
        std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(static_cast<std::streamoff>(markerAt));
        io.write("MARK", 4);
    }

    vCFileStream f;
    ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_ReadWrite));
    EXPECT_EQ(f.GetSize(), static_cast<uint32_t>(size));
    ASSERT_TRUE(f.Seek(static_cast<int32_t>(static_cast<uint32_t>(markerAt)), vESeekMode_Begin));
    char mark[4] = {};
    ASSERT_TRUE(f.Read(mark, 4));
    EXPECT_EQ(std::string(mark, 4), "MARK");
    ASSERT_TRUE(f.Seek(10, vESeekMode_End));
    ASSERT_TRUE(f.Write("TAIL", 4));
    EXPECT_TRUE(f.Close());

    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(size - 10));
    char tail[4] = {};
    in.read(tail, 4);
    EXPECT_EQ(std::string(tail, 4), "TAIL");
    EXPECT_EQ(DiskSize(path), size);
}

TEST(FileStream, ShortLoadFailsTheRead)
{
    // Catches bytes the file no longer holds served as content with success.
    vtest::TempDir dir;
    const std::string path = Fixture(dir, 20000);
    const Bytes pattern = vtest::Pattern(20000);
    const char* const kShortLoad =
        "File ended before its known size when reading binary data; it may have been truncated.";
    struct Row
    {
        const char* why;
        std::function<bool(WatchedStream&)> act;
    } const rows[] = {
        {"Read across the window's end",
         [](WatchedStream& f) {
             Bytes b(10);
             return f.Read(b.data(), 10);
         }},
        {"ReadString across the window's end",
         [](WatchedStream& f) {
             vCString s;
             return f.ReadString(s);
         }},
        {"Seek outside the window", [](WatchedStream& f) { return f.Seek(15000, vESeekMode_Begin); }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.why);
        WatchedStream f;
        ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Read));
        ASSERT_TRUE(f.Seek(8191, vESeekMode_Begin)); // the window's end: the next byte needs a load
        f.deliverAtMost = 100;
        vtest::ErrorProbe probe;
        EXPECT_FALSE(row.act(f));
        ExpectRecord(probe, vEErrorCode_ReadFailed, 230, kShortLoad);
        // Once the file delivers again, reading goes on with the right bytes.
        f.deliverAtMost = UINT32_MAX;
        const uint32_t at = f.Tell();
        EXPECT_EQ(ReadRest(f, 999), Slice(pattern, at, 20000 - at));
    }
}

TEST(FileStream, WriteOnlyStreamWritesOnlyItsOwnBytesAfterAMove)
{
    // Catches leftovers of a write-only window's earlier place written back along with the new
    // bytes: its window is never loaded, so only the bytes written at the new place are real.
    vtest::TempDir dir;
    const std::string path = dir.File("write-only.bin");
    const Bytes data = vtest::Pattern(10000, 4);
    struct Row
    {
        const char* why;
        int32_t seekTo;
    } const rows[] = {
        {"back to the start, a new place", 0},
        {"back into the moved window, which the Seek keeps", 8191 + 50},
        {"just behind the gathered bytes", 10000 - 5},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.why);
        WatchedStream f;
        ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Write));
        ASSERT_TRUE(f.Write(data.data(), 10000)); // 8191 written back, the window moved to 8191
        ASSERT_EQ(f.WindowStart(), 8191u);
        ASSERT_TRUE(f.Seek(row.seekTo, vESeekMode_Begin));
        ASSERT_TRUE(f.Write("XYZ", 3));
        EXPECT_TRUE(f.Close());
        Bytes expected = data;
        std::memcpy(&expected[static_cast<size_t>(row.seekTo)], "XYZ", 3);
        EXPECT_EQ(vtest::ReadFile(path), expected);
        EXPECT_TRUE(f.loads.empty());
    }
}

TEST(FileStream, ShrunkFileIsNeverServedAsZerosAfterAWrite)
{
    // Catches the window left short after a failed load and then taken as known bytes: a write
    // into it and a read past it served never-loaded zeros with success.
    vtest::TempDir dir;
    const std::string path = Fixture(dir, 20000);
    const Bytes mine = vtest::Pattern(10, 6);
    vCFileStream f;
    ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_ReadWrite));
    std::filesystem::resize_file(path, 5000); // another program shortens the file
    vtest::ErrorProbe probe;
    EXPECT_FALSE(f.Seek(15000, vESeekMode_Begin));
    ASSERT_EQ(probe.Count(), 1);
    EXPECT_EQ(probe.Newest()->code, vEErrorCode_ReadFailed);
    ASSERT_TRUE(f.Write(mine.data(), 10));

    // The written bytes themselves are served.
    ASSERT_TRUE(f.Seek(-10, vESeekMode_Current));
    Bytes back(10);
    ASSERT_TRUE(f.Read(back.data(), 10));
    EXPECT_EQ(back, mine);

    // Beyond them the file has nothing: no success, no zeros.
    Bytes rest(4990, 0x11);
    probe.Reset();
    EXPECT_FALSE(f.Read(rest.data(), 4990));
    ASSERT_GE(probe.Count(), 1);
    EXPECT_EQ(probe.Newest()->code, vEErrorCode_ReadFailed);
    EXPECT_EQ(probe.Newest()->line, 230);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), 0), 0);
}

TEST(FileStream, FileTruncatedBehindTheStream)
{
    // Catches a stream that serves zeros or stale bytes after another program shortened the file.
    vtest::TempDir dir;
    const std::string path = Fixture(dir, 20000);
    vCFileStream f;
    ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Read));
    Bytes b(8000);
    ASSERT_TRUE(f.Read(b.data(), 8000));
    std::filesystem::resize_file(path, 5000);
    vtest::ErrorProbe probe;
    EXPECT_FALSE(f.Read(b.data(), 1000));
    ASSERT_GE(probe.Count(), 1);
    EXPECT_EQ(probe.Newest()->code, vEErrorCode_ReadFailed);
    EXPECT_FALSE(f.Read(b.data(), 1000)); // and again: nothing is served from an empty window
}

// One step of a recorded sequence.
struct Step
{
    enum Kind
    {
        kSeek,  // Seek to the value from the start
        kRead,  // Read the value's number of bytes
        kWrite, // Write the value's number of bytes
    } kind;
    uint32_t value;
};

TEST(FileStream, LoadsAskForTheWholeWindowPlaceEvenPastTheEnd)
{
    // Catches loads cut to the bytes before the end of the stream, loads of no bytes skipped, and
    // a wrong place or count at the window's edges: a derived stream sees every ReadFromFile call,
    // and each must be the one the window's move calls for.
    vtest::TempDir dir;
    using L = WatchedStream::Load;
    const uint32_t R = vEOpenMode_Read, RW = vEOpenMode_ReadWrite, W = vEOpenMode_Write;
    struct Row
    {
        const char* why;
        uint32_t mode;
        uint32_t fileSize;
        std::vector<Step> steps;
        std::vector<L> loads; // from the open on
    } const rows[] = {
        // A whole window is asked for at the end of a read-write file, end room included.
        {"read-write, Seek(19000)", RW, 20000, {{Step::kSeek, 19000}}, {{0, 0, 0, 8191}, {14539, 4461, 14539, 8191}}},
        {"read, Seek(19000)", R, 20000, {{Step::kSeek, 19000}}, {{0, 0, 0, 8191}, {11809, 7191, 11809, 8191}}},
        {"write, Seek(19000)", W, 20000, {{Step::kWrite, 20000}, {Step::kSeek, 19000}}, {}},
        // The end room behind the kept bytes lies wholly past the end of the stream.
        {"read-write empty file, Write(10000)", RW, 0, {{Step::kWrite, 10000}}, {{0, 0, 0, 0}, {2730, 5461, 8191, 2730}}},
        {"write empty file, Write(10000)", W, 0, {{Step::kWrite, 10000}}, {}},
        // An empty file is loaded too: no bytes at 0.
        {"read, empty file", R, 0, {}, {{0, 0, 0, 0}}},
        {"read-write, empty file", RW, 0, {}, {{0, 0, 0, 0}}},
        {"write, empty file", W, 0, {}, {}},
    };
    // The back margin's edges, reached from 10000, and the first window's end, from the open.
    const uint32_t modes[] = {R, RW, W};
    std::vector<Row> edges;
    for (uint32_t mode : modes)
    {
        const bool reads = mode != W;
        const Step::Kind touch = reads ? Step::kRead : Step::kWrite;
        const std::vector<L> first = reads ? std::vector<L>{{0, 0, 0, 8191}, {7270, 2730, 8191, 7270}} : std::vector<L>{};
        // A write-only stream empties the file: it writes the bytes to seek in first.
        const std::vector<Step> fill = reads ? std::vector<Step>{} : std::vector<Step>{{Step::kWrite, 20000}};
        auto steps = [&](std::vector<Step> more) {
            more.insert(more.begin(), fill.begin(), fill.end());
            return more;
        };
        auto after = [&](std::vector<L> loads, std::vector<L> more) {
            if (reads)
                loads.insert(loads.end(), more.begin(), more.end());
            return loads;
        };
        edges.push_back({"2729 from 10000", mode, 20000, steps({{Step::kSeek, 10000}, {Step::kSeek, 2729}, {touch, 1}}),
                         after(first, {{0, 2729, 0, 7270}})});
        edges.push_back({"2730 from 10000", mode, 20000, steps({{Step::kSeek, 10000}, {Step::kSeek, 2730}, {touch, 1}}),
                         after(first, {{0, 2730, 0, 7270}})});
        edges.push_back({"2731 from 10000", mode, 20000, steps({{Step::kSeek, 10000}, {Step::kSeek, 2731}, {touch, 1}}),
                         after(first, {{1, 2730, 1, 7269}})});
        edges.push_back({"5461 from 10000", mode, 20000, steps({{Step::kSeek, 10000}, {Step::kSeek, 5461}, {touch, 1}}),
                         after(first, {{2731, 2730, 2731, 4539}})});
        const std::vector<L> open = reads ? std::vector<L>{{0, 0, 0, 8191}} : std::vector<L>{};
        edges.push_back({"8190 from the open", mode, 20000, steps({{Step::kSeek, 8190}, {touch, 1}}), open});
        edges.push_back({"8191 from the open", mode, 20000, steps({{Step::kSeek, 8191}, {touch, 1}}),
                         after(open, {{5461, 2730, 8191, 5461}})});
        edges.push_back({"8192 from the open", mode, 20000, steps({{Step::kSeek, 8192}, {touch, 1}}),
                         after(open, {{5462, 2730, 8191, 5462}})});
    }
    // Files whose size is an edge: to the end, a byte written there where the stream writes, and
    // back to the start.
    for (uint32_t size : {2729u, 2730u, 2731u, 5461u, 8190u})
        for (uint32_t mode : {R, RW})
            edges.push_back({"a file of an edge's size", mode, size,
                             {{Step::kSeek, size}, {mode == RW ? Step::kWrite : Step::kRead, mode == RW ? 1u : 0u}, {Step::kSeek, 0}},
                             {{0, 0, 0, size}}});
    edges.push_back({"read, 8191 bytes", R, 8191, {{Step::kSeek, 8191}, {Step::kSeek, 0}}, {{0, 0, 0, 8191}}});
    edges.push_back({"read, 8192 bytes", R, 8192, {{Step::kSeek, 8192}, {Step::kSeek, 0}},
                     {{0, 0, 0, 8191}, {1, 8191, 8191, 1}, {0, 0, 0, 1}}});
    edges.push_back({"read-write, 8191 bytes", RW, 8191, {{Step::kSeek, 8191}, {Step::kWrite, 1}, {Step::kSeek, 0}},
                     {{0, 0, 0, 8191}, {2730, 5461, 8191, 2730}, {0, 0, 0, 2730}}});
    edges.push_back({"read-write, 8192 bytes", RW, 8192, {{Step::kSeek, 8192}, {Step::kWrite, 1}, {Step::kSeek, 0}},
                     {{0, 0, 0, 8191}, {2731, 5461, 8191, 2731}, {0, 0, 0, 2731}}});
    edges.push_back({"write, 8192 bytes", W, 8192, {{Step::kWrite, 8192}, {Step::kSeek, 0}, {Step::kWrite, 8192}}, {}});

    std::vector<Row> all(std::begin(rows), std::end(rows));
    all.insert(all.end(), edges.begin(), edges.end());
    const Bytes data = vtest::Pattern(20000, 2);
    for (const Row& row : all)
    {
        SCOPED_TRACE(testing::Message() << row.why << ", mode " << row.mode << ", " << row.fileSize << " bytes");
        const std::string path = Fixture(dir, row.fileSize);
        Bytes expected = vtest::Pattern(row.fileSize);
        WatchedStream f;
        ASSERT_TRUE(f.Open(path.c_str(), row.mode));
        if (row.mode == W)
            expected.clear();
        for (const Step& step : row.steps)
        {
            const uint32_t at = f.Tell();
            if (step.kind == Step::kSeek)
                ASSERT_TRUE(f.Seek(static_cast<int32_t>(step.value), vESeekMode_Begin));
            else if (step.kind == Step::kRead)
            {
                Bytes got(step.value);
                ASSERT_TRUE(f.Read(got.data(), step.value));
                EXPECT_EQ(got, Slice(expected, at, step.value));
            }
            else
            {
                ASSERT_TRUE(f.Write(data.data(), step.value));
                expected.resize(std::max<size_t>(expected.size(), at + step.value));
                std::memcpy(&expected[at], data.data(), step.value);
            }
        }
        EXPECT_EQ(f.loads, row.loads);
        // The bytes past the end that the loads asked for changed nothing.
        ASSERT_TRUE(f.Seek(0, vESeekMode_Begin));
        if (row.mode != W)
        {
            EXPECT_EQ(ReadRest(f, 4000), expected);
        }
        EXPECT_TRUE(f.Close());
        EXPECT_EQ(vtest::ReadFile(path), expected);
    }
}

// --- The file layer beneath the window: read-ahead and write-behind ------------------------------

constexpr uint32_t kBlock = kFileBlockSize;
constexpr uint32_t kWindow = 8191;

TEST(FileStream, WriteBehindSendsItsBlockWhenFullAtASeekElsewhereAndAtClose)
{
    // Catches gathered bytes lost or written out of order when a write-only stream seeks back
    // inside or before its block, a block sent one write-back late or early, and a Seek to the
    // end of the gathered bytes that sends them needlessly.
    vtest::TempDir dir;
    const std::string path = dir.File("behind.bin");
    constexpr int32_t kNoSeek = -1;
    struct Row
    {
        const char* why;
        uint32_t total;        // written first, in one Write
        uint64_t diskAfterWrite;
        int32_t seekTo;        // then a Seek here and "XYZ" written, unless kNoSeek
        uint64_t diskAfterSeek;
    } const rows[] = {
        {"inside the only block", 100000, 0, 50000, 100000},
        {"before the second block", 300000, kBlock, 1000, 300000},
        {"inside the second block", 300000, kBlock, 280000, 300000},
        {"to the end of the gathered bytes, which continues them", 100000, 0, 100000, 0},
        {"a window short of a full block", kBlock - kWindow, 0, kNoSeek, 0},
        {"a full block, its last window not yet written back", kBlock, 0, kNoSeek, 0},
        {"one byte more sends the full block", kBlock + 1, kBlock, kNoSeek, 0},
        {"a full block and a window", kBlock + kWindow, kBlock, kNoSeek, 0},
        {"a window into the second block", kBlock + kWindow + 1, kBlock, kNoSeek, 0},
        {"two full blocks sent", 2 * kBlock + 1, 2 * kBlock, kNoSeek, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.why);
        const Bytes data = vtest::Pattern(row.total, 8);
        vCFileStream f;
        f.SetWriteBehind(true);
        ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Write));
        vtest::ErrorProbe probe;
        ASSERT_TRUE(f.Write(data.data(), row.total));
        EXPECT_EQ(f.GetSize(), row.total);
        EXPECT_EQ(DiskSize(path), row.diskAfterWrite);
        Bytes expected = data;
        if (row.seekTo != kNoSeek)
        {
            ASSERT_TRUE(f.Seek(row.seekTo, vESeekMode_Begin));
            EXPECT_EQ(DiskSize(path), row.diskAfterSeek);
            const Bytes disk = vtest::ReadFile(path);
            EXPECT_EQ(disk, Slice(data, 0, static_cast<uint32_t>(disk.size())));
            ASSERT_TRUE(f.Write("XYZ", 3));
            const size_t at = static_cast<size_t>(row.seekTo);
            expected.resize(std::max(expected.size(), at + 3));
            std::memcpy(&expected[at], "XYZ", 3);
        }
        EXPECT_TRUE(f.Close());
        EXPECT_EQ(probe.Count(), 0);
        EXPECT_EQ(vtest::ReadFile(path), expected);
    }
}

TEST(FileStream, FailedGatheredWriteBackIsReportedByTheCallThatSentIt)
{
    // Catches a gathered block whose failure is reported by no call, by a later call than the
    // one that sent it, not at Close, or more than once (a failed block left in place and sent
    // again by the next write-back or by Close). The file is a regular file whose handle refuses
    // writes.
    vtest::TempDir dir;
    const std::string path = Fixture(dir, 10);
    const Bytes data = vtest::Pattern(kBlock + 1);
    struct Row
    {
        const char* why;
        std::function<bool(vCFileStream&)> act;
        bool actSucceeds;
        bool writesOn;    // 20000 bytes more after the act, merely gathered
        int closeRecords; // Close reports bytes that no earlier call reported, once
    } const rows[] = {
        {"gathered only, sent by Close", [&](vCFileStream& f) { return f.Write(data.data(), 20000); }, true, false, 1},
        {"a Write that fills the block", [&](vCFileStream& f) { return f.Write(data.data(), kBlock + 1); }, false,
         false, 0},
        {"a Seek back",
         [&](vCFileStream& f) { return f.Write(data.data(), 20000) && f.Seek(0, vESeekMode_Begin); }, false, false,
         0},
        {"a Seek to the end sends nothing",
         [&](vCFileStream& f) { return f.Write(data.data(), 20000) && f.Seek(0, vESeekMode_End); }, true, false, 1},
        {"writing on after a failed block", [&](vCFileStream& f) { return f.Write(data.data(), kBlock + 1); }, false,
         true, 1},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.why);
        FILE* readOnly = std::fopen(path.c_str(), "rb");
        ASSERT_NE(readOnly, nullptr);
        vCFileStream f;
        f.SetWriteBehind(true);
        ASSERT_TRUE(f.Attach(readOnly, path.c_str(), vEOpenMode_Write));
        vtest::ErrorProbe probe;
        EXPECT_EQ(row.act(f), row.actSucceeds);
        if (row.actSucceeds)
            EXPECT_EQ(probe.Count(), 0);
        else
            ExpectRecord(probe, vEErrorCode_WriteFailed, 201, kShortWrite);
        if (row.writesOn)
        {
            probe.Reset();
            EXPECT_TRUE(f.Write(data.data(), 20000));
            EXPECT_EQ(probe.Count(), 0);
        }
        probe.Reset();
        EXPECT_FALSE(f.Close());
        EXPECT_EQ(probe.Count(), row.closeRecords);
        ExpectWriteFailureRecords(probe, row.closeRecords);
        EXPECT_EQ(vtest::ReadFile(path), vtest::Pattern(10));
    }
}

TEST(FileStream, LoadOfNoBytesBeforeAnyReadAheadBlock)
{
    // Catches a copy of no bytes taken from a read-ahead block that was never allocated (a null
    // source for memcpy, which the sanitizer build reports).
    vtest::TempDir dir;
    for (uint32_t size : {0u, 20000u})
    {
        SCOPED_TRACE(size);
        const std::string path = Fixture(dir, size);
        vCFileStream f;
        ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Read));
        unsigned char byte = 0x5A;
        EXPECT_EQ(f.ReadFromFile(&byte, 0, 0), 0u);
        EXPECT_EQ(byte, 0x5A);
    }
}

TEST(FileStream, DeviceGetsEveryWriteBackAtOnceEvenWithWriteBehind)
{
    // Catches bytes for a device held back in a block: it has no positions, and whoever reads
    // it sees each write-back when it is made.
    const FullDevice full;
    if (!full.Made())
        VTEST_SKIP_UNLESS_CI(full.Why());
    vCFileStream f;
    f.SetWriteBehind(true);
    ASSERT_TRUE(f.Open(full.Path(), vEOpenMode_Write));
    const Bytes data = vtest::Pattern(20000);
    vtest::ErrorProbe probe;
    EXPECT_FALSE(f.Write(data.data(), 20000)); // the first write-back fails during the call
    ExpectWriteFailureRecords(probe, 1);
    EXPECT_FALSE(f.Close());
}

TEST(FileStream, FileShortenedBehindAReadAheadBlock)
{
    // Catches a read-ahead block that serves bytes it never held, a shortened file noticed nowhere,
    // or a stream that goes on serving after the failure. Bytes of the block read before the
    // file was shortened are served as they were (the documented staleness).
    vtest::TempDir dir;
    const uint32_t size = 600000;
    const std::string path = Fixture(dir, size);
    const Bytes pattern = vtest::Pattern(size);
    vCFileStream f;
    ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Read));
    Bytes first(10000);
    ASSERT_TRUE(f.Read(first.data(), 10000)); // the second load reads a block ahead
    EXPECT_EQ(first, Slice(pattern, 0, 10000));
    const uint32_t shortened = 100000;
    std::filesystem::resize_file(path, shortened);

    vtest::ErrorProbe probe;
    Bytes piece(1000);
    uint32_t from = f.Tell();
    while (f.Read(piece.data(), 1000))
    {
        EXPECT_EQ(piece, Slice(pattern, from, 1000));
        from = f.Tell();
        ASSERT_LT(from, size);
    }
    ExpectRecord(probe, vEErrorCode_ReadFailed, 230,
                 "File ended before its known size when reading binary data; it may have been truncated.");
    EXPECT_GT(f.Tell(), shortened);            // the block served what it held
    EXPECT_LE(f.Tell(), kWindow + kBlock);     // but nothing beyond it
    EXPECT_FALSE(f.Read(piece.data(), 1000)); // and nothing after the failure
}

TEST(FileStream, ReadAheadAtTheEdgesOfItsBlocks)
{
    // Catches bytes lost, doubled or shifted where a read-ahead block ends, where the file ends
    // inside or just behind one, and when seeks go back into an earlier block or jump ahead.
    vtest::TempDir dir;
    for (uint32_t size : {kWindow + kBlock - 1, kWindow + kBlock, kWindow + kBlock + 1, kWindow + 2 * kBlock + 5461})
    {
        SCOPED_TRACE(size);
        const std::string path = Fixture(dir, size);
        const Bytes pattern = vtest::Pattern(size);
        for (uint32_t piece : {1000u, 8192u, 65536u})
        {
            SCOPED_TRACE(piece);
            WatchedStream f;
            ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Read));
            EXPECT_EQ(ReadRest(f, piece), pattern);
            // The window asks for the same bytes as ever: one full window, then 5461 at a time.
            ASSERT_FALSE(f.loads.empty());
            EXPECT_EQ(f.loads[0], (WatchedStream::Load{0, 0, 0, kWindow}));
            uint64_t loaded = 0;
            for (const WatchedStream::Load& l : f.loads)
                loaded += l.count;
            EXPECT_EQ(loaded, size);
        }
        WatchedStream f;
        ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Read));
        for (uint32_t at : {kWindow + kBlock - 3000, 20000u, kWindow + kBlock + 1 - 6000, size - 6000, 5u, size - 1})
        {
            SCOPED_TRACE(at);
            ASSERT_TRUE(f.Seek(static_cast<int32_t>(at), vESeekMode_Begin));
            const uint32_t n = std::min(6000u, size - at);
            Bytes got(n);
            ASSERT_TRUE(f.Read(got.data(), n));
            EXPECT_EQ(got, Slice(pattern, at, n));
        }
    }
}

TEST(FileStream, ReadWriteStreamReadsItsOwnBytesWhereAReadAheadBlockWouldBe)
{
    // Catches a read-write stream given read-ahead: its block would still hold the bytes from
    // before the stream overwrote them, and a move back into its range would serve those.
    vtest::TempDir dir;
    const uint32_t size = 600000;
    const std::string path = Fixture(dir, size);
    Bytes expected = vtest::Pattern(size);
    const Bytes mine = vtest::Pattern(3000, 9);
    vCFileStream f;
    ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_ReadWrite));
    Bytes piece(10000);
    ASSERT_TRUE(f.Read(piece.data(), 10000)); // past the first window: a second load
    for (uint32_t at : {30000u, 100000u})
    {
        ASSERT_TRUE(f.Seek(static_cast<int32_t>(at), vESeekMode_Begin));
        ASSERT_TRUE(f.Write(mine.data(), 3000));
        std::memcpy(&expected[at], mine.data(), 3000);
    }
    ASSERT_TRUE(f.Seek(500000, vESeekMode_Begin)); // away, and back
    for (uint32_t at : {29000u, 99000u, 12000u})
    {
        SCOPED_TRACE(at);
        ASSERT_TRUE(f.Seek(static_cast<int32_t>(at), vESeekMode_Begin));
        ASSERT_TRUE(f.Read(piece.data(), 10000));
        EXPECT_EQ(piece, Slice(expected, at, 10000));
    }
    EXPECT_TRUE(f.Close());
    EXPECT_EQ(vtest::ReadFile(path), expected);
}

TEST(FileStream, ReadAheadBlockIsForgottenWithItsFile)
{
    // Catches a read-ahead block that outlives its file: a stream that read file A past its first
    // window, then opens file B, must serve B's bytes, not those A's block held at B's offsets.
    vtest::TempDir dir;
    const std::string a = dir.File("a.bin");
    const std::string b = dir.File("b.bin");
    vtest::WriteFile(a, vtest::Pattern(300000, 1));
    vtest::WriteFile(b, vtest::Pattern(300000, 2));
    for (uint32_t readOfA : {20000u, 300000u})
    {
        SCOPED_TRACE(readOfA);
        vCFileStream f;
        ASSERT_TRUE(f.Open(a.c_str(), vEOpenMode_Read));
        Bytes first(readOfA);
        ASSERT_TRUE(f.Read(first.data(), readOfA));
        EXPECT_EQ(first, Slice(vtest::Pattern(300000, 1), 0, readOfA));
        EXPECT_TRUE(f.Close());
        ASSERT_TRUE(f.Open(b.c_str(), vEOpenMode_Read));
        EXPECT_EQ(ReadRest(f, 7000), vtest::Pattern(300000, 2));
    }
}

TEST(FileStream, WriteBehindRunStartingMidWindowFillsItsBlocksExactly)
{
    // Catches an off-by-one in the room left in the write-behind block: a run that starts in the
    // middle of a window (a Seek back inside it) meets the block's end one byte before a whole
    // window, and the window must go out with the next block, not overrun this one.
    vtest::TempDir dir;
    const std::string path = dir.File("behind.bin");
    const uint32_t windows = 34;
    for (uint32_t back : {1u, 9u, 10u, 11u, 4096u, 8190u})
    {
        SCOPED_TRACE(back);
        const Bytes first = vtest::Pattern(kWindow, 4);
        const Bytes run = vtest::Pattern(windows * kWindow, 5);
        vCFileStream f;
        f.SetWriteBehind(true);
        ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Write));
        ASSERT_TRUE(f.Write(first.data(), kWindow));
        ASSERT_TRUE(f.Seek(static_cast<int32_t>(kWindow - back), vESeekMode_Begin)); // the run starts `back` bytes before the window's end
        ASSERT_TRUE(f.Write(run.data(), windows * kWindow));
        EXPECT_TRUE(f.Close());
        Bytes expected(first.begin(), first.begin() + (kWindow - back));
        expected.insert(expected.end(), run.begin(), run.end());
        EXPECT_EQ(vtest::ReadFile(path), expected);
    }
}

TEST(FileStream, FileSizeLimitInsideAWriteBackFailsIt)
{
    // Catches a write-back that the system took in part, counted as complete: a limit on the
    // file's length that falls inside the last write-back (of an output smaller than one
    // write-behind block, as the tool's are) must make Close fail, and one inside a write-back
    // during a Write must stop that Write where the window ended.
    vtest::TempDir dir;
    const std::string path = dir.File("limited.bin");
    const Bytes data = vtest::Pattern(107000, 6);
    struct Row
    {
        bool writeBehind;
        uint32_t count;
        uint64_t limit;
        bool writeSucceeds;
        uint32_t tellAfterWrite;
    } const rows[] = {
        {true, 100000, 50000, true, 100000},  // one gathered block, sent by Close
        {true, 100000, 99999, true, 100000},  // one byte short
        {false, 20000, 19999, true, 20000},   // the last write-back, at Close
        {false, 107000, 100000, false, 106483}, // the thirteenth window's write-back fails the Write
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << row.count << " bytes, limit " << row.limit << ", behind "
                                        << row.writeBehind);
        vtest::WriteFile(path, Bytes());
        vCFileStream f;
        f.SetWriteBehind(row.writeBehind);
        ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Write));
        bool closed = false;
        {
            vtest::FileSizeLimit limit(row.limit);
            if (!limit.Available())
                GTEST_SKIP() << "this system has no limit on the length of a process's files";
            vtest::ErrorProbe probe;
            EXPECT_EQ(f.Write(data.data(), row.count), row.writeSucceeds);
            EXPECT_EQ(f.Tell(), row.tellAfterWrite);
            EXPECT_EQ(probe.Count(), row.writeSucceeds ? 0 : 1);
            probe.Reset();
            closed = f.Close();
            ExpectWriteFailureRecords(probe, row.writeSucceeds ? 1 : 0);
        }
        EXPECT_FALSE(closed);
        const Bytes disk = vtest::ReadFile(path);
        EXPECT_LE(disk.size(), row.limit);
        EXPECT_EQ(disk, Slice(data, 0, static_cast<uint32_t>(disk.size())));
    }
}

TEST(FileStream, WriteBackFailureWithoutMemoryForItsRecordStillFails)
{
    // Catches a failed write-back whose record cannot be allocated raising std::bad_alloc out of
    // the call that made it, after the bytes were given up: Seek, Write and Close must return
    // false, with no record, and leave the stream usable.
    vtest::TempDir dir;
    const std::string path = dir.File("limited.bin");
    const Bytes data = vtest::Pattern(kWindow, 35);
    struct Row
    {
        const char* what;
        std::function<bool(vCFileStream&)> act;
    } const rows[] = {
        {"Seek", [](vCFileStream& f) { return f.Seek(0, vESeekMode_Begin); }},
        {"Write", [&](vCFileStream& f) { return f.Write(data.data(), 10); }},
        {"Close", [](vCFileStream& f) { return f.Close(); }},
    };
    for (bool writeBehind : {false, true})
        for (const Row& row : rows)
        {
            SCOPED_TRACE(testing::Message() << row.what << ", behind " << writeBehind);
            vCFileStream f;
            f.SetWriteBehind(writeBehind);
            ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Write));
            ASSERT_TRUE(f.Write(data.data(), kWindow)); // a whole window, gathered; its room had
            vtest::FileSizeLimit limit(100);
            if (!limit.Available())
                GTEST_SKIP() << "this system has no limit on the length of a process's files";
            vtest::ErrorProbe probe;
            bool result = true;
            bool raised = false;
            {
                vtest::FailingAllocations failing; // gtest itself must not allocate meanwhile
                try
                {
                    result = row.act(f);
                }
                catch (const std::bad_alloc&)
                {
                    raised = true;
                }
            }
            EXPECT_FALSE(raised);
            EXPECT_FALSE(result);
            EXPECT_EQ(probe.Count(), 0);
            if (f.GetFile() != nullptr)
            {
                EXPECT_FALSE(f.Close()) << "the loss is told at Close too";
            }
        }
}

// --- Failures inside reads, near 4 GiB, and on exhaustion -----------------------------------------

TEST(FileStream, ReadThatCannotWriteBackTakesNothing)
{
    // Catches a read that copies from the window and moves the position before the write-back of
    // the window it is about to move has failed: the Read failed with Tell gone from 110 to 8191,
    // part of the destination filled and the string changed. The write-back now comes before
    // anything is copied. Only a read-write stream has both gathered bytes and reads; the other
    // modes read or refuse as always.
    vtest::TempDir dir;
    const std::string path = dir.File("limited.bin");
    const std::string content(20000, 'x'); // no NUL: the NUL-terminated string runs past the window
    const uint32_t R = vEOpenMode_Read, RW = vEOpenMode_ReadWrite, W = vEOpenMode_Write;
    enum Form
    {
        kRead,
        kReadStringOfALength,
        kReadStringToItsNul,
    };
    struct Row
    {
        uint32_t mode;
        Form form;
        bool succeeds;
        uint32_t tellAfter;
        int32_t code; // of the record, 0 for none
    } const rows[] = {
        {RW, kRead, false, 110, vEErrorCode_WriteFailed},
        {RW, kReadStringOfALength, false, 110, vEErrorCode_WriteFailed},
        {RW, kReadStringToItsNul, false, 110, vEErrorCode_WriteFailed},
        {R, kRead, true, 9100, 0}, // nothing was written: the Write was refused
        {R, kReadStringOfALength, true, 9100, 0},
        {R, kReadStringToItsNul, true, 20000, 0},
        {W, kRead, false, 110, vEErrorCode_NotOpen},
        {W, kReadStringOfALength, false, 110, vEErrorCode_NotOpen},
        {W, kReadStringToItsNul, false, 110, vEErrorCode_NotOpen},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << "mode " << row.mode << ", form " << row.form);
        vtest::WriteFile(path, content);
        vCFileStream f;
        ASSERT_TRUE(f.Open(path.c_str(), row.mode));
        if (row.mode == W)
        {
            ASSERT_TRUE(f.Write(content.data(), 20000));
        }
        ASSERT_TRUE(f.Seek(100, vESeekMode_Begin));
        EXPECT_EQ(f.Write("0123456789", 10), row.mode != R);
        Bytes destination(9000, 0x5A);
        vCString s("stale");
        bool result = false;
        {
            vtest::FileSizeLimit limit(50); // the write-back at 100 cannot be made
            if (!limit.Available())
                GTEST_SKIP() << "this system has no limit on the length of a process's files";
            vtest::ErrorProbe probe;
            switch (row.form)
            {
            case kRead: result = f.Read(destination.data(), 9000); break;
            case kReadStringOfALength: result = f.ReadString(s, 9000); break;
            case kReadStringToItsNul: result = f.ReadString(s); break;
            }
            EXPECT_EQ(probe.Count(), row.code == 0 ? 0 : 1);
            if (row.code != 0 && probe.Count() != 0)
            {
                EXPECT_EQ(probe.Newest()->code, row.code);
            }
        }
        EXPECT_EQ(result, row.succeeds);
        EXPECT_EQ(f.Tell(), row.tellAfter);
        if (!row.succeeds)
        {
            EXPECT_EQ(destination, Bytes(9000, 0x5A));
            EXPECT_STREQ(s.GetText(), "stale");
        }
        else if (row.form == kRead)
            EXPECT_EQ(destination, Bytes(9000, 'x'));
        else
            EXPECT_EQ(std::string(s.GetText(), s.GetLength()), content.substr(100, row.tellAfter - 100));
        EXPECT_EQ(f.Close(), row.mode != RW); // the write-only stream writes back once the limit is gone
    }
}

TEST(FileStream, WindowMovesNear4GiBTakeTheSigned32BitDelta)
{
    // Catches the distance between two window starts taken in 64 bits: from the first window to
    // the last of a read-write file of 4 GiB - 2729 bytes or more, the signed 32-bit distance wraps
    // to a short step back, and the load asks for that many bytes in front of the kept ones
    // (which all lie behind the end). Back from there to the first window, the wrapped distance
    // would be a short step forward that keeps bytes from past 4 GiB as the file's first bytes:
    // that move loads its whole place, and the file's first bytes are served.
    vtest::TempDir dir;
    const std::string path = dir.File("near-4gib.bin");
    using L = WatchedStream::Load;
    struct Row
    {
        uint64_t size;
        L forward;
    } const rows[] = {
        {k4GiB - 1, {0xFFFFEAAAu, 5461, 0xFFFFEAAAu, 5462}},
        {k4GiB - 2729, {0xFFFFE002u, 5461, 0xFFFFE002u, 8190}},
        {k4GiB - 2730, {0xFFFFE001u, 5461, 0xFFFFE001u, 8191}}, // the distance no longer wraps
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.size);
        MakeSparse(path, row.size);
        {
            std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
            io.seekp(100);
            io.write("HEAD", 4);
            io.seekp(static_cast<std::streamoff>(row.size - 4));
            io.write("TAIL", 4);
        }
        WatchedStream f;
        ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_ReadWrite));
        ASSERT_TRUE(f.Seek(0, vESeekMode_End));
        ASSERT_TRUE(f.Seek(4, vESeekMode_End));
        char tail[4] = {};
        ASSERT_TRUE(f.Read(tail, 4));
        EXPECT_EQ(std::string(tail, 4), "TAIL");
        ASSERT_TRUE(f.Seek(100, vESeekMode_Begin));
        char head[4] = {};
        ASSERT_TRUE(f.Read(head, 4));
        EXPECT_EQ(std::string(head, 4), "HEAD");
        const std::vector<L> expected = {{0, 0, 0, 8191}, row.forward, {0, 100, 0, 8191}};
        EXPECT_EQ(f.loads, expected);
        EXPECT_TRUE(f.Close());
    }
}

TEST(FileStream, BackwardMoveIntoAShortenedFileFails)
{
    // Catches a move back that keeps bytes and loads the rest without checking that they arrived:
    // after the file was shortened behind the stream, a Seek back before the window to a place
    // past the new end served stale bytes instead of failing with the short load.
    vtest::TempDir dir;
    const std::string path = dir.File("shortened.bin");
    const char* const kShortLoad =
        "File ended before its known size when reading binary data; it may have been truncated.";
    for (uint32_t mode : {vEOpenMode_Read, vEOpenMode_ReadWrite})
        for (int32_t target : {15000, 20000}) // a whole new place, and one that keeps bytes
        {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", back to " << target);
            vtest::WriteFile(path, vtest::Pattern(30000));
            vCFileStream f;
            ASSERT_TRUE(f.Open(path.c_str(), mode));
            ASSERT_TRUE(f.Seek(29000, vESeekMode_Begin));
            Bytes b(100);
            ASSERT_TRUE(f.Read(b.data(), 100));
            std::filesystem::resize_file(path, 5000);
            vtest::ErrorProbe probe;
            EXPECT_FALSE(f.Seek(target, vESeekMode_Begin));
            ExpectRecord(probe, vEErrorCode_ReadFailed, 230, kShortLoad);
            EXPECT_EQ(f.Tell(), static_cast<uint32_t>(target));
            unsigned char byte = 0x11;
            EXPECT_FALSE(f.Read(&byte, 1));
            EXPECT_EQ(byte, 0x11);
        }
}

TEST(FileStream, FileOpenedForAppendingAndAttachedReadWriteIsRead)
{
    // Catches a load through the C library that reads wherever the FILE* stands: a file opened
    // "ab+" elsewhere must be read at the places the stream asks for, in any order, and appended
    // to where the stream writes.
    vtest::TempDir dir;
    const std::string path = dir.File("log.bin");
    const Bytes pattern = vtest::Pattern(20000);
    vtest::WriteFile(path, pattern);
    FILE* file = std::fopen(path.c_str(), "ab+");
    ASSERT_NE(file, nullptr);
    vCFileStream f;
    ASSERT_TRUE(f.Attach(file, path.c_str(), vEOpenMode_ReadWrite));
    for (uint32_t at : {15000u, 100u, 19900u, 0u})
    {
        SCOPED_TRACE(at);
        ASSERT_TRUE(f.Seek(static_cast<int32_t>(at), vESeekMode_Begin));
        Bytes got(100);
        ASSERT_TRUE(f.Read(got.data(), 100));
        EXPECT_EQ(got, Slice(pattern, at, 100));
    }
    ASSERT_TRUE(f.Seek(0, vESeekMode_Begin));
    EXPECT_EQ(ReadRest(f, 3000), pattern);
    ASSERT_TRUE(f.Write("TAIL!", 5));
    EXPECT_TRUE(f.Close());
    Bytes expected = pattern;
    expected.insert(expected.end(), {'T', 'A', 'I', 'L', '!'});
    EXPECT_EQ(vtest::ReadFile(path), expected);
}

// A short stand-in for many bytes in a message: their count and an FNV-1a hash.
std::string Digest(const void* bytes, size_t count)
{
    uint64_t hash = 14695981039346656037u;
    for (size_t i = 0; i < count; ++i)
        hash = (hash ^ static_cast<const unsigned char*>(bytes)[i]) * 1099511628211u;
    return std::to_string(count) + "/" + std::to_string(hash);
}

// Sees where the window ends, without allocating in ReadFromFile as WatchedStream does.
class WindowedStream : public vCFileStream
{
public:
    uint32_t WindowEnd() const { return m_windowStart + m_window.GetSize(); }
    uint32_t WindowStart() const { return m_windowStart; }
};

// A stream through opens in every mode, reads of both kinds across window moves, writes with
// and without write-behind and a failed open, each call of which the sweep makes fail at each of
// its allocations: the window's growth, the strings, the heap's blocks, the file layer's blocks
// and the error records.
class StreamRun
{
public:
    static constexpr size_t kCalls = 24;

    StreamRun()
        : m_small(m_dir.File("small.bin")), m_big(m_dir.File("big.bin")), m_out(m_dir.File("out.bin")),
          m_missing(m_dir.File("none") + "/none.bin")
    {
        vtest::WriteFile(m_small, vtest::Pattern(100));
        std::string big(30000, ' ');
        for (uint32_t i = 0; i < big.size(); ++i)
            big[i] = i % 3000 == 2999 ? '\0' : static_cast<char>('a' + i % 26); // strings of 2999
        vtest::WriteFile(m_big, big);
        std::memset(m_buffer, 0, sizeof m_buffer);
        std::memset(m_results, '-', sizeof m_results);
    }

    void Call(size_t i)
    {
        static const Bytes data = vtest::Pattern(20000, 9);
        bool result = true;
        switch (i)
        {
        case 0: result = m_f.Open(m_small.c_str(), vEOpenMode_Read); break; // the window grows
        case 1: result = m_f.Read(m_buffer, 50); break;
        case 2: result = m_f.ReadString(m_s, 30); break;
        case 3: result = m_f.Open(m_big.c_str(), vEOpenMode_ReadWrite); break; // grows before closing
        case 4: result = m_f.Seek(8000, vESeekMode_Begin); break;
        case 5: result = m_f.Write("0123456789", 10); break;
        case 6: result = m_f.Read(m_buffer, 9000); break; // written back, then moved
        case 7: result = m_f.Seek(static_cast<int32_t>(m_f.WindowEnd() - 100), vESeekMode_Begin); break;
        case 8: result = m_f.ReadString(m_s); break; // a long string across the window's end
        case 9: result = m_f.Seek(20000, vESeekMode_Begin); break;
        case 10: result = m_f.ReadString(m_s); break;
        case 11: result = m_f.Close(); break;
        case 12:
            m_f.SetWriteBehind(true);
            result = m_f.Open(m_out.c_str(), vEOpenMode_Write);
            break;
        case 13: result = m_f.Write(data.data(), 20000); break; // gathered in the write-behind block
        case 14: result = m_f.Seek(5, vESeekMode_Begin); break;
        case 15: result = m_f.WriteString(m_s); break;
        case 16: result = m_f.Close(); break;
        case 17:
            m_f.SetWriteBehind(false);
            result = m_f.Open(m_big.c_str(), vEOpenMode_Read);
            break;
        case 18: result = m_f.Read(m_buffer, 9000); break; // the read-ahead block
        case 19: result = m_f.Seek(25000, vESeekMode_Begin); break;
        case 20: result = m_f.ReadString(m_s, 4000); break;
        case 21: result = m_f.Read(m_buffer, 2000); break; // past the end: a record
        case 22: result = m_f.Open(m_missing.c_str(), vEOpenMode_Read); break; // a record naming the path
        case 23: m_f.Close(); break;
        }
        m_results[i] = result ? 'T' : 'F';
    }

    std::string Observe() const
    {
        auto& f = const_cast<WindowedStream&>(m_f);
        // The path without the run's own folder.
        const std::string path = f.GetFilePath().GetText();
        std::string state = std::to_string(f.Tell()) + " " + std::to_string(f.GetSize()) + " [" +
                            path.substr(std::min(path.size(), m_dir.Path().size())) + "] " + std::string(m_results, sizeof m_results) + " string " +
                            Digest(m_s.GetText(), m_s.GetLength()) + " buffer " + Digest(m_buffer, sizeof m_buffer);
        // Write-behind may send its block later than a direct write-back: the files are compared
        // once no stream holds them.
        if (f.GetFilePath().GetLength() == 0)
        {
            for (const std::string* path : {&m_big, &m_out})
            {
                const Bytes disk = vtest::FileExists(*path) ? vtest::ReadFile(*path) : Bytes();
                state += " file " + Digest(disk.data(), disk.size());
            }
        }
        return state;
    }
    // A derived stream sees the window's place too: it decides which loads come next.
    std::string Inside() const
    {
        return Observe() + " window " + std::to_string(m_f.WindowStart()) + ".." + std::to_string(m_f.WindowEnd());
    }

private:
    vtest::TempDir m_dir;
    std::string m_small, m_big, m_out, m_missing;
    WindowedStream m_f;
    vCString m_s;
    unsigned char m_buffer[9000];
    char m_results[kCalls];
};

TEST(FileStream, ExhaustedMemoryLeavesTheStreamAsItWas)
{
    // Catches a stream changed before an allocation that then failed: the window grown inside
    // Open or Seek after the window's place was set, which left a block of one byte with the
    // position at 2730 (a later Read(1) served a byte from outside the block), and a NUL-terminated
    // string whose rest could not be appended after the window had moved (which once left the
    // window moved, with Tell() put back). Every call is made to fail at each of its allocations;
    // the stream (the window's place too), the string and the destination must be as before, and
    // the sequence must end as it does when nothing fails.
    const uint32_t raised = vtest::SweepAllocationFailures<StreamRun>();
    EXPECT_GE(raised, 5u);
}

TEST(FileStream, OpenThatRaisesLeavesNoDescriptorOpen)
{
    // Catches an Open that raises std::bad_alloc after it opened the new file and leaves that
    // file open (the handler that closes it removed): the descriptors open before and after must
    // be the same, on a new stream and on one that holds an earlier file, in every mode.
    if (OpenDescriptors() == 0)
        GTEST_SKIP() << "this system does not list a process's open descriptors";
    vtest::TempDir dir;
    const std::string earlier = Fixture(dir, 100, "earlier.bin");
    const std::string path = Fixture(dir, 20000, "new.bin");
    uint32_t raised = 0;
    for (bool holdsEarlier : {false, true})
        for (uint32_t mode : {uint32_t(vEOpenMode_Read), uint32_t(vEOpenMode_Write), uint32_t(vEOpenMode_ReadWrite)})
            for (uint32_t spare = 0;; ++spare)
            {
                SCOPED_TRACE(testing::Message() << "earlier " << holdsEarlier << " mode " << mode << " spare " << spare);
                vtest::WriteFile(path, vtest::Pattern(20000));
                vCFileStream f;
                if (holdsEarlier)
                {
                    ASSERT_TRUE(f.Open(earlier.c_str(), vEOpenMode_Read));
                }
                const vCString newPath(path.c_str());
                const size_t before = OpenDescriptors();
                bool threw = false;
                {
                    vtest::FailingAllocations failing(spare);
                    try
                    {
                        f.Open(newPath, mode);
                    }
                    catch (const std::bad_alloc&)
                    {
                        threw = true;
                    }
                }
                if (!threw)
                    break;
                ++raised;
                EXPECT_EQ(OpenDescriptors(), before);
                EXPECT_EQ(f.GetFile() != nullptr, holdsEarlier) << "a raising Open changes nothing";
                if (testing::Test::HasFailure())
                    return;
            }
    EXPECT_GE(raised, 2u);
}

TEST(FileStream, NulTerminatedStringThatRunsOutOfMemoryLeavesTheWindowAsItWas)
{
    // Catches a NUL-terminated ReadString that raises std::bad_alloc with Tell() and the string as
    // before but the window moved: a derived stream then sees loads that the stream as it was
    // would not make (a Seek back to 0 loaded 5461 bytes where it should load none). A file of
    // 20000 bytes with its only NUL at 12000, read from 8000 with allocations of more than 256
    // bytes failing: the string's first 191 bytes fit a pooled block, its rest does not.
    vtest::TempDir dir;
    Bytes content = vtest::Pattern(20000, 37);
    std::replace(content.begin(), content.end(), static_cast<unsigned char>(0), static_cast<unsigned char>(1));
    content[12000] = 0;
    const std::string path = dir.File("strings.bin"); // not "nul.bin": NUL is a device on Windows
    vtest::WriteFile(path, content);
    const std::string expected(content.begin() + 8000, content.begin() + 12000);
    using Load = WatchedStream::Load;
    for (bool setAsideBefore : {false, true})
    {
        SCOPED_TRACE(setAsideBefore ? "the window's copy had by an earlier string" : "a new stream");
        WatchedStream f;
        f.loads.reserve(64); // no allocation while allocations fail
        ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_Read));
        vCString s("before");
        if (setAsideBefore)
        {
            ASSERT_TRUE(f.Seek(8000, vESeekMode_Begin));
            ASSERT_TRUE(f.ReadString(s));
            ASSERT_EQ(std::string(s.GetText()), expected);
            ASSERT_TRUE(f.Seek(0, vESeekMode_Begin));
            s.AssignText("before");
        }
        ASSERT_TRUE(f.Seek(8000, vESeekMode_Begin));
        f.loads.clear();
        bool raised = false;
        {
            vtest::FailingAllocations failing(0, 257);
            try
            {
                f.ReadString(s);
            }
            catch (const std::bad_alloc&)
            {
                raised = true;
            }
        }
        EXPECT_TRUE(raised);
        EXPECT_STREQ(s.GetText(), "before");
        EXPECT_EQ(f.Tell(), 8000u);
        EXPECT_EQ(f.WindowStart(), 0u);
        EXPECT_EQ(f.WindowSize(), kWindow);
        // The loads from here are those of the stream as it was before the call.
        f.loads.clear();
        ASSERT_TRUE(f.Seek(0, vESeekMode_Begin));
        EXPECT_EQ(f.loads, std::vector<Load>());
        ASSERT_TRUE(f.Seek(8000, vESeekMode_Begin));
        ASSERT_TRUE(f.ReadString(s));
        EXPECT_EQ(std::string(s.GetText()), expected);
        EXPECT_EQ(f.loads, (std::vector<Load>{{5461, 2730, 8191, 5461}}));
        EXPECT_EQ(f.Tell(), 12001u);
    }
}

TEST(FileStream, StringReadThatRunsOutOfMemoryWritesNothing)
{
    // Catches a ReadString across the window's end on a read-write stream that writes the window's
    // gathered bytes back before it has the memory it needs (the copy of the window that a
    // NUL-terminated string sets aside, a string of a length's block), and only then raises
    // std::bad_alloc: the file would hold bytes of a call that failed. With no allocation
    // succeeding, the file must stay as it was, and the gathered bytes reach it at Close.
    vtest::TempDir dir;
    Bytes content = vtest::Pattern(20000, 41);
    std::replace(content.begin(), content.end(), static_cast<unsigned char>(0), static_cast<unsigned char>(1));
    const std::string path = dir.File("strings.bin");
    const Bytes gathered = vtest::Pattern(10, 42);
    Bytes written = content;
    std::copy(gathered.begin(), gathered.end(), written.begin() + 8000);
    struct Row
    {
        const char* why;
        std::function<bool(vCFileStream&, vCString&)> read;
    } const rows[] = {
        {"NUL-terminated", [](vCFileStream& f, vCString& s) { return f.ReadString(s); }},
        {"of a length", [](vCFileStream& f, vCString& s) { return f.ReadString(s, 1000); }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.why);
        vtest::WriteFile(path, content);
        vCFileStream f;
        ASSERT_TRUE(f.Open(path.c_str(), vEOpenMode_ReadWrite));
        ASSERT_TRUE(f.Seek(8000, vESeekMode_Begin));
        ASSERT_TRUE(f.Write(gathered.data(), 10)); // gathered; the string runs on past the window
        vCString s("before");
        bool raised = false;
        {
            vtest::FailingAllocations failing;
            try
            {
                row.read(f, s);
            }
            catch (const std::bad_alloc&)
            {
                raised = true;
            }
        }
        EXPECT_TRUE(raised);
        EXPECT_TRUE(vtest::ReadFile(path) == content) << "the file changed";
        EXPECT_STREQ(s.GetText(), "before");
        EXPECT_EQ(f.Tell(), 8010u);
        EXPECT_TRUE(f.Close());
        EXPECT_TRUE(vtest::ReadFile(path) == written) << "the gathered bytes did not reach the file";
    }
}

TEST(FileStream, OpenThatCannotHaveItsFileKeepsTheEarlierFileWhereOpeningChangesNothing)
{
    // Catches an Open on an open stream that closes the earlier file and then raises
    // std::bad_alloc because the new FILE cannot be allocated, leaving the stream not open: a
    // file that opening leaves as it is (read; read-write when it exists) is had first. A file
    // opened for writing (emptied or created) can only be opened once the earlier file is written
    // back and closed: there the stream is left not open, as its header says.
#if defined(VTEST_FDOPEN_CAN_FAIL)
    if (OpenDescriptors() == 0)
        GTEST_SKIP() << "this system does not list a process's open descriptors";
    vtest::TempDir dir;
    const std::string earlier = dir.File("earlier.bin");
    const std::string path = dir.File("new.bin");
    const Bytes gathered = vtest::Pattern(3, 38);
    struct Row
    {
        uint32_t mode;
        bool exists;
        bool keepsEarlier;
    } const rows[] = {
        {vEOpenMode_Read, true, true},
        {vEOpenMode_ReadWrite, true, true},
        {vEOpenMode_ReadWrite, false, false}, // created by "wb+"
        {vEOpenMode_Write, true, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << "mode " << row.mode << " exists " << row.exists);
        std::filesystem::remove(path);
        if (row.exists)
            Fixture(dir, 100, "new.bin");
        vCFileStream f;
        ASSERT_TRUE(f.Open(earlier.c_str(), vEOpenMode_Write));
        ASSERT_TRUE(f.Write(gathered.data(), 3)); // gathered, not yet in the file
        const vCString newPath(path.c_str());
        const size_t before = OpenDescriptors();
        bool raised = false;
        g_fdopenFails = true;
        try
        {
            f.Open(newPath, row.mode);
        }
        catch (const std::bad_alloc&)
        {
            raised = true;
        }
        g_fdopenFails = false;
        EXPECT_TRUE(raised);
        if (row.keepsEarlier)
        {
            EXPECT_EQ(OpenDescriptors(), before);
            EXPECT_STREQ(f.GetFilePath().GetText(), earlier.c_str());
            EXPECT_EQ(f.Tell(), 3u);
            EXPECT_EQ(DiskSize(earlier), 0u) << "the earlier file's bytes are still gathered";
            EXPECT_EQ(DiskSize(path), 100u);
            EXPECT_TRUE(f.Close());
        }
        else
        {
            EXPECT_EQ(OpenDescriptors(), before - 1);
            EXPECT_EQ(f.GetFile(), nullptr);
        }
        EXPECT_EQ(vtest::ReadFile(earlier), gathered);
    }
#else
    GTEST_SKIP() << "the C library's fdopen cannot be made to fail here";
#endif
}

// --- Large transfers past the window: the same results as the window-by-window loop -----------
//
// A derived stream takes the loop for every Read and Write (its loads and its Tell and GetSize
// are its own to see); writes are fed to it a window at a time all the same, which is what the
// loop does within one call. The stream under test is vCFileStream itself, taking large
// transfers straight between memory and the file.

class LoopStream : public WatchedStream
{
public:
    // Write in the pieces the loop cuts: the rest of the window in hand, then whole windows.
    bool WriteLikeTheLoop(const unsigned char* in, uint32_t n)
    {
        uint32_t piece = std::min(n, kWindow - WindowPosition());
        for (;;)
        {
            if (!Write(in, piece))
                return false;
            in += piece;
            n -= piece;
            if (n == 0)
                return true;
            piece = std::min(n, kWindow);
        }
    }
};

// What a caller can see of a stream: Tell, GetSize, and the records pushed by its last call.
struct Seen
{
    bool result;
    uint32_t tell;
    uint32_t size;
    std::vector<std::pair<int32_t, int32_t>> records; // code, line
    bool operator==(const Seen& o) const
    {
        return result == o.result && tell == o.tell && size == o.size && records == o.records;
    }
};

std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    os << (s.result ? "true" : "false") << " tell " << s.tell << " size " << s.size << " records";
    for (const auto& r : s.records)
        os << " " << r.first << "/" << r.second;
    return os;
}

Seen See(vCFileStream& f, bool result, const vtest::ErrorProbe& probe)
{
    Seen seen{result, f.Tell(), f.GetSize(), {}};
    for (const vCError* r : RecordsSince(probe))
        seen.records.emplace_back(r->code, r->line);
    return seen;
}

// The stream under test and the loop's, each on its own copy of the same file.
struct Pair
{
    vtest::TempDir dir;
    std::string straightPath = dir.File("straight.bin");
    std::string loopPath = dir.File("loop.bin");
    vCFileStream straight;
    LoopStream loop;

    Pair(const Bytes& content, uint32_t mode, bool writeBehind)
    {
        vtest::WriteFile(straightPath, content);
        vtest::WriteFile(loopPath, content);
        straight.SetWriteBehind(writeBehind);
        loop.SetWriteBehind(writeBehind);
        EXPECT_TRUE(straight.Open(straightPath.c_str(), mode));
        EXPECT_TRUE(loop.Open(loopPath.c_str(), mode));
    }

    // Runs `act` on both; expects the same outcome, and, after a call that may write, the same
    // bytes in both files.
    template <typename Act> Seen Same(const char* what, Act act, bool mayWrite = false)
    {
        SCOPED_TRACE(what);
        vtest::ErrorProbe probe;
        const bool a = act(static_cast<vCFileStream&>(straight), false);
        const Seen seenStraight = See(straight, a, probe);
        probe.Reset();
        const bool b = act(static_cast<vCFileStream&>(loop), true);
        const Seen seenLoop = See(loop, b, probe);
        EXPECT_EQ(seenStraight, seenLoop);
        if (mayWrite)
        {
            EXPECT_EQ(vtest::ReadFile(straightPath), vtest::ReadFile(loopPath)) << "the files differ";
        }
        return seenLoop;
    }

    // Reads n bytes from both and compares them too: all of them after a read that succeeded,
    // after a failed one those that the loop copied before its failing move (behind them the
    // destination holds whatever the file delivered).
    void SameRead(const char* what, uint32_t n)
    {
        Bytes fromStraight(n, 0xAB), fromLoop(n, 0xAB);
        const uint32_t from = loop.Tell();
        const Seen seen = Same(what, [&](vCFileStream& f, bool isLoop) {
            return f.Read(isLoop ? fromLoop.data() : fromStraight.data(), n);
        });
        const uint32_t copied = seen.result ? n : std::min(n, seen.tell - std::min(seen.tell, from));
        EXPECT_TRUE(std::equal(fromStraight.begin(), fromStraight.begin() + copied, fromLoop.begin()))
            << what << ": the bytes read differ";
    }

    void SameWrite(const char* what, const Bytes& data)
    {
        Same(
            what,
            [&](vCFileStream& f, bool isLoop) {
                const uint32_t n = static_cast<uint32_t>(data.size());
                return isLoop ? loop.WriteLikeTheLoop(data.data(), n) : f.Write(data.data(), n);
            },
            true);
    }

    void SameClose(bool mayWrite = true)
    {
        Same("Close", [](vCFileStream& f, bool) { return f.Close(); }, mayWrite);
    }
};

const uint32_t kLargeCounts[] = {kWindow - 1, kWindow,      kWindow + 1,  2 * kWindow + 1, 5 * kWindow + 17,
                                 kBlock - 1,  kBlock,       kBlock + 1,   2 * kBlock + kWindow};
const uint32_t kStartPositions[] = {0, 1, 4095, 8190};

TEST(FileStream, LargeReadsEndAsTheWindowByWindowLoopEnds)
{
    // Catches a straight read that delivers other bytes, leaves another Tell or another window
    // (a following step back, read or write sees it), or reads past the caller's count.
    const uint32_t fileSize = 3 * kBlock + 12345;
    const Bytes content = vtest::Pattern(fileSize, 21);
    for (uint32_t mode : {uint32_t(vEOpenMode_Read), uint32_t(vEOpenMode_ReadWrite), uint32_t(vEOpenMode_Write)})
        for (uint32_t count : kLargeCounts)
        {
            // From each start position, and ending just before the file's end.
            std::vector<uint32_t> places(std::begin(kStartPositions), std::end(kStartPositions));
            places.push_back(fileSize - count - 1);
            for (uint32_t at : places)
            {
                SCOPED_TRACE(testing::Message() << "mode " << mode << " at " << at << " count " << count);
                Pair pair(content, mode, false);
                // A first read at the start places the window and the read-ahead block as a
                // caller's earlier reads would.
                pair.SameRead("a small read first", 10);
                pair.Same("Seek", [&](vCFileStream& f, bool) { return f.Seek(static_cast<int32_t>(at), vESeekMode_Begin); });
                pair.SameRead("the large read", count);
                pair.SameRead("a read behind it", std::min(100u, fileSize - std::min(fileSize, at + count)));
                pair.Same("a step back", [](vCFileStream& f, bool) { return f.Seek(-3000, vESeekMode_Current); });
                pair.SameRead("a read there", 50);
                if (mode != vEOpenMode_Read)
                    pair.SameWrite("a write", vtest::Pattern(20, 3));
                pair.SameClose(mode != vEOpenMode_Read);
                if (testing::Test::HasFailure())
                    return;
            }
        }
}

// Records the place at which each call of the virtual GetSize came.
class SizeAskingStream : public vCFileStream
{
public:
    std::set<uint32_t> askedAt;
    uint32_t GetSize() override
    {
        askedAt.insert(vCFileStream::Tell());
        return vCFileStream::GetSize();
    }
};

TEST(FileStream, DerivedStreamIsAskedItsSizeAtEveryWindowOfALargeTransfer)
{
    // Catches a large Read or Write on a derived stream that passes its windows by without the
    // virtual GetSize the class asks at every window move: a derived stream that keeps its own
    // size would not be asked (a write-only stream once went straight, having no loads to show).
    const uint32_t fileSize = 3 * kBlock;
    vtest::TempDir dir;
    const std::string path = Fixture(dir, fileSize);
    const Bytes data = vtest::Pattern(fileSize, 36);
    struct Row
    {
        uint32_t mode;
        bool writeBehind;
        uint32_t count;
    } const rows[] = {
        {vEOpenMode_Write, false, 5 * kWindow + 17}, {vEOpenMode_Write, true, 5 * kWindow + 17},
        {vEOpenMode_Write, false, kBlock + 1},       {vEOpenMode_Read, false, 5 * kWindow + 17},
        {vEOpenMode_ReadWrite, false, 5 * kWindow + 17},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << "mode " << row.mode << " behind " << row.writeBehind << " count " << row.count);
        SizeAskingStream f;
        f.SetWriteBehind(row.writeBehind);
        ASSERT_TRUE(f.Open(path.c_str(), row.mode));
        f.askedAt.clear();
        Bytes buffer(row.count);
        ASSERT_TRUE(row.mode == vEOpenMode_Read ? f.Read(buffer.data(), row.count) : f.Write(data.data(), row.count));
        // Where the loop moves: behind each whole window written, or where each window read ends
        // (a moved reading window keeps 2730 bytes in front of its position).
        const uint32_t step = row.mode == vEOpenMode_Write ? kWindow : kWindow - 2730;
        for (uint32_t at = kWindow; at < row.count; at += step)
            EXPECT_EQ(f.askedAt.count(at), 1u) << "not asked at " << at;
        EXPECT_TRUE(f.Close());
    }
}

TEST(FileStream, LargeWritesEndAsTheWindowByWindowLoopEnds)
{
    // Catches a straight write that leaves other bytes in the file when the call returns (bytes
    // that the loop still gathers must not be there yet), another Tell or size, other bytes
    // gathered for Seek and Close, or a tail that is not in the window.
    const Bytes content = vtest::Pattern(20000, 22);
    for (uint32_t mode : {uint32_t(vEOpenMode_Write), uint32_t(vEOpenMode_ReadWrite)})
        for (bool writeBehind : {false, true})
            for (uint32_t start : kStartPositions)
                for (uint32_t count : kLargeCounts)
                {
                    SCOPED_TRACE(testing::Message() << "mode " << mode << " behind " << writeBehind << " at "
                                                    << start << " count " << count);
                    Pair pair(content, mode, writeBehind);
                    pair.SameWrite("a small write first", vtest::Pattern(start, 23));
                    pair.SameWrite("the large write", vtest::Pattern(count, 24));
                    pair.SameWrite("a write behind it", vtest::Pattern(300, 25));
                    pair.Same("a Seek back", [](vCFileStream& f, bool) { return f.Seek(7, vESeekMode_Begin); });
                    pair.SameWrite("a write there", vtest::Pattern(9000, 26));
                    pair.SameClose();
                    if (testing::Test::HasFailure())
                        return;
                }
}

TEST(FileStream, LargeWriteFailingMidwayFailsAsTheLoopFails)
{
    // Catches a failure inside a straight write that is reported by another call, with another
    // Tell or record, or leaves other bytes in the file or gathered: a limit on the file's length
    // falls inside the stretch, in a whole window, on a window's or a block's edge, or inside the
    // gathered bytes sent first; and a size that leaves out the windows written back before the
    // failure, which a Seek to the start and back to the end shows.
    const uint32_t count = 3 * kBlock + 4000;
    const Bytes data = vtest::Pattern(count, 27);
    const uint64_t limits[] = {kWindow + 5,  2 * kWindow, 2 * kWindow + 1, kBlock - 1, kBlock,
                               kBlock + 100, 2 * kBlock + kWindow, count - 4000, count - 1};
    for (bool writeBehind : {false, true})
        for (uint32_t start : {0u, 4095u})
            for (uint64_t limit : limits)
            {
                SCOPED_TRACE(testing::Message() << "behind " << writeBehind << " at " << start << " limit " << limit);
                Pair pair(Bytes(), vEOpenMode_Write, writeBehind);
                pair.SameWrite("a small write first", vtest::Pattern(start, 28));
                {
                    vtest::FileSizeLimit limited(limit);
                    if (!limited.Available())
                        GTEST_SKIP() << "this system has no limit on the length of a process's files";
                    pair.SameWrite("the large write", data);
                    // The size counts the windows written back before the failing one.
                    pair.Same("Seek(0)", [](vCFileStream& f, bool) { return f.Seek(0, vESeekMode_Begin); });
                    pair.Same("Seek(0, End)", [](vCFileStream& f, bool) { return f.Seek(0, vESeekMode_End); });
                    pair.SameWrite("a write after it", vtest::Pattern(100, 29));
                    pair.SameClose();
                }
                if (testing::Test::HasFailure())
                    return;
            }
}

TEST(FileStream, LargeWriteFailingInsideAnEarlySendKeepsWhatTheLoopKeeps)
{
    // Catches a straight write that, when the write-behind block sent early (its gathered bytes
    // do not start on a window's edge, so the run's pieces never fill it exactly) fails, drops the
    // failing store's own bytes, which the loop still gathers after the failure: the Seek
    // elsewhere that follows sends them, once the limit is gone.
    const uint32_t count = 3 * kBlock;
    const Bytes data = vtest::Pattern(count, 32);
    // Gathered before the large write: 5000 .. 8191. The early send covers 5000 up to 5000 + 257112.
    const uint64_t limits[] = {5050, 8191, 100000, 5000 + 257112 - 1};
    for (uint64_t limit : limits)
    {
        SCOPED_TRACE(testing::Message() << "limit " << limit);
        Pair pair(Bytes(), vEOpenMode_Write, true);
        pair.SameWrite("the first bytes", vtest::Pattern(6000, 33));
        pair.Same("Seek(5000)", [](vCFileStream& f, bool) { return f.Seek(5000, vESeekMode_Begin); }, true);
        pair.SameWrite("a write there", vtest::Pattern(100, 34));
        pair.Same("Seek(5100), where the gathered bytes end", [](vCFileStream& f, bool) { return f.Seek(5100, vESeekMode_Begin); }, true);
        {
            vtest::FileSizeLimit limited(limit);
            if (!limited.Available())
                GTEST_SKIP() << "this system has no limit on the length of a process's files";
            pair.SameWrite("the large write", data);
        }
        pair.Same("a Seek elsewhere", [](vCFileStream& f, bool) { return f.Seek(10, vESeekMode_Begin); }, true);
        pair.SameClose();
        if (testing::Test::HasFailure())
            return;
    }
}

TEST(FileStream, LargeReadOfAFileShortenedBehindTheStreamFailsAsTheLoopFails)
{
    // Catches a straight read that serves bytes the file no longer holds, or fails with another
    // Tell or record than the loop, whose window move meets the end first; a file that ends
    // exactly where a window of the loop ends tells whether that window still counts as whole.
    const uint32_t fileSize = 3 * kBlock;
    const Bytes content = vtest::Pattern(fileSize, 30);
    // kWindow + 5461: exactly where the window placed by the first move ends.
    for (uint32_t shortened : {5000u, kWindow + 3, kWindow + 5461, kBlock - 1, kBlock + 7000, 2 * kBlock + 1})
    {
        SCOPED_TRACE(shortened);
        Pair pair(content, vEOpenMode_Read, false);
        pair.SameRead("a first read", 4000);
        std::filesystem::resize_file(pair.straightPath, shortened);
        std::filesystem::resize_file(pair.loopPath, shortened);
        pair.SameRead("the large read", fileSize - 4000 - 10);
        pair.SameRead("a read after it", 10);
        pair.Same("a Seek back", [](vCFileStream& f, bool) { return f.Seek(100, vESeekMode_Begin); });
        pair.SameRead("a read there", 3000);
        if (testing::Test::HasFailure())
            return;
    }
}

TEST(FileStream, LargeReadsAfterEarlierReadsEndAsTheLoopEnds)
{
    // Catches a straight read that starts inside a read-ahead block filled by an earlier move
    // and takes the block's head from its start instead of from the read's offset: the large
    // table's first read never crosses a window, so no block is filled before its large read.
    const uint32_t fileSize = 3 * kBlock + 12345;
    const Bytes content = vtest::Pattern(fileSize, 31);
    const std::vector<uint32_t> sequences[] = {
        {10, 9000, 100000},            // the second read crosses the first window and fills a block
        {10, 9000, kBlock},            // the large read runs past the block's end
        {10, 20000, 5 * kWindow + 17}, // a block reached through several moves
    };
    for (uint32_t mode : {uint32_t(vEOpenMode_Read), uint32_t(vEOpenMode_ReadWrite)})
        for (const std::vector<uint32_t>& counts : sequences)
        {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " last count " << counts.back());
            Pair pair(content, mode, false);
            for (uint32_t count : counts)
                pair.SameRead("a read", count);
            pair.SameRead("a read behind it", 100);
            pair.Same("a step back", [](vCFileStream& f, bool) { return f.Seek(-3000, vESeekMode_Current); });
            pair.SameRead("a read there", 50);
            pair.SameClose(mode != vEOpenMode_Read);
            if (testing::Test::HasFailure())
                return;
        }
}

} // namespace
