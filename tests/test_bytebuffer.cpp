#include "ve_bytebuffer.h"

#include <gtest/gtest.h>

#include "failing_allocation.h"
#include "test_support.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace {

// Every byte from size through the extra byte behind capacity must be zero.
void ExpectZeroTail(const vCByteBuffer& b)
{
    for (uint32_t i = b.GetSize(); i <= b.GetCapacity(); ++i)
        ASSERT_EQ(b.GetData()[i], 0) << "byte " << i;
}

void Fill(vCByteBuffer& b, unsigned char value)
{
    for (uint32_t i = 0; i < b.GetSize(); ++i)
        b.GetData()[i] = value;
}

TEST(ByteBuffer, ReserveGrowsByHalfOrToTheNeedAndNeverShrinks)
{
    // Catches a wrong growth rule, a shrinking capacity, or an unzeroed new tail.
    struct Row
    {
        uint32_t need;
        uint32_t capacity;
    } const rows[] = {
        {1, 1},         // first block: exactly the need
        {1, 1},         // no growth when the need fits
        {2, 2},         // 1 * 3 / 2 = 1 < 2: the need wins
        {3, 3},         // 2 * 3 / 2 = 3
        {4, 4},         // 3 * 3 / 2 = 4
        {5, 6},         // 4 * 3 / 2 = 6 beats the need
        {100, 100},     // a large need wins
        {0, 100},       // never shrinks
        {8191, 8191},   // the file stream's window
    };
    vCByteBuffer b;
    EXPECT_EQ(b.GetData(), nullptr);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.need);
        b.Reserve(row.need);
        EXPECT_EQ(b.GetCapacity(), row.capacity);
        EXPECT_EQ(b.GetSize(), 0u);
        ExpectZeroTail(b);
    }
}

TEST(ByteBuffer, ResizeZeroesWhatItDropsAndWhatItAdds)
{
    // Catches stale bytes reappearing after a shrink and grow, which would break data[size] == 0.
    vCByteBuffer b;
    b.Resize(10);
    Fill(b, 0xAB);
    b.Resize(4);
    ExpectZeroTail(b);
    b.Resize(10);
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(b.GetData()[i], i < 4 ? 0xAB : 0) << i;
    ExpectZeroTail(b);
}

TEST(ByteBuffer, WriteAtGrowsOverGapsAndKeepsTheRest)
{
    // Catches a write that does not grow the size, leaves a gap unzeroed or copies on length 0.
    vCByteBuffer b;
    const unsigned char abc[] = {'a', 'b', 'c'};
    b.WriteAt(5, abc, 3);
    ASSERT_EQ(b.GetSize(), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.GetData()), 9), std::string("\0\0\0\0\0abc\0", 9));
    b.WriteAt(1, abc, 2); // inside: size unchanged
    EXPECT_EQ(b.GetSize(), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.GetData()), 8), std::string("\0ab\0\0abc", 8));
    b.WriteAt(12, nullptr, 0); // nothing copied, size still follows the offset
    EXPECT_EQ(b.GetSize(), 12u);
    ExpectZeroTail(b);
}

TEST(ByteBuffer, ClearZeroesAndKeepsTheBlock)
{
    // Catches a Clear that frees the block (the window reuses it) or leaves bytes behind.
    vCByteBuffer b;
    b.Resize(50);
    Fill(b, 0x5A);
    const unsigned char* block = b.GetData();
    const uint32_t capacity = b.GetCapacity();
    b.Clear();
    EXPECT_EQ(b.GetSize(), 0u);
    EXPECT_EQ(b.GetData(), block);
    EXPECT_EQ(b.GetCapacity(), capacity);
    ExpectZeroTail(b);
}

