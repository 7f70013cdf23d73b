#include "failing_allocation.h"
#include "ve_string.h"
#include "ve_stringheap_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

std::string Text(const vCString& s) { return std::string(s.GetText(), s.GetLength()); }

// The block as stored: header, characters and the terminating NUL.
std::string Block(const vCString& s)
{
    const uint32_t length = s.GetLength();
    const uint32_t header = length < 255 ? 1 : 5;
    return std::string(reinterpret_cast<const char*>(s.GetBlock()), header + length + 1);
}

std::string Chars(uint32_t count, char first = 'a')
{
    std::string text(count, ' ');
    for (uint32_t i = 0; i < count; ++i)
        text[i] = static_cast<char>(first + i % 26);
    return text;
}

vCString Make(const std::string& text) { return vCString().AssignBuffer(text.data(), static_cast<uint32_t>(text.size())); }

// Checks the canonical form: the header the length calls for, the characters, the NUL.
void ExpectCanonical(const vCString& s, const std::string& expected)
{
    const auto length = static_cast<uint32_t>(expected.size());
    ASSERT_EQ(s.GetLength(), length);
    std::string header;
    if (length < 255)
        header = std::string(1, static_cast<char>(length));
    else
        header = std::string("\xFF", 1) + std::string(reinterpret_cast<const char*>(&length), 4);
    EXPECT_EQ(Block(s), header + expected + std::string(1, '\0'));
    EXPECT_EQ(s.GetText()[length], '\0');
}

TEST(String, DocumentedBlocks)
{
    // Catches wrong header bytes or a missing NUL in the two forms.
    EXPECT_EQ(Block(vCString()), std::string("\0\0", 2));
    EXPECT_EQ(Block(vCString("abc")), std::string("\x03" "abc\0", 5));
    const vCString s255 = Make(Chars(255));
    EXPECT_EQ(Block(s255).substr(0, 5), std::string("\xFF\xFF\0\0\0", 5));
    const vCString s300 = Make(Chars(300));
    EXPECT_EQ(Block(s300).substr(0, 5), std::string("\xFF\x2C\x01\0\0", 5));
    EXPECT_EQ(Text(s300), Chars(300));
}

TEST(String, FormFollowsTheLengthAtTheBoundary)
{
    // Catches an off-by-one in the short/long test (254 short, 255 long).
    for (uint32_t length : {0u, 1u, 253u, 254u, 255u, 256u, 70000u})
    {
        SCOPED_TRACE(length);
        ExpectCanonical(Make(Chars(length)), Chars(length));
        ExpectCanonical(vCString(Chars(length).c_str()), Chars(length));
    }
}

TEST(String, AbsentTextsGiveTheEmptyString)
{
    // Catches a dereference of a null text.
    ExpectCanonical(vCString(nullptr), "");
    vCString s("abc");
    s.AssignText(nullptr);
    ExpectCanonical(s, "");
    s.AssignBuffer(nullptr, 0);
    ExpectCanonical(s, "");
}

TEST(String, AssignBufferLengthRule)
{
    // Catches measuring a text that came with a length, or not measuring one that came without.
    vCString s;
    s.AssignBuffer("hello\0world", 0);
    ExpectCanonical(s, "hello");
    s.AssignBuffer("hello\0world", 11);
    ExpectCanonical(s, std::string("hello\0world", 11));
    s.AssignBuffer(nullptr, 5);
    ASSERT_EQ(s.GetLength(), 5u);
    EXPECT_EQ(s.GetBlock()[0], 5);
    EXPECT_EQ(s.GetText()[5], '\0');
    std::memcpy(s.GetText(), "12345", 5);
    ExpectCanonical(s, "12345");
    s.AssignBuffer(nullptr, 300);
    ASSERT_EQ(s.GetLength(), 300u);
    EXPECT_EQ(s.GetBlock()[0], 255);
    EXPECT_EQ(s.GetText()[300], '\0');
}

TEST(String, AssignCrossesTheFormBoundaryBothWays)
{
    // Catches characters left at the old offset when the header size changes.
    vCString s("abc");
    s.Assign(Make(Chars(300, 'A')));
    ExpectCanonical(s, Chars(300, 'A'));
    s.Assign(vCString("xyz"));
    ExpectCanonical(s, "xyz");
    s.Assign(s);
    ExpectCanonical(s, "xyz");
    s.Assign(vCString());
    ExpectCanonical(s, "");
}

TEST(String, NulBytesSurviveAssignAndAppend)
{
    // Catches a copy that stops at the first NUL of a string written with a length.
    const std::string withNul("a\0b", 3);
    vCString s;
    s.Assign(Make(withNul));
    ExpectCanonical(s, withNul);
    s.Append(Make(withNul));
    ExpectCanonical(s, withNul + withNul);
}

