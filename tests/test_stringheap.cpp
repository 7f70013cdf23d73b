#include "ve_string.h"
#include "ve_stringheap.h"
#include "ve_stringheap_state.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <new>
#include <random>
#include <set>
#include <vector>

using namespace vStringHeapLayout;

namespace {

// A heap state of the test's own, on a counted general heap that can be told to fail.
class TestHeap
{
public:
    // `setUp` false leaves the heap as the program finds it: set up by its first allocation.
    explicit TestHeap(bool setUp = true)
    {
        state.general.allocate = &CountedAllocate;
        state.general.release = &CountedRelease;
        state.general.context = this;
        if (setUp)
            state.Initialize();
    }
    ~TestHeap() { state.ReleaseEverything(); }
    TestHeap(const TestHeap&) = delete;
    TestHeap& operator=(const TestHeap&) = delete;

    vSStringHeapCensus Census() const
    {
        vSStringHeapCensus census;
        const char* problem = state.Check(&census);
        EXPECT_EQ(problem, nullptr) << problem;
        return census;
    }

    vSStringHeapState state;
    uint32_t generalRequests = 0;
    int requestsBeforeFailure = -1; // that many requests succeed, the next fails; -1: none fails
    size_t lastRequestBytes = 0; // of the most recent request, failed or not
    // Written just behind every block handed out from now on, where a read past its end finds it.
    uintptr_t wordBehindEachRequest = 0;

private:
    static void* CountedAllocate(void* context, size_t bytes)
    {
        auto* self = static_cast<TestHeap*>(context);
        self->lastRequestBytes = bytes;
        if (self->requestsBeforeFailure >= 0 && self->requestsBeforeFailure-- == 0)
            throw std::bad_alloc();
        ++self->generalRequests;
        auto* block = static_cast<unsigned char*>(::operator new(bytes + sizeof(uintptr_t)));
        std::memcpy(block + bytes, &self->wordBehindEachRequest, sizeof(uintptr_t));
        self->live.insert(block);
        return block;
    }
    static void CountedRelease(void* context, void* block)
    {
        auto* self = static_cast<TestHeap*>(context);
        // A release of anything but a block handed out would corrupt the general heap.
        if (self->live.erase(block) == 0)
        {
            ADD_FAILURE() << "the heap gave back " << block << ", which the general heap never gave it";
            return;
        }
        ::operator delete(block);
    }

    std::set<void*> live;
};

// Blocks of the six pages of a fresh heap.
constexpr uint32_t kFreshFreeBlocks = 493 + 250 + 126 + 63 + 31 + 15;

uint32_t Offset(const void* block) { return PageOffsetOf(block); }
unsigned char* Bytes(void* block) { return static_cast<unsigned char*>(block); }

bool StartBit(const void* block)
{
    const vSStringHeapPage* page = PageOf(block);
    return TestBit(page->Bitmap(), BitPairOf(Offset(block), page->shift));
}
bool ContinuationBit(const void* block)
{
    const vSStringHeapPage* page = PageOf(block);
    return TestBit(page->Bitmap(), BitPairOf(Offset(block), page->shift) + 1);
}

uint32_t ReadWordAt(const void* at) { return ReadWord(static_cast<const unsigned char*>(at)); }

void Fill(void* block, uint32_t size, uint32_t seed)
{
    for (uint32_t i = 0; i < size; ++i)
        Bytes(block)[i] = vtest::PatternByte(i, seed);
}
bool Holds(const void* block, uint32_t size, uint32_t seed)
{
    for (uint32_t i = 0; i < size; ++i)
        if (static_cast<const unsigned char*>(block)[i] != vtest::PatternByte(i, seed))
            return false;
    return true;
}

// Allocations of one class until the returned block lies at the given page offset.
void* AllocateUntilOffset(vSStringHeapState& heap, uint32_t size, uint32_t offset)
{
    for (;;)
    {
        void* block = heap.Allocate(size);
        if (Offset(block) == offset)
            return block;
    }
}

TEST(StringHeap, RequestSizesPickTheSmallestClassThatFits)
{
    // Catches an off-by-one at a class boundary, or 0 bytes sent anywhere but class 0.
    struct Row { uint32_t request; uint32_t blockSize; };
    const Row rows[] = {
        {0, 8},     // 0 bytes: class 0
        {1, 8},     //
        {8, 8},     // exactly a class size stays in that class
        {9, 16},    // one byte more takes the next class
        {16, 16},   //
        {17, 32},   //
        {33, 64},   //
        {65, 128},  //
        {128, 128}, //
        {129, 256}, //
        {256, 256}, // the largest pooled request
    };
    TestHeap heap;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.request);
        void* block = heap.state.Allocate(row.request);
        EXPECT_EQ(PageOf(block)->shift, Shift(ClassForSize(row.blockSize)));
        EXPECT_EQ(heap.state.CapacityOf(block), row.blockSize);
        uint32_t slot;
        EXPECT_FALSE(heap.state.IsLarge(block, slot));
        heap.state.Free(block);
    }
}

TEST(StringHeap, LargeBlockCarriesCapacityAndKeyedSlot)
{
    // Catches a wrong rounding of large sizes or a header the large-block test cannot recognise.
    TestHeap heap;
    void* block = heap.state.Allocate(257);
    EXPECT_EQ(ReadWordAt(Bytes(block) - 8), 260u);
    EXPECT_EQ(ReadWordAt(Bytes(block) - 4), 511u ^ 0xDEADBEEFu);
    EXPECT_EQ(ReadWordAt(Bytes(block) - 4), 0xDEADBF10u);
    EXPECT_EQ(heap.state.CapacityOf(block), 260u);
    uint32_t slot = 0;
    EXPECT_TRUE(heap.state.IsLarge(block, slot));
    EXPECT_EQ(slot, 511u);
    heap.state.Free(block);
}