TEST(ByteBuffer, GrowthNearTheLimitStopsThereAndNeverWraps)
{
    // Catches the growth step cut to 32 bits (a capacity that ends below the need, or at 0) and a
    // capacity whose block of capacity + 1 bytes has no 32-bit size.
    struct Row
    {
        uint32_t capacity;
        uint64_t need;
        uint32_t grown; // 0: refused with std::bad_alloc
    } const rows[] = {
        {4, 5, 6},
        {0xAAAAAAA9u, 0xAAAAAAAAu, 0xFFFFFFFDu}, // the last step by half that fits
        {0xAAAAAAAAu, 0xAAAAAAABu, 0xFFFFFFFEu}, // half again would be 2^32 - 1: stops at the limit
        {0xAAAAAAABu, 0xAAAAAAACu, 0xFFFFFFFEu}, // half again would be 2^32, 0 in 32 bits
        {0x10u, 0xFFFFFFF0u, 0xFFFFFFF0u},       // the need wins
        {0xFFFFFFF0u, 0xFFFFFFFEu, 0xFFFFFFFEu}, // the largest capacity
        {0x10u, 0xFFFFFFFFu, 0},                 // its block would be 2^32 bytes
        {0xFFFFFFFEu, 0xFFFFFFFFu, 0},
        {0, uint64_t(1) << 32, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << std::hex << row.capacity << " " << row.need);
        if (row.grown == 0)
            EXPECT_THROW(vCByteBuffer::GrownCapacity(row.capacity, row.need), std::bad_alloc);
        else
            EXPECT_EQ(vCByteBuffer::GrownCapacity(row.capacity, row.need), row.grown);
    }
}

// The buffer holds exactly "abc" in the block it had: a refused call changed nothing.
void ExpectAbc(const vCByteBuffer& b, const unsigned char* block, uint32_t capacity)
{
    EXPECT_EQ(b.GetData(), block);
    EXPECT_EQ(b.GetCapacity(), capacity);
    ASSERT_EQ(b.GetSize(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.GetData()), 4), std::string("abc\0", 4));
}

TEST(ByteBuffer, SizesWithNo32BitFormAreRefusedBeforeAnythingChanges)
{
    // Catches capacity + 1 wrapping to 0 (a tiny block claiming 4 GiB, then written past), a
    // WriteAt whose end wraps and copies far outside the block, and a refusal that has already
    // resized or zeroed something.
    static const unsigned char source[0x20] = {1, 2, 3};
    struct Row
    {
        const char* call;
        void (*act)(vCByteBuffer&);
    } const rows[] = {
        {"Reserve(0xFFFFFFFF)", [](vCByteBuffer& b) { b.Reserve(0xFFFFFFFFu); }},
        {"Resize(0xFFFFFFFF)", [](vCByteBuffer& b) { b.Resize(0xFFFFFFFFu); }},
        {"WriteAt(0xFFFFFFF0, 0x20)", [](vCByteBuffer& b) { b.WriteAt(0xFFFFFFF0u, source, 0x20); }},
        {"WriteAt(0xFFFFFFF0, 0x10)", [](vCByteBuffer& b) { b.WriteAt(0xFFFFFFF0u, source, 0x10); }},
        {"WriteAt(0xFFFFFFFF, 1)", [](vCByteBuffer& b) { b.WriteAt(0xFFFFFFFFu, source, 1); }},
        {"WriteAt(2, 0xFFFFFFFF)", [](vCByteBuffer& b) { b.WriteAt(2, source, 0xFFFFFFFFu); }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.call);
        vCByteBuffer b;
        b.WriteAt(0, "abc", 3);
        const unsigned char* const block = b.GetData();
        const uint32_t capacity = b.GetCapacity();
        EXPECT_THROW(row.act(b), std::bad_alloc);
        ExpectAbc(b, block, capacity);
    }
}