struct AppendRow
{
    uint32_t before;
    uint32_t added;
    const char* why;
};

TEST(String, AppendKeepsTheOldCharacters)
{
    // Catches losing or shifting the first part when the form changes or the block moves.
    const AppendRow rows[] = {
        {250, 10, "crosses into the long form"},
        {244, 10, "ends at 254, still short"},
        {245, 10, "ends at exactly 255"},
        {255, 1, "already long"},
        {0, 0, "empty onto empty"},
        {3, 0, "nothing appended"},
        {100, 5000, "grows far beyond the block"},
    };
    for (const AppendRow& row : rows)
    {
        SCOPED_TRACE(row.why);
        vCString s = Make(Chars(row.before, 'a'));
        const vCString tail = Make(Chars(row.added, 'A'));
        s.Append(tail);
        ExpectCanonical(s, Chars(row.before, 'a') + Chars(row.added, 'A'));
        ExpectCanonical(tail, Chars(row.added, 'A'));
    }
}

TEST(String, AppendAcrossAMovingBlock)
{
    // Catches reading the first part from a block that Reallocate has already released:
    // other live strings around it make the heap move the block as it grows.
    vCString s = Make(Chars(1, 'a'));
    std::string model = Chars(1, 'a');
    for (int i = 0; i < 400; ++i)
    {
        vCString neighbour = Make(Chars(static_cast<uint32_t>(i % 40)));
        const vCString piece = Make(Chars(static_cast<uint32_t>(i % 7 + 1), static_cast<char>('A' + i % 20)));
        s.Append(piece);
        model += Chars(static_cast<uint32_t>(i % 7 + 1), static_cast<char>('A' + i % 20));
        ASSERT_EQ(Text(s), model) << "after append " << i;
    }
    ExpectCanonical(s, model);
}

TEST(String, AppendToItself)
{
    // Catches reading the source after the block it lives in has moved.
    vCString s = Make(Chars(200));
    s.Append(s);
    ExpectCanonical(s, Chars(200) + Chars(200));
}

TEST(String, AssignFromItsOwnText)
{
    // Catches characters copied from the string's own block after Reallocate moved or released
    // it (use after free under the sanitizers, wrong content elsewhere), or a form change that
    // overwrote them first. The result must be that of std::string::assign.
    enum Call
    {
        kRest,     // AssignBuffer(text + k, all that follows)
        kPart,     // AssignBuffer(text + k, up to 100 characters)
        kMeasured, // AssignBuffer(text + k, 0): measured up to the NUL
        kText,     // AssignText(text + k)
    };
    for (uint32_t length : {300u, 40u})
    {
        const std::string chars = Chars(length);
        for (uint32_t offset : {0u, 10u, 255u, length})
        {
            if (offset > length)
                continue;
            for (Call call : {kRest, kPart, kMeasured, kText})
            {
                SCOPED_TRACE(testing::Message() << length << " chars, from " << offset << ", call " << call);
                const uint32_t count = call == kPart ? std::min(100u, length - offset) : length - offset;
                // A neighbour behind the string, so that its block cannot grow or shrink in place.
                vCString s = Make(chars);
                const vCString neighbour = Make(Chars(length, 'A'));
                const char* text = s.GetText() + offset;
                if (call == kRest || call == kPart)
                    s.AssignBuffer(text, count);
                else if (call == kMeasured)
                    s.AssignBuffer(text, 0);
                else
                    s.AssignText(text);
                ExpectCanonical(s, std::string(chars).assign(chars.data() + offset, count));
                ExpectCanonical(neighbour, Chars(length, 'A'));
            }
        }
    }
    EXPECT_EQ(vSStringHeapState::Global().Check(), nullptr);
}

TEST(String, AppendWhoseLengthsReach4GiBIsRefused)
{
    // Catches the summed length computed in 32 bits: 2^31 + 2^31 would wrap to 0, the block
    // would shrink and the characters of the second string overrun it.
    vCString a;
    vCString b;
    try
    {
        // Never written: the characters stay untouched memory, so only the address space is used.
        a.AssignBuffer(nullptr, 0x80000000u);
        b.AssignBuffer(nullptr, 0x80000000u);
    }
    catch (const std::bad_alloc&)
    {
        GTEST_SKIP() << "two strings of 2 GiB cannot be had here (32-bit address space or little memory)";
    }
    a.GetText()[0] = 'x';
    const unsigned char* const block = a.GetBlock();
    EXPECT_THROW(a.Append(b), std::bad_alloc);
    EXPECT_EQ(a.GetBlock(), block);
    EXPECT_EQ(a.GetLength(), 0x80000000u);
    EXPECT_EQ(a.GetText()[0], 'x');
    EXPECT_EQ(a.GetText()[0x80000000u], '\0');
    a.AssignText("");
    b.AssignText("");
    EXPECT_EQ(vSStringHeapState::Global().Check(), nullptr);
}