TEST(StringHeap, FirstBlocksOfAFreshHeap)
{
    // Catches a wrong first-block offset or a free list not built even blocks first.
    struct Row { uint32_t size; uint32_t first; uint32_t second; };
    const Row rows[] = {
        {8, 152, 168},  // behind a 129-byte bitmap
        {16, 88, 120},  //
        {32, 56, 120},  //
        {64, 40, 168},  //
        {128, 32, 288}, //
        {256, 24, 536}, // behind a 5-byte bitmap
    };
    TestHeap heap;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.size);
        EXPECT_EQ(Offset(heap.state.Allocate(row.size)), row.first);
        EXPECT_EQ(Offset(heap.state.Allocate(row.size)), row.second);
    }
}

TEST(StringHeap, InitializeTakesOneChunkForSixClasses)
{
    // Catches pages handed out lowest first, a page at the chunk base used, or rings not closed.
    TestHeap heap;
    EXPECT_EQ(heap.generalRequests, 1u);
    const unsigned char* chunk = heap.state.newestChunk;
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk[0], 1u);
    EXPECT_EQ(ChunkNext(chunk), nullptr);
    EXPECT_GE(reinterpret_cast<uintptr_t>(ChunkPage(chunk, 1)), reinterpret_cast<uintptr_t>(chunk) + 12);
    EXPECT_LE(reinterpret_cast<uintptr_t>(ChunkPage(chunk, 7)) + 4096, reinterpret_cast<uintptr_t>(chunk) + 32779);
    for (uint32_t k = 0; k < kClassCount; ++k)
    {
        SCOPED_TRACE(k);
        vSStringHeapPage* page = heap.state.currentPages[k];
        EXPECT_EQ(page, ChunkPage(chunk, 7 - k));
        EXPECT_EQ(page->next, page);
        EXPECT_EQ(page->shift, 3 + k);
        EXPECT_EQ(page->blocksPerPage, kClasses[k].blocksPerPage);
        EXPECT_TRUE(TestBit(page->Bitmap(), kClasses[k].pastEndBit));
    }
    // A further call changes nothing.
    heap.state.Initialize();
    EXPECT_EQ(heap.generalRequests, 1u);
    EXPECT_EQ(heap.Census().pages, 6u);
}

TEST(StringHeap, FreshPageHandsOutEvenBlocksThenOdd)
{
    // Catches a free list built in address order, which would leave no room to grow in place.
    TestHeap heap;
    const uint32_t order[] = {0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13};
    vSStringHeapPage* page = heap.state.currentPages[5];
    for (uint32_t i : order)
    {
        void* block = heap.state.Allocate(256);
        EXPECT_EQ(PageOf(block), page);
        EXPECT_EQ(Offset(block), 24 + 256 * i) << "block " << i;
        EXPECT_TRUE(StartBit(block));
        EXPECT_FALSE(ContinuationBit(block));
    }
    EXPECT_EQ(page->freeHead, 0u);
}

TEST(StringHeap, NewPagesComeFromPageOneThenFromASecondChunk)
{
    // Catches page 1 left unused, or a new chunk taken before the newest one is used up.
    TestHeap heap;
    unsigned char* const firstChunk = heap.state.newestChunk;
    vSStringHeapPage* const firstPage = heap.state.currentPages[5];
    for (int i = 0; i < 15; ++i)
        heap.state.Allocate(256);
    void* sixteenth = heap.state.Allocate(256);
    EXPECT_EQ(PageOf(sixteenth), ChunkPage(firstChunk, 1));
    EXPECT_EQ(Offset(sixteenth), 24u);
    EXPECT_EQ(heap.generalRequests, 1u);
    // The new page joins the class ring in front of the full page and becomes current.
    EXPECT_EQ(heap.state.currentPages[5], PageOf(sixteenth));
    EXPECT_EQ(PageOf(sixteenth)->next, firstPage);
    EXPECT_EQ(firstPage->next, PageOf(sixteenth));

    // The next new page of any class: a second chunk, its highest page first.
    for (int i = 0; i < 31; ++i)
        heap.state.Allocate(128);
    void* next = heap.state.Allocate(128);
    EXPECT_EQ(heap.generalRequests, 2u);
    EXPECT_NE(heap.state.newestChunk, firstChunk);
    EXPECT_EQ(ChunkNext(heap.state.newestChunk), firstChunk);
    EXPECT_EQ(PageOf(next), ChunkPage(heap.state.newestChunk, 7));
    EXPECT_EQ(heap.Census().chunks, 2u);
}

TEST(StringHeap, OneGeneralRequestPerSevenPages)
{
    // Catches chunks taken per page or pages lost between chunks.
    TestHeap heap;
    for (int i = 0; i < 15 * 30; ++i)
        heap.state.Allocate(256);
    const vSStringHeapCensus census = heap.Census();
    EXPECT_EQ(census.pagesOfClass[5], 30u);
    EXPECT_EQ(census.pages, 35u);
    EXPECT_EQ(census.chunks, 5u);
    EXPECT_EQ(heap.generalRequests, 5u);
}

TEST(StringHeap, GrowsInPlaceIntoTheFreeBlockBehind)
{
    // Catches growth that copies, or a neighbour left on the free list or without its bit.
    TestHeap heap;
    void* block = heap.state.Allocate(8);
    ASSERT_EQ(Offset(block), 152u);
    void* behind = Bytes(block) + 8;
    EXPECT_EQ(heap.state.Reallocate(block, 16), block);
    EXPECT_TRUE(ContinuationBit(behind));
    EXPECT_FALSE(StartBit(behind));
    EXPECT_EQ(heap.state.CapacityOf(block), 16u);
    EXPECT_EQ(heap.state.moves, 0u);
    EXPECT_EQ(heap.Census().freeBlocks, kFreshFreeBlocks - 2);

    heap.state.Free(block);
    EXPECT_EQ(PageOf(block)->freeHead, Offset(behind));
    EXPECT_EQ(NextLink(Bytes(behind)), Offset(block));
    EXPECT_FALSE(ContinuationBit(behind));
    EXPECT_EQ(heap.Census().freeBlocks, kFreshFreeBlocks);
}