TEST(ByteBuffer, BlocksOfGigabytesGrowToTheLimitOrAreRefusedWhole)
{
    // Catches the same faults with real blocks: a buffer of 0xAAAAAAAA bytes grown to 0xFFFFFFF0
    // must reach the largest capacity and keep its bytes; where the address space cannot hold
    // such a block (32-bit builds), the refusal must leave the buffer as it was.
    if (!vtest::MemoryAvailable(uint64_t(8) << 30))
        GTEST_SKIP() << "needs 8 GiB of free memory, which this machine does not have to spare";
    vCByteBuffer b;
    b.WriteAt(0, "abc", 3);
    const uint32_t steps[] = {0xAAAAAAAAu, 0xFFFFFFF0u};
    for (uint32_t size : steps)
    {
        SCOPED_TRACE(testing::Message() << std::hex << size);
        const unsigned char* const block = b.GetData();
        const uint32_t size0 = b.GetSize();
        const uint32_t capacity = b.GetCapacity();
        try
        {
            b.Resize(size);
        }
        catch (const std::bad_alloc&)
        {
            EXPECT_EQ(b.GetData(), block);
            EXPECT_EQ(b.GetSize(), size0);
            EXPECT_EQ(b.GetCapacity(), capacity);
            EXPECT_EQ(std::memcmp(b.GetData(), "abc", 3), 0);
            GTEST_SKIP() << "a block of " << size << " bytes cannot be had here; the refusal changed nothing";
        }
        EXPECT_EQ(b.GetSize(), size);
        EXPECT_GE(b.GetCapacity(), size);
        EXPECT_EQ(std::memcmp(b.GetData(), "abc", 3), 0);
        EXPECT_EQ(b.GetData()[3], 0);
        EXPECT_EQ(b.GetData()[size - 1], 0);
        EXPECT_EQ(b.GetData()[b.GetCapacity()], 0);
    }
    EXPECT_EQ(b.GetCapacity(), 0xFFFFFFFEu); // 0xAAAAAAAA * 3 / 2 stops at the limit
    const unsigned char tail[0x20] = {7, 7, 7};
    const unsigned char* const block = b.GetData();
    EXPECT_THROW(b.WriteAt(0xFFFFFFF0u, tail, 0x20), std::bad_alloc);
    EXPECT_THROW(b.Resize(0xFFFFFFFFu), std::bad_alloc);
    EXPECT_EQ(b.GetData(), block);
    EXPECT_EQ(b.GetSize(), 0xFFFFFFF0u);
    b.WriteAt(0xFFFFFFE0u, tail, 0x1E); // the end reaches the largest capacity exactly
    EXPECT_EQ(b.GetSize(), 0xFFFFFFFEu);
    EXPECT_EQ(b.GetData()[0xFFFFFFE0u], 7);
    EXPECT_EQ(b.GetData()[0xFFFFFFFEu], 0);
}


// A byte buffer through a sequence whose every growth may fail: the block's address, the size,
// the capacity and every byte up to the extra one behind the capacity tell its whole state.
class ByteBufferRun
{
public:
    static constexpr size_t kCalls = 10;
    void Call(size_t i)
    {
        static const unsigned char bytes[300] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        switch (i)
        {
        case 0: m_buffer.Reserve(1); break;
        case 1: m_buffer.WriteAt(0, bytes, 5); break;
        case 2: m_buffer.Resize(40); break;
        case 3: m_buffer.WriteAt(35, bytes, 30); break;
        case 4: m_buffer.Reserve(100); break;
        case 5: m_buffer.Resize(3); break;
        case 6: m_buffer.WriteAt(2, bytes, 300); break;
        case 7: m_buffer.Clear(); break;
        case 8: m_buffer.Resize(1000); break;
        case 9: m_buffer.WriteAt(999, bytes, 12); break;
        }
    }
    std::string Observe() const
    {
        std::string state = std::to_string(m_buffer.GetSize()) + " " + std::to_string(m_buffer.GetCapacity()) + ":";
        if (m_buffer.GetData() != nullptr)
            state.append(reinterpret_cast<const char*>(m_buffer.GetData()), m_buffer.GetCapacity() + 1);
        return state;
    }
    // A failed growth must not even move the block.
    std::string Inside() const { return std::to_string(reinterpret_cast<uintptr_t>(m_buffer.GetData())) + " " + Observe(); }

private:
    vCByteBuffer m_buffer;
};

TEST(ByteBuffer, FailedReallocationLeavesTheBufferAsItWas)
{
    // Catches the result of a failed realloc stored before it is checked (the block then lost,
    // the buffer holding a null block), and a size or capacity changed before the block is had:
    // every call that grows the block is made to fail, and the buffer must be as before it and go
    // on to the end of the sequence as it does when nothing fails.
    const uint32_t raised = vtest::SweepAllocationFailures<ByteBufferRun>();
    EXPECT_GE(raised, 5u);
}

} // namespace