struct RemoveRow
{
    uint32_t length;
    uint32_t count;
    const char* why;
};

TEST(String, RemoveFromEnd)
{
    // Catches keeping the wrong characters when the form changes, and unsigned underflow.
    const RemoveRow rows[] = {
        {260, 10, "long to short: characters move to byte 1"},
        {260, 5, "long stays long at 255"},
        {255, 1, "255 to 254"},
        {10, 0, "count 0 changes nothing"},
        {10, 10, "count equal to the length"},
        {10, 0xFFFFFFFFu, "count far above the length"},
        {300, 300, "long to empty"},
        {0, 3, "empty stays empty"},
    };
    for (const RemoveRow& row : rows)
    {
        SCOPED_TRACE(row.why);
        vCString s = Make(Chars(row.length));
        s.RemoveFromEnd(row.count);
        const uint32_t kept = row.count >= row.length ? 0 : row.length - row.count;
        ExpectCanonical(s, Chars(row.length).substr(0, kept));
    }
}

TEST(String, ConcatForms)
{
    // Catches a text passed with length 0 not being measured, and wrong order of the parts.
    const vCString path("C:\\music");
    ExpectCanonical(Concat(path, "\\song.wav"), "C:\\music\\song.wav");
    ExpectCanonical(Concat("Cannot open the file \"", path), "Cannot open the file \"C:\\music");
    ExpectCanonical(Concat(path, path), "C:\\musicC:\\music");
    ExpectCanonical(Concat(vCString(), vCString()), "");
    ExpectCanonical(vCString::Concat(nullptr, 0, "abc", 0), "abc");
    ExpectCanonical(vCString::Concat("ab\0cd", 5, "x\0y", 3), std::string("ab\0cdx\0y", 8));
    ExpectCanonical(Concat(Make(Chars(200)), Make(Chars(100, 'A'))), Chars(200) + Chars(100, 'A'));
}

TEST(String, LengthsNear4GiBAreRefusedAndLeaveTheString)
{
    // Catches a block size (header + length + NUL) that wraps past 2^32 and asks the heap for a
    // few bytes, or a Concat whose summed length wraps: the characters would overrun the block.
    // Such sizes fail as an exhausted heap does, before the string changes.
    const uint32_t lengths[] = {
        0xFFFFFFF0u, // a block of 0xFFFFFFF6 bytes, more than the heap can hand out with its header
        0xFFFFFFF9u, // a block of exactly 0xFFFFFFFF bytes
        0xFFFFFFFAu, // the first length whose block size wraps, to 0
        0xFFFFFFFFu, //
    };
    for (uint32_t length : lengths)
    {
        SCOPED_TRACE(length);
        vCString s("kept");
        const unsigned char* const block = s.GetBlock();
        EXPECT_THROW(s.AssignBuffer(nullptr, length), std::bad_alloc);
        EXPECT_EQ(s.GetBlock(), block);
        ExpectCanonical(s, "kept");
    }
    const char a[] = "a";
    const char b[] = "b";
    // The lengths are trusted; neither text is read once the sum is refused.
    EXPECT_THROW(vCString::Concat(a, 0xFFFFFFF0u, b, 0x20u), std::bad_alloc);
    EXPECT_THROW(vCString::Concat(a, 0x80000000u, b, 0x80000000u), std::bad_alloc);
    EXPECT_EQ(vSStringHeapState::Global().Check(), nullptr);
}

TEST(String, CopyAndMoveKeepEachStringOnItsOwnBlock)
{
    // Catches two strings sharing a block (double free, or a change showing through both).
    vCString a("first");
    vCString b(a);
    b.Append(vCString("!"));
    ExpectCanonical(a, "first");
    ExpectCanonical(b, "first!");
    vCString c(std::move(b));
    ExpectCanonical(c, "first!");
    ExpectCanonical(b, ""); // NOLINT(bugprone-use-after-move): a moved-from string is empty and usable
    a = std::move(c);
    ExpectCanonical(a, "first!");
}