TEST(StringHeap, NeedOfTwoBlocksMovesEvenWithFreeBlocksBehind)
{
    // Catches growth in place by more than one block per call.
    TestHeap heap;
    void* block = heap.state.Allocate(8);
    Fill(block, 8, 1);
    void* moved = heap.state.Reallocate(block, 17);
    EXPECT_NE(moved, block);
    EXPECT_EQ(heap.state.CapacityOf(moved), 32u);
    EXPECT_EQ(heap.state.bytesMoved, 8u);
    EXPECT_TRUE(Holds(moved, 8, 1));
    EXPECT_FALSE(StartBit(block));
    heap.Census();
}

TEST(StringHeap, LargePooledSpanGrowsOrMovesToALargeBlock)
{
    // Catches a span that cannot pass 256 bytes, or a move that copies the request, not the span.
    {
        TestHeap heap;
        void* block = heap.state.Allocate(256);
        EXPECT_EQ(heap.state.Reallocate(block, 300), block);
        EXPECT_EQ(heap.state.CapacityOf(block), 512u);
        EXPECT_EQ(heap.state.Reallocate(block, 600), block);
        EXPECT_EQ(heap.state.CapacityOf(block), 768u);
        EXPECT_EQ(heap.state.moves, 0u);
        heap.Census();
    }
    {
        TestHeap heap;
        void* block = heap.state.Allocate(256);
        EXPECT_EQ(heap.state.Reallocate(block, 300), block);
        Fill(block, 512, 2);
        void* neighbour = heap.state.Allocate(256); // block 2, right behind the span
        EXPECT_EQ(Offset(neighbour), 24u + 512u);
        void* moved = heap.state.Reallocate(block, 600);
        uint32_t slot;
        EXPECT_TRUE(heap.state.IsLarge(moved, slot));
        EXPECT_EQ(heap.state.CapacityOf(moved), 600u);
        EXPECT_EQ(heap.state.bytesMoved, 512u);
        EXPECT_TRUE(Holds(moved, 512, 2));
        heap.Census();
    }
}

TEST(StringHeap, LastBlockOfAPageNeverGrowsInPlace)
{
    // Catches a missing past-the-end marker, which would let a span run off its block region.
    for (uint32_t k = 0; k < kClassCount; ++k)
    {
        SCOPED_TRACE(k);
        TestHeap heap;
        const vSStringHeapClass& c = kClasses[k];
        void* last = AllocateUntilOffset(heap.state, c.blockSize, c.regionEnd - c.blockSize);
        EXPECT_NE(heap.state.Reallocate(last, c.blockSize + 1), last);
        heap.Census();
    }
}

TEST(StringHeap, OneBlockReallocationTable)
{
    // Catches a wrong shrink threshold, a wrong growth limit, or 0 not releasing the block.
    struct Row { uint32_t blockSize; uint32_t smallestKept; };
    const Row rows[] = {
        {8, 2},    // 1 byte still moves, to another 8-byte block
        {16, 5},   //
        {32, 10},  //
        {64, 21},  //
        {128, 42}, //
        {256, 85}, // a third of the block size, rounded down
    };
    for (const Row& row : rows)
    {
        const uint32_t s = row.blockSize;
        for (uint32_t n = 0; n <= 2 * s + 1; ++n)
        {
            SCOPED_TRACE(testing::Message() << "block " << s << ", new size " << n);
            TestHeap heap;
            void* block = heap.state.Allocate(s); // its neighbour behind is free
            Fill(block, s, n);
            void* result = heap.state.Reallocate(block, n);
            if (n == 0)
            {
                EXPECT_EQ(result, nullptr);
                EXPECT_EQ(heap.Census().spans, 0u);
            }
            else if (n < row.smallestKept)
            {
                ASSERT_NE(result, block);
                EXPECT_EQ(heap.state.CapacityOf(result), BlockSize(ClassOfRequest(n)));
                EXPECT_EQ(heap.state.bytesMoved, n);
                EXPECT_TRUE(Holds(result, n, n));
            }
            else if (n <= 2 * s)
            {
                EXPECT_EQ(result, block);
                EXPECT_EQ(heap.state.CapacityOf(result), n <= s ? s : 2 * s);
                EXPECT_TRUE(Holds(result, s, n));
            }
            else
            {
                ASSERT_NE(result, block);
                EXPECT_EQ(heap.state.bytesMoved, s);
                EXPECT_TRUE(Holds(result, s, n));
            }
            heap.Census();
        }
    }
}

TEST(StringHeap, SpanOfFourBlocksShrinks)
{
    // Catches a shrink threshold taken from the block size where the span counts, or the reverse,
    // and continuation blocks given back without moving.
    struct Row { uint32_t size; bool stays; uint32_t capacityAfter; };
    const Row rows[] = {
        {32, true, 32}, // the whole span
        {10, true, 32}, // a third of the span
        {9, false, 16}, // below a third: moves, all four blocks released
        {8, true, 32},  // fits the first block: a third of the block size decides
        {2, true, 32},  //
        {1, false, 8},  //
        {0, false, 0},  // released whole
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.size);
        TestHeap heap;
        void* block = heap.state.Allocate(8);
        for (uint32_t size : {16u, 24u, 32u})
            ASSERT_EQ(heap.state.Reallocate(block, size), block);
        ASSERT_EQ(heap.state.CapacityOf(block), 32u);
        Fill(block, 32, 7);
        void* result = heap.state.Reallocate(block, row.size);
        EXPECT_EQ(result == block, row.stays);
        const vSStringHeapCensus census = heap.Census();
        if (row.size == 0)
        {
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(census.spans, 0u);
            EXPECT_EQ(census.continuationBlocks, 0u);
            continue;
        }
        EXPECT_EQ(heap.state.CapacityOf(result), row.capacityAfter);
        EXPECT_TRUE(Holds(result, row.size, 7));
        EXPECT_EQ(census.continuationBlocks, row.stays ? 3u : 0u);
    }
}

TEST(StringHeap, SpanIsReleasedWholeLastBlockFirst)
{
    // Catches a Free that releases only the first block of a span, or pushes it in another order.
    TestHeap heap;
    void* block = heap.state.Allocate(8);
    for (uint32_t size : {16u, 24u, 32u})
        ASSERT_EQ(heap.state.Reallocate(block, size), block);
    heap.state.Free(block);
    const vSStringHeapPage* page = PageOf(block);
    uint32_t offset = page->freeHead;
    for (uint32_t expected : {176u, 168u, 160u, 152u})
    {
        EXPECT_EQ(offset, expected);
        offset = NextLink(page->BlockAt(offset));
    }
    const vSStringHeapCensus census = heap.Census();
    EXPECT_EQ(census.continuationBlocks, 0u);
    EXPECT_EQ(census.freeBlocks, kFreshFreeBlocks);
    // Last in, first out.
    EXPECT_EQ(Offset(heap.state.Allocate(8)), 176u);
}

TEST(StringHeap, HandleTableSlotsFromTheTopAndItsGrowth)
{
    // Catches slots taken from the bottom, slot 0 handed out, a wrong growth formula, or a
    // released slot not reused first.
    TestHeap heap;
    std::vector<void*> blocks;
    uint32_t slot = 0;
    for (uint32_t i = 1; i <= 511; ++i)
    {
        blocks.push_back(heap.state.Allocate(300));
        ASSERT_TRUE(heap.state.IsLarge(blocks.back(), slot));
        ASSERT_EQ(slot, 512 - i);
    }
    EXPECT_EQ(heap.state.tableCapacity, 512u);
    EXPECT_EQ(heap.state.freeSlotHead, 0u);
    const uint32_t requestsBefore = heap.generalRequests;
    blocks.push_back(heap.state.Allocate(300));
    EXPECT_EQ(heap.state.tableCapacity, 1152u);
    EXPECT_EQ(heap.generalRequests, requestsBefore + 2); // the table and the block
    ASSERT_TRUE(heap.state.IsLarge(blocks.back(), slot));
    EXPECT_EQ(slot, 1151u);
    // Earlier blocks keep their slots in the grown table.
    ASSERT_TRUE(heap.state.IsLarge(blocks[0], slot));
    EXPECT_EQ(slot, 511u);

    heap.state.Free(blocks[100]); // slot 411
    void* reused = heap.state.Allocate(1000);
    ASSERT_TRUE(heap.state.IsLarge(reused, slot));
    EXPECT_EQ(slot, 411u);
    EXPECT_EQ(heap.Census().largeBlocks, 512u);

    // Slots 1150 down to 512 come next; then the table grows again, to 1952.
    for (uint32_t i = 0; i < 1150 - 512 + 1; ++i)
        heap.state.Allocate(400);
    EXPECT_EQ(heap.state.tableCapacity, 1152u);
    heap.state.Allocate(400);
    EXPECT_EQ(heap.state.tableCapacity, 1952u);
    heap.Census();
}

TEST(StringHeap, LargeBlockReallocationTable)
{
    // Catches a wrong shrink threshold of large blocks or a wrong byte count on a move.
    struct Row { uint32_t size; bool stays; uint32_t capacityAfter; uint32_t copied; };
    const Row rows[] = {
        {999, true, 1000, 0},    // below the capacity
        {401, true, 1000, 0},    // above two fifths
        {1000, false, 1000, 1000}, // equal to the capacity moves too
        {1001, false, 1004, 1000}, //
        {400, false, 400, 400},  // two fifths: a new large block
        {257, false, 260, 257},  //
        {256, false, 256, 256},  // into a pooled block
        {1, false, 8, 1},        //
        {0, false, 8, 0},        // a new 8-byte pooled block, not null
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.size);
        TestHeap heap;
        void* block = heap.state.Allocate(1000);
        Fill(block, 1000, 3);
        void* result = heap.state.Reallocate(block, row.size);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result == block, row.stays);
        EXPECT_EQ(heap.state.CapacityOf(result), row.capacityAfter);
        EXPECT_EQ(heap.state.bytesMoved, row.copied);
        EXPECT_TRUE(Holds(result, row.size < 1000 ? row.size : 1000, 3));
        EXPECT_EQ(heap.Census().largeBlocks, row.capacityAfter > 256 ? 1u : 0u);
    }
}

TEST(StringHeap, LargeBlocksOf2GiBShrinkByTheSameRule)
{
    // Catches the two-fifths threshold computed in 32 bits: for a capacity of 2 GiB or more,
    // capacity * 2 wraps, and a block shrunk far below two fifths would stay, holding gigabytes
    // for a few bytes. The blocks are never written, so they cost address space, not memory.
    struct Row { uint32_t capacity; uint32_t size; bool stays; };
    const Row rows[] = {
        {0x80000000u, 1000, false},        // 2^31 * 2 wraps to 0: every size would stay
        {0x80000000u, 0x33333334u, true},  // just above two fifths
        {0xC0000000u, 1000, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << std::hex << row.capacity << " -> " << row.size);
        TestHeap heap;
        void* block = nullptr;
        try
        {
            block = heap.state.Allocate(row.capacity);
        }
        catch (const std::bad_alloc&)
        {
            GTEST_SKIP() << "a block of " << row.capacity << " bytes cannot be had here";
        }
        ASSERT_EQ(heap.state.CapacityOf(block), row.capacity);
        const uint32_t requests = heap.generalRequests;
        void* result = heap.state.Reallocate(block, row.size);
        EXPECT_EQ(result == block, row.stays);
        EXPECT_EQ(heap.generalRequests, requests + (row.stays ? 0u : 1u));
        EXPECT_EQ(heap.state.CapacityOf(result), row.stays ? row.capacity : row.size);
        heap.state.Free(result);
    }
}