// The process-wide heap replaced by a fresh one for the life of this object, whose chunks, large
// blocks and tables fail while a vtest::FailingAllocations lives; the strings made meanwhile must
// be gone before it ends.
class FreshGlobalHeap
{
public:
    FreshGlobalHeap() : m_saved(vSStringHeapState::Global())
    {
        vSStringHeapState fresh;
        fresh.general.allocate = &Allocate;
        vSStringHeapState::Global() = fresh;
    }
    ~FreshGlobalHeap()
    {
        vSStringHeapState::Global().ReleaseEverything();
        vSStringHeapState::Global() = m_saved;
    }
    FreshGlobalHeap(const FreshGlobalHeap&) = delete;
    FreshGlobalHeap& operator=(const FreshGlobalHeap&) = delete;

private:
    static void* Allocate(void*, size_t bytes)
    {
        if (vtest::RefuseAllocation(bytes))
            throw std::bad_alloc();
        return ::operator new(bytes);
    }

    vSStringHeapState m_saved;
};

// Strings through a sequence of every writing operation, on a heap whose pools are kept full, so
// that a pooled block as well as a large one needs the general heap (a new chunk).
class StringRun
{
public:
    static constexpr size_t kCalls = 13;

    StringRun() { FillThePools(); }

    void Call(size_t i)
    {
        static const std::string long300 = Chars(300, 'p');
        switch (i)
        {
        case 0: m_a.AssignText(long300.c_str()); break;             // pooled to large
        case 1: m_b.AssignText("short"); break;                     // a pooled block
        case 2: m_a.Append(m_b); break;                             // a large block moves
        case 3: m_b.Assign(m_a); break;                             // pooled to large
        case 4: m_c = Concat(m_a, "tail"); break;                   // a new string
        case 5: m_a.RemoveFromEnd(200); break;                      // long to short: characters moved first
        case 6: m_a.AssignBuffer(m_a.GetText() + 3, 50); break;     // from its own characters
        case 7: m_a.Append(m_a); break;                             // to itself
        case 8: m_d = vCString(std::move(m_b)); break;              // the moved-from string needs a block
        case 9: m_c.RemoveFromEnd(100); break;                      // stays long
        case 10: m_d.AssignBuffer(nullptr, 400); break;             // to be filled by the caller
        case 11: m_a = vCString(Concat("x", m_c)); break;           // a copy of a new string
        case 12: m_c.AssignText(""); break;                         // long to empty
        }
        // Full pools again for the next call, unless this call was made to fail.
        if (!vtest::g_allocationGate.armed)
            FillThePools();
    }

    std::string Observe() const
    {
        std::string state;
        for (const vCString* s : {&m_a, &m_b, &m_c, &m_d})
        {
            // The characters of a string filled by its caller are not its own to compare.
            const bool unfilled = s == &m_d && s->GetLength() == 400;
            state += std::to_string(s->GetLength()) + ":" + (unfilled ? std::string("?") : Block(*s)) + "|";
        }
        const char* problem = vSStringHeapState::Global().Check();
        return state + (problem != nullptr ? problem : "heap sound");
    }
    std::string Inside() const
    {
        std::string blocks;
        for (const vCString* s : {&m_a, &m_b, &m_c, &m_d})
            blocks += std::to_string(reinterpret_cast<uintptr_t>(s->GetBlock())) + " ";
        return blocks + Observe();
    }

private:
    // Whether a page of the class's ring has a free block.
    static bool HasRoom(uint32_t k)
    {
        vSStringHeapPage* const current = vSStringHeapState::Global().currentPages[k];
        vSStringHeapPage* page = current;
        do
        {
            if (page->freeHead != 0)
                return true;
            page = page->next;
        } while (page != current);
        return false;
    }
    void FillThePools()
    {
        const vSStringHeapState& heap = vSStringHeapState::Global();
        for (uint32_t k = 0; k < vStringHeapLayout::kClassCount; ++k)
        {
            const std::string text = Chars((8u << k) - 2); // a block of exactly the class's size
            while (HasRoom(k))
                m_filler.push_back(std::make_unique<vCString>(text.c_str()));
        }
        const std::string small = Chars(6);
        while (heap.newestChunk[vStringHeapLayout::kChunkPagesLeftOffset] != 0 || HasRoom(0))
            m_filler.push_back(std::make_unique<vCString>(small.c_str()));
    }

    FreshGlobalHeap m_heap; // first made, last gone
    std::vector<std::unique_ptr<vCString>> m_filler;
    vCString m_a, m_b, m_c, m_d;
};

TEST(String, ExhaustedHeapLeavesEveryStringAsItWas)
{
    // Catches a string changed before its new block is had: RemoveFromEnd moved the characters of
    // a long string to byte 1 before a move to a smaller block that could fail, and the move
    // constructor took the block first and then raised std::bad_alloc from a noexcept function.
    // Every call of the sequence is made to fail at each of its allocations; the strings and the
    // heap must be as before, and the sequence must end as it does when nothing fails.
    const uint32_t raised = vtest::SweepAllocationFailures<StringRun>();
    EXPECT_GE(raised, 8u);
}

} // namespace