TEST(StringHeap, NullBlocks)
{
    // Catches a Free(null) that touches the heap, or Reallocate(null) not allocating.
    TestHeap heap;
    heap.state.Free(nullptr);
    void* block = heap.state.Reallocate(nullptr, 20);
    EXPECT_EQ(Offset(block), 56u);
    EXPECT_EQ(heap.state.CapacityOf(block), 32u);
    EXPECT_EQ(heap.Census().spans, 1u);
}

TEST(StringHeap, EmptyPageStaysInItsRingAndServesAgain)
{
    // Catches pages taken out of their ring when emptied, or a ring walk that skips them.
    TestHeap heap;
    std::vector<void*> first;
    for (int i = 0; i < 15; ++i)
        first.push_back(heap.state.Allocate(256));
    vSStringHeapPage* const firstPage = PageOf(first[0]);
    for (int i = 0; i < 15; ++i)
        heap.state.Allocate(256); // the second page, now current and full
    for (void* block : first)
        heap.state.Free(block);
    EXPECT_EQ(heap.state.currentPages[5]->freeHead, 0u);
    void* again = heap.state.Allocate(256);
    EXPECT_EQ(again, first.back());
    EXPECT_EQ(heap.state.currentPages[5], firstPage);
    EXPECT_EQ(heap.Census().pagesOfClass[5], 2u);
    EXPECT_EQ(heap.generalRequests, 1u);
}

TEST(StringHeap, GeneralHeapFailureLeavesTheHeapIntact)
{
    // Catches state changed before a general-heap request that then fails.
    TestHeap heap;
    for (int i = 0; i < 31 + 31; ++i)
        heap.state.Allocate(128); // fills the class's first page and the chunk's last one
    void* pooled = heap.state.Allocate(8);
    Fill(pooled, 8, 5);
    const vSStringHeapCensus before = heap.Census();

    auto fails = [&heap](auto&& operation) {
        heap.requestsBeforeFailure = 0;
        EXPECT_THROW(operation(), std::bad_alloc);
        heap.requestsBeforeFailure = -1;
        const vSStringHeapCensus census = heap.Census();
        EXPECT_EQ(census.chunks, 1u);
        EXPECT_EQ(census.largeBlocks, 0u);
    };
    fails([&] { heap.state.Allocate(128); });  // a new chunk
    fails([&] { heap.state.Allocate(5000); }); // the first handle table
    EXPECT_EQ(heap.state.tableCapacity, 0u);
    heap.state.Free(heap.state.Allocate(5000));
    fails([&] { heap.state.Reallocate(pooled, 2000); }); // the new block of a move
    EXPECT_TRUE(Holds(pooled, 8, 5));
    EXPECT_EQ(heap.state.CapacityOf(pooled), 8u);
    const vSStringHeapCensus after = heap.Census();
    EXPECT_EQ(after.pages, before.pages);
    EXPECT_EQ(after.spans, before.spans);
    EXPECT_EQ(after.freeBlocks, before.freeBlocks);
    EXPECT_EQ(after.freeSlots, 511u);
}

// The first allocation sets the heap up; its first chunk failing leaves it as new, so that the
// next allocation sets it up again instead of taking blocks from pages that never came.
// Catches: the heap marked set up before its first chunk exists (a later allocation then lands on
// a null page).
TEST(StringHeap, AFailedFirstChunkLeavesTheHeapNew)
{
    TestHeap heap(false);
    heap.requestsBeforeFailure = 0;
    EXPECT_THROW(heap.state.Allocate(16), std::bad_alloc);
    EXPECT_FALSE(heap.state.initialised);
    EXPECT_EQ(heap.generalRequests, 0u);
    void* block = heap.state.Allocate(16);
    ASSERT_NE(block, nullptr);
    Fill(block, 16, 9);
    EXPECT_TRUE(Holds(block, 16, 9));
    EXPECT_EQ(heap.Census().chunks, 1u);
    heap.state.Free(block);
}

TEST(StringHeap, ReallocationThatDoesNotGrowKeepsTheBlockWhenTheGeneralHeapFails)
{
    // Catches a move that does not grow the block raising std::bad_alloc, or losing the block,
    // when the general heap cannot give the new one: the block must stay, whole.
    struct Row
    {
        const char* what;
        uint32_t size;
    } const largeRows[] = {
        {"exactly the capacity", 1000}, // moves when it can, like a shrink
        {"two fifths", 400},
        {"just above the pools", 257},
    };
    for (const Row& row : largeRows)
    {
        SCOPED_TRACE(row.what);
        TestHeap heap;
        void* block = heap.state.Allocate(1000);
        Fill(block, 1000, 8);
        heap.requestsBeforeFailure = 0;
        void* result = nullptr;
        EXPECT_NO_THROW(result = heap.state.Reallocate(block, row.size));
        heap.requestsBeforeFailure = -1;
        EXPECT_EQ(result, block);
        EXPECT_EQ(heap.state.CapacityOf(block), 1000u);
        EXPECT_TRUE(Holds(block, 1000, 8));
        EXPECT_EQ(heap.Census().largeBlocks, 1u);
    }

    SCOPED_TRACE("a pooled span of four blocks shrunk below a third, its class full");
    TestHeap heap;
    void* span = heap.state.Allocate(8);
    for (uint32_t size : {16u, 24u, 32u})
        ASSERT_EQ(heap.state.Reallocate(span, size), span);
    Fill(span, 32, 9);
    // Every other block of the class taken, and no page left to take without a new chunk.
    for (bool full = false; !full;)
    {
        heap.requestsBeforeFailure = 0;
        try
        {
            heap.state.Allocate(8);
        }
        catch (const std::bad_alloc&)
        {
            full = true;
        }
    }
    heap.requestsBeforeFailure = 0;
    void* result = nullptr;
    EXPECT_NO_THROW(result = heap.state.Reallocate(span, 1));
    heap.requestsBeforeFailure = -1;
    EXPECT_EQ(result, span);
    EXPECT_EQ(heap.state.CapacityOf(span), 32u);
    EXPECT_TRUE(Holds(span, 32, 9));
    EXPECT_EQ(heap.Census().continuationBlocks, 3u);
}

TEST(StringHeap, RequestsNear4GiBAreRefusedBeforeAnythingChanges)
{
    // Catches the large-block size (capacity + 8 header bytes) wrapping on 32-bit addresses, where
    // it asked the general heap for 0 or 4 bytes and wrote the header past them, while 64-bit
    // asked for 4 GiB: a request whose block has no 32-bit size fails like an exhausted general
    // heap, before any change, on both widths.
    TestHeap heap;
    heap.state.Free(heap.state.Allocate(300)); // the handle table exists
    void* pooled = heap.state.Allocate(100);
    Fill(pooled, 100, 7);
    void* large = heap.state.Allocate(1000);
    Fill(large, 1000, 8);
    const vSStringHeapCensus before = heap.Census();
    const uint32_t tableBefore = heap.state.tableCapacity;

    // The largest request still goes to the general heap, for capacity and header exactly.
    heap.requestsBeforeFailure = 0;
    EXPECT_THROW(heap.state.Allocate(0xFFFFFFF4u), std::bad_alloc);
    EXPECT_EQ(heap.lastRequestBytes, size_t(0xFFFFFFFCu));

    const uint32_t refused[] = {0xFFFFFFF5u, 0xFFFFFFF8u, 0xFFFFFFFCu, 0xFFFFFFFDu, 0xFFFFFFFFu};
    for (uint32_t size : refused)
    {
        SCOPED_TRACE(size);
        const uint32_t requests = heap.generalRequests;
        heap.lastRequestBytes = 0;
        EXPECT_THROW(heap.state.Allocate(size), std::bad_alloc);
        EXPECT_THROW(heap.state.Reallocate(nullptr, size), std::bad_alloc);
        EXPECT_THROW(heap.state.Reallocate(pooled, size), std::bad_alloc);
        EXPECT_THROW(heap.state.Reallocate(large, size), std::bad_alloc);
        EXPECT_EQ(heap.generalRequests, requests);
        EXPECT_EQ(heap.lastRequestBytes, 0u); // not even a failed request
    }
    EXPECT_TRUE(Holds(pooled, 100, 7));
    EXPECT_TRUE(Holds(large, 1000, 8));
    EXPECT_EQ(heap.state.CapacityOf(large), 1000u);
    const vSStringHeapCensus after = heap.Census();
    EXPECT_EQ(after.spans, before.spans);
    EXPECT_EQ(after.largeBlocks, before.largeBlocks);
    EXPECT_EQ(after.freeSlots, before.freeSlots);
    EXPECT_EQ(heap.state.tableCapacity, tableBefore);
}

TEST(StringHeap, LargeBlockShrunkIntoAPoolNeverWrittenLeavesNoUndefinedWord)
{
    // Catches bytes of a large block that the caller never wrote reaching the last word of a
    // pooled block, which the large-block test of the block behind it reads. The results are the
    // same either way; the valgrind run of this test reports the read of an undefined word.
    for (uint32_t size : {256u, 128u, 64u, 32u, 16u, 8u})
    {
        SCOPED_TRACE(size);
        TestHeap heap;
        void* large = heap.state.Allocate(2000); // never written
        void* pooled = heap.state.Reallocate(large, size);
        ASSERT_EQ(heap.state.CapacityOf(pooled), size);
        void* behind = AllocateUntilOffset(heap.state, size, Offset(pooled) + size);
        uint32_t slot = 0;
        EXPECT_FALSE(heap.state.IsLarge(behind, slot));
        heap.state.Free(behind);
        EXPECT_FALSE(StartBit(behind));
        heap.state.Free(pooled);
        EXPECT_EQ(heap.Census().largeBlocks, 0u);
    }
}

TEST(StringHeap, PooledBlockWhoseWordInFrontNamesALiveSlotIsStillPooled)
{
    // Catches a large-block test that trusts the slot index alone: the last word of the block in
    // front may hold any bytes, also those of a live large block's keyed slot.
    TestHeap heap;
    void* large = heap.state.Allocate(500);
    uint32_t slot = 0;
    ASSERT_TRUE(heap.state.IsLarge(large, slot));
    void* front = heap.state.Allocate(64);
    void* pooled = AllocateUntilOffset(heap.state, 64, Offset(front) + 64);
    Fill(pooled, 64, 4);
    const uint32_t keyed = slot ^ kSlotKey;
    std::memcpy(Bytes(front) + 60, &keyed, 4);
    uint32_t found = 0;
    EXPECT_FALSE(heap.state.IsLarge(pooled, found));
    EXPECT_EQ(heap.state.CapacityOf(pooled), 64u);
    void* same = heap.state.Reallocate(pooled, 40); // pooled rules: kept in place
    EXPECT_EQ(same, pooled);
    EXPECT_TRUE(Holds(pooled, 40, 4));
    const vSStringHeapCensus before = heap.Census();
    heap.state.Free(pooled);
    const vSStringHeapCensus after = heap.Census();
    EXPECT_EQ(after.largeBlocks, 1u); // the large block is untouched
    EXPECT_EQ(after.spans, before.spans - 1);
    EXPECT_EQ(PageOf(pooled)->freeHead, Offset(pooled));
    ASSERT_TRUE(heap.state.IsLarge(large, found));
    EXPECT_EQ(found, slot);
    EXPECT_EQ(heap.state.Allocate(64), pooled); // last in, first out
}

TEST(StringHeap, NewPageEntersTheRingBeforeTheCurrentOneAndTheWalkTakesTheFirstWithRoom)
{
    // Catches a new page linked in behind the current page instead of in front of it, or a ring
    // walk that starts anywhere but behind the current page. With two pages both orders look the
    // same; it takes three.
    TestHeap heap;
    std::vector<void*> blocks;
    for (int i = 0; i < 45; ++i)
        blocks.push_back(heap.state.Allocate(256)); // three full pages of 15
    vSStringHeapPage* const a = PageOf(blocks[0]);
    vSStringHeapPage* const b = PageOf(blocks[15]);
    vSStringHeapPage* const c = PageOf(blocks[30]);
    ASSERT_TRUE(a != b && b != c && a != c);
    // B went in before A, then C before B (the current page when C was made).
    EXPECT_EQ(a->next, c);
    EXPECT_EQ(c->next, b);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(heap.state.currentPages[5], c);

    // One free block in A and one in B; C is current and full: the walk from C reaches B first.
    heap.state.Free(blocks[3]);
    heap.state.Free(blocks[20]);
    EXPECT_EQ(heap.state.Allocate(256), blocks[20]);
    EXPECT_EQ(heap.state.currentPages[5], b);
    // B is full again: from B the walk reaches A.
    EXPECT_EQ(heap.state.Allocate(256), blocks[3]);
    EXPECT_EQ(heap.state.currentPages[5], a);
    // All full: a fourth page goes in before A, the current page.
    void* fourth = heap.state.Allocate(256);
    vSStringHeapPage* const d = PageOf(fourth);
    EXPECT_EQ(b->next, d);
    EXPECT_EQ(d->next, a);
    EXPECT_EQ(heap.Census().pagesOfClass[5], 4u);
}

// The heap against a plain model: every live block keeps its bytes, no two overlap, and the
// invariants hold after every step.
class RandomSequence
{
public:
    explicit RandomSequence(uint32_t seed) : m_rng(seed) {}

    void Run(uint32_t steps)
    {
        for (uint32_t step = 0; step < steps; ++step)
        {
            Step();
            const char* problem = m_heap.state.Check();
            ASSERT_EQ(problem, nullptr) << "step " << step << ": " << problem;
            if (step % 64 == 0)
                VerifyAll();
            if (testing::Test::HasFatalFailure())
                return;
        }
        VerifyAll();
        for (auto& [address, live] : m_live)
            m_heap.state.Free(live.block);
        m_live.clear();
        vSStringHeapCensus census;
        ASSERT_EQ(m_heap.state.Check(&census), nullptr);
        EXPECT_EQ(census.spans, 0u);
        EXPECT_EQ(census.continuationBlocks, 0u);
        EXPECT_EQ(census.largeBlocks, 0u);
    }

private:
    struct Live
    {
        void* block;
        uint32_t size;
        uint32_t capacity;
        uint32_t seed;
    };

    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(m_rng() % n); }

    uint32_t NewSize()
    {
        const uint32_t pick = Below(100);
        if (pick < 70)
            return Below(257);
        if (pick < 85)
            return 8u << Below(6); // exactly a class size
        return 257 + Below(3000);
    }

    uint32_t ResizedSize(uint32_t size)
    {
        const uint32_t pick = Below(100);
        if (pick < 45)
            return size + 1 + Below(16); // a string growing a little
        if (pick < 60)
            return size + Below(size + 8);
        if (pick < 90)
            return Below(size + 1);
        if (pick < 95)
            return 0;
        return NewSize();
    }

    void Step()
    {
        const uint32_t pick = Below(100);
        if (m_live.empty() || (pick < 40 && m_live.size() < 150))
        {
            const uint32_t size = NewSize();
            Add(m_heap.state.Allocate(size), size);
            return;
        }
        auto it = m_live.begin();
        std::advance(it, Below(static_cast<uint32_t>(m_live.size())));
        const Live old = it->second;
        m_live.erase(it);
        if (pick < 75)
        {
            const uint32_t size = ResizedSize(old.size);
            void* block = m_heap.state.Reallocate(old.block, size);
            if (block == nullptr)
            {
                ASSERT_EQ(size, 0u);
                return;
            }
            const uint32_t kept = old.size < size ? old.size : size;
            if (block == old.block && size > old.capacity)
                ++grownInPlace;
            else if (block != old.block)
                ++moved;
            ASSERT_TRUE(Holds(block, kept, old.seed)) << "resize " << old.size << " -> " << size;
            Add(block, size);
        }
        else
        {
            m_heap.state.Free(old.block);
        }
    }

    void Add(void* block, uint32_t size)
    {
        ASSERT_NE(block, nullptr);
        const uint32_t capacity = m_heap.state.CapacityOf(block);
        ASSERT_GE(capacity, size);
        const auto start = reinterpret_cast<uintptr_t>(block);
        const auto after = m_live.lower_bound(start);
        if (after != m_live.end())
        {
            ASSERT_LE(start + capacity, after->first) << "blocks overlap";
        }
        if (after != m_live.begin())
        {
            const auto before = std::prev(after);
            ASSERT_LE(before->first + m_heap.state.CapacityOf(before->second.block), start) << "blocks overlap";
        }
        const uint32_t seed = m_nextSeed++;
        Fill(block, size, seed);
        m_live[start] = Live{block, size, capacity, seed};
    }

    void VerifyAll()
    {
        for (const auto& [address, live] : m_live)
            ASSERT_TRUE(Holds(live.block, live.size, live.seed)) << "block lost its bytes";
    }

public:
    // What the sequence went through, so that it cannot quietly stop covering these paths.
    uint32_t grownInPlace = 0;
    uint32_t moved = 0;

private:
    TestHeap m_heap;
    std::mt19937 m_rng;
    std::map<uintptr_t, Live> m_live;
    uint32_t m_nextSeed = 1;
};

TEST(StringHeap, RandomSequencesKeepContentsAndInvariants)
{
    // Catches what hand-made cases miss: broken links, lost bits, overlapping or clobbered blocks.
    for (uint32_t seed : {1u, 2u, 3u, 4u})
    {
        SCOPED_TRACE(seed);
        RandomSequence sequence(seed);
        sequence.Run(4000);
        if (HasFatalFailure())
            return;
        EXPECT_GT(sequence.grownInPlace, 100u);
        EXPECT_GT(sequence.moved, 100u);
    }
}

// Built during static initialisation: the heap, which has no initialiser of its own, sets itself
// up for it.
const vCString g_builtBeforeMain("built before main");

TEST(StringHeap, ProcessHeapServesStrings)
{
    // Catches strings not on the pooled heap, or a heap not set up for strings built before main.
    EXPECT_STREQ(g_builtBeforeMain.GetText(), "built before main");
    vSStringHeapState& global = vSStringHeapState::Global();
    EXPECT_TRUE(global.initialised);
    vCString path("dir");
    for (int i = 0; i < 100; ++i)
        path = Concat(Concat(path, "/"), "segment");
    EXPECT_EQ(path.GetLength(), 3u + 100u * 8u);
    uint32_t slot;
    EXPECT_TRUE(global.IsLarge(path.GetBlock(), slot));
    const vCString shortOne("abc");
    EXPECT_FALSE(global.IsLarge(shortOne.GetBlock(), slot));
    EXPECT_EQ(global.CapacityOf(shortOne.GetBlock()), 8u);
    EXPECT_EQ(global.Check(), nullptr);
}

#if defined(VE_STRINGHEAP_ASAN)
TEST(StringHeapDeathTest, TouchingAFreedPooledBlockIsCaught)
{
    // Catches freed pooled blocks left visible to the address sanitizer.
    EXPECT_DEATH(
        {
            void* block = vCStringHeap::Allocate(200);
            vCStringHeap::Free(block);
            static_cast<volatile unsigned char*>(block)[100] = 1;
        },
        "use-after-poison");
}
#endif


TEST(StringHeap, LargeBlockThatCannotBeHadLeavesTheTableAsItWas)
{
    // Catches the table grown before the block is had: a failed large allocation then left a
    // grown table behind, a change of the heap's state for a call that failed. The block comes
    // first, and a table that cannot grow gives it back.
    for (int passing : {0, 1})
    {
        SCOPED_TRACE(passing == 0 ? "the block fails" : "the table fails");
        TestHeap heap;
        const uint32_t requests = heap.generalRequests;
        heap.requestsBeforeFailure = passing;
        EXPECT_THROW(heap.state.Allocate(5000), std::bad_alloc);
        heap.requestsBeforeFailure = -1;
        EXPECT_EQ(heap.state.tableCapacity, 0u);
        EXPECT_EQ(heap.state.handleTable, nullptr);
        EXPECT_EQ(heap.state.freeSlotHead, 0u);
        EXPECT_EQ(heap.Census().largeBlocks, 0u);
        EXPECT_EQ(heap.generalRequests, requests + passing); // a block had was given back
        void* large = heap.state.Allocate(5000);
        uint32_t slot = 0;
        EXPECT_TRUE(heap.state.IsLarge(large, slot));
        EXPECT_EQ(slot, 511u);
        heap.state.Free(large);
    }
}

TEST(StringHeap, PooledBlockWhoseWordInFrontNamesTheSlotAtTheTablesEndIsStillPooled)
{
    // Catches the table's bound taken as inclusive: a pooled block whose front word holds the key
    // of the slot just past the table (its capacity; 0 on a fresh heap, which has no table) made
    // Free read past the table, and release the pooled block to the general heap when the word
    // there happened to hold its start. Strings decide that word: a string's last bytes may be
    // any four characters.
    for (bool withTable : {false, true})
    {
        SCOPED_TRACE(withTable ? "a table of 512 slots" : "no table yet");
        TestHeap heap;
        void* front = heap.state.Allocate(64);
        void* pooled = AllocateUntilOffset(heap.state, 64, Offset(front) + 64);
        Fill(pooled, 64, 4);
        if (withTable)
        {
            // The word behind the new table holds the pooled block's large-block start.
            heap.wordBehindEachRequest = reinterpret_cast<uintptr_t>(pooled) - kLargeHeaderBytes;
            heap.state.Free(heap.state.Allocate(300));
            ASSERT_EQ(heap.state.tableCapacity, 512u);
        }
        const uint32_t keyed = heap.state.tableCapacity ^ kSlotKey;
        std::memcpy(Bytes(front) + 60, &keyed, 4);
        uint32_t slot = 0;
        EXPECT_FALSE(heap.state.IsLarge(pooled, slot));
        EXPECT_EQ(heap.state.CapacityOf(pooled), 64u);
        const vSStringHeapCensus before = heap.Census();
        heap.state.Free(pooled);
        const vSStringHeapCensus after = heap.Census();
        EXPECT_EQ(after.spans, before.spans - 1);
        EXPECT_EQ(PageOf(pooled)->freeHead, Offset(pooled));
        EXPECT_EQ(heap.state.Allocate(64), pooled);
    }
}

} // namespace
