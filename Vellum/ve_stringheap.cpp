#include "ve_stringheap.h"

#include "ve_stringheap_state.h"

#include <cstring>
#include <new>

using namespace vStringHeapLayout;

namespace {

void SetChunkNext(unsigned char* chunk, unsigned char* next)
{
    std::memcpy(chunk + kChunkNextOffset, &next, sizeof next);
}

inline void Unlink(vSStringHeapPage* page, uint32_t pageOffset)
{
    const unsigned char* block = page->BlockAt(pageOffset);
    const uint32_t next = NextLink(block);
    const uint32_t previous = PreviousLink(block);
    if (next != 0)
        SetPreviousLink(page->BlockAt(next), previous);
    if (previous != 0)
        SetNextLink(page->BlockAt(previous), next);
    else
        page->freeHead = next;
}

// Zeroes the first kLargestPooledSize bytes of a large block, which start kLargeHeaderBytes into
// what the general heap gave. A memset of this size becomes a string instruction whose start-up
// cost is most of a large block's hand-out; plain 16-byte stores do it faster, the more so when
// they are aligned as the general heap's blocks are (to 16 bytes), so that none of them straddles
// two cache lines: 8 bytes up to the first 16-byte boundary, 15 stores of 16, 8 bytes at the end.
[[gnu::always_inline]] inline void ZeroFirstBytes(unsigned char* bytes)
{
    static const unsigned char zeros[16] = {};
    constexpr uint32_t kLead = sizeof zeros - kLargeHeaderBytes;
    static_assert(kLargeHeaderBytes == 8 && kLargestPooledSize % sizeof zeros == 0, "whole stores");
    std::memcpy(bytes, zeros, kLead);
#pragma GCC unroll 16
    for (uint32_t i = kLead; i + sizeof zeros <= kLargestPooledSize; i += sizeof zeros)
        std::memcpy(bytes + i, zeros, sizeof zeros);
    std::memcpy(bytes + kLargestPooledSize - kLead, zeros, kLead);
}

// 32-bit x86 code is built for processors without 16-byte stores, and there the stores above are
// merged back into one string instruction, which costs about 10 ns a large block. Processors that
// have those stores (all since about 2004) run a copy built for them; the choice is one test.
#if defined(__i386__) && !defined(__SSE2__) && defined(__GNUC__)
#define VE_HEAP_CHOOSES_SSE2 1
[[gnu::target("sse2"), gnu::noinline]] void ZeroFirstBytesSse2(unsigned char* bytes) { ZeroFirstBytes(bytes); }
#endif

inline void DefineFirstBytes(unsigned char* bytes)
{
#if defined(VE_HEAP_CHOOSES_SSE2)
    if (__builtin_cpu_supports("sse2"))
        return ZeroFirstBytesSse2(bytes);
#endif
    ZeroFirstBytes(bytes);
}

} // namespace

// Constant-initialised, and set up by the first allocation rather than by an initialiser of its
// own: nothing runs before main that could run out of memory. There no handler of the program's
// runs yet, and a C++ runtime linked into the program may not have set up the reserve from which
// it raises std::bad_alloc when malloc fails too, so the run would end in std::terminate without
// a word. In the tool the first string is built in main, where running out is reported; a string
// built during static initialisation elsewhere still finds the heap, whatever the order of the
// initialisers.
vSStringHeapState vSStringHeapState::s_global;
static_assert(!vSStringHeapState{}.initialised, "the heap state must stay constant-initialisable");

void* vSStringHeapState::GeneralAllocate(size_t bytes)
{
    return general.allocate ? general.allocate(general.context, bytes) : ::operator new(bytes);
}

void vSStringHeapState::GeneralRelease(void* block)
{
    if (general.release)
        general.release(general.context, block);
    else
        ::operator delete(block);
}

void vSStringHeapState::Initialize()
{
    if (initialised)
        return;
    // The flag goes up only once every class has its page, so a failed first chunk leaves the
    // heap as new rather than half set up.
    for (uint32_t k = 0; k < kClassCount; ++k)
        currentPages[k] = NewPage(k, nullptr);
    initialised = true;
}

vSStringHeapPage* vSStringHeapState::NewPage(uint32_t k, vSStringHeapPage* ring)
{
    if (newestChunk == nullptr || newestChunk[kChunkPagesLeftOffset] == 0)
    {
        auto* chunk = static_cast<unsigned char*>(GeneralAllocate(kChunkBytes));
        chunk[kChunkPagesLeftOffset] = kPagesPerChunk;
        SetChunkNext(chunk, newestChunk);
        newestChunk = chunk;
    }
    const uint32_t pagesLeft = newestChunk[kChunkPagesLeftOffset];
    void* const pageAddress = ChunkPage(newestChunk, pagesLeft);
    newestChunk[kChunkPagesLeftOffset] = static_cast<unsigned char>(pagesLeft - 1);

    const vSStringHeapClass& c = kClasses[k];
    // The whole page, not only the bitmap: every word in front of a block is then defined
    // before the large-block test reads it.
    std::memset(pageAddress, 0, kPageBytes);
    auto* page = new (pageAddress) vSStringHeapPage{};
    page->blocksPerPage = static_cast<uint16_t>(c.blocksPerPage);
    page->shift = static_cast<uint16_t>(c.shift);
    if (ring == nullptr)
    {
        page->next = page;
    }
    else
    {
        vSStringHeapPage* before = ring;
        while (before->next != ring)
            before = before->next;
        before->next = page;
        page->next = ring;
    }
    SetBit(page->Bitmap(), c.pastEndBit);

    // Even blocks first, then odd: until the even ones run out, every block handed out has a
    // free block behind it to grow into.
    uint32_t previous = 0;
    for (uint32_t parity = 0; parity < 2; ++parity)
    {
        for (uint32_t i = parity; i < c.blocksPerPage; i += 2)
        {
            const uint32_t offset = c.firstBlock + i * c.blockSize;
            unsigned char* block = page->BlockAt(offset);
            SetPreviousLink(block, previous);
            if (previous != 0)
                SetNextLink(page->BlockAt(previous), offset);
            else
                page->freeHead = offset;
            previous = offset;
            VE_POISON(block + kLinkBytes, c.blockSize - kLinkBytes);
        }
    }
    SetNextLink(page->BlockAt(previous), 0);
    return page;
}

vSStringHeapPage* vSStringHeapState::PageWithRoom(uint32_t k)
{
    vSStringHeapPage* const current = currentPages[k];
    for (vSStringHeapPage* page = current->next; page != current; page = page->next)
    {
        if (page->freeHead != 0)
        {
            currentPages[k] = page;
            return page;
        }
    }
    vSStringHeapPage* const page = NewPage(k, current);
    currentPages[k] = page;
    return page;
}

void* vSStringHeapState::AllocateSlow(uint32_t k)
{
    if (!initialised)
        Initialize();
    vSStringHeapPage* page = currentPages[k];
    if (page->freeHead == 0)
        page = PageWithRoom(k);
    return TakeHead(page, k);
}

void vSStringHeapState::GrowTable()
{
    const uint32_t capacity = tableCapacity;
    const uint32_t grown = capacity + capacity / 4 + kTableGrowthStep;
    auto* table = static_cast<uintptr_t*>(GeneralAllocate(size_t(grown) * sizeof(uintptr_t)));
    if (capacity != 0)
        std::memcpy(table, handleTable, size_t(capacity) * sizeof(uintptr_t));
    // Threaded from the top, so slots are taken m - 1, m - 2, ... down to the old capacity.
    for (uint32_t slot = grown - 1; slot > capacity; --slot)
        table[slot] = slot - 1;
    table[capacity] = freeSlotHead;
    freeSlotHead = grown - 1;
    if (handleTable != nullptr)
        GeneralRelease(handleTable);
    handleTable = table;
    tableCapacity = grown;
}

void* vSStringHeapState::AllocateLarge(uint32_t size)
{
    // Refused like an exhausted general heap, before anything changes, on every address width.
    if (size > kLargestLargeRequest)
        throw std::bad_alloc();
    const uint32_t capacity = (size + kLargeGranule - 1) / kLargeGranule * kLargeGranule;
    // The block before the table's growth: a block that cannot be had leaves the table as it was,
    // and a table that cannot grow gives the block back.
    auto* start = static_cast<unsigned char*>(GeneralAllocate(size_t(capacity) + kLargeHeaderBytes));
    if (freeSlotHead == 0)
    {
        try
        {
            GrowTable();
        }
        catch (const std::bad_alloc&)
        {
            GeneralRelease(start);
            throw;
        }
    }
    const uint32_t slot = freeSlotHead;
    const auto nextFree = static_cast<uint32_t>(handleTable[slot]);
    // A large block that shrinks into a pool hands over its first bytes, and the last word of a
    // pooled block is read by the large-block test of the block behind it: those bytes must be
    // defined even when the caller never writes them.
    DefineFirstBytes(start + kLargeHeaderBytes);
    handleTable[slot] = reinterpret_cast<uintptr_t>(start);
    WriteWord(start + kLargeCapacityOffset, capacity);
    WriteWord(start + kLargeSlotOffset, slot ^ kSlotKey);
    freeSlotHead = nextFree;
    return start + kLargeHeaderBytes;
}

void vSStringHeapState::FreeLarge(void* block, uint32_t slot)
{
    GeneralRelease(static_cast<unsigned char*>(block) - kLargeHeaderBytes);
    handleTable[slot] = freeSlotHead;
    freeSlotHead = slot;
}

// Releases the span starting at the given block, its blocks pushed in ascending order.
void vSStringHeapState::FreeSpan(vSStringHeapPage* page, uint32_t pageOffset)
{
    const uint32_t shift = page->shift;
    while (FreeOneBlock(page, pageOffset, shift))
        pageOffset += 1u << shift;
}

// The rest of a span whose first block is already released.
void vSStringHeapState::FreeSpanBehind(vSStringHeapPage* page, uint32_t pageOffset)
{
    FreeSpan(page, pageOffset + (1u << page->shift));
}

void* vSStringHeapState::ReallocatePooled(void* block, uint32_t size)
{
    vSStringHeapPage* const page = PageOf(block);
    const uint32_t offset = PageOffsetOf(block);
    const uint32_t shift = page->shift;
    const uint32_t blockSize = 1u << shift;
    unsigned char* const bitmap = page->Bitmap();
    uint32_t span = blockSize;
    if (size > blockSize)
    {
        // c: the continuation bit of the first block behind the span.
        uint32_t c = BitPairOf(offset, shift) + 3;
        while (TestBit(bitmap, c))
        {
            span += blockSize;
            c += 2;
        }
        if (size > span)
        {
            // Growth in place takes only the one block behind the span, and only when it is
            // free; the past-the-end marker of the page looks like a taken block.
            if (size > span + blockSize || TestBit(bitmap, c - 1))
                return MovePooled(block, size, span);
            SetBit(bitmap, c);
            Unlink(page, offset + span);
            VE_UNPOISON(static_cast<unsigned char*>(block) + span, blockSize);
            return block;
        }
    }
    // Shrinking never gives back continuation blocks: the span stays whole or moves.
    if (size >= span / 3)
        return block;
    if (size == 0)
    {
        FreeSpan(page, offset);
        return nullptr;
    }
    void* const moved = AllocateToShrink(size);
    return moved != nullptr ? MovedPooled(block, moved, size) : block;
}

void* vSStringHeapState::MovePooled(void* block, uint32_t size, uint32_t copy)
{
    // The new block comes first: if the general heap fails, the old block is untouched.
    return MovedPooled(block, Allocate(size), copy);
}

void* vSStringHeapState::MovedPooled(void* block, void* moved, uint32_t copy)
{
    std::memcpy(moved, block, copy);
    FreeSpan(PageOf(block), PageOffsetOf(block));
    CountMove(copy);
    return moved;
}

void* vSStringHeapState::AllocateToShrink(uint32_t size)
{
    // A block that only shrinks is large enough where it is: when the general heap has no room
    // for the smaller one, the move is left out and the block kept. So a shrink never fails.
    try
    {
        return Allocate(size);
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

void* vSStringHeapState::Reallocate(void* block, uint32_t size)
{
    if (block == nullptr)
        return Allocate(size);
    uint32_t slot;
    if (!IsLarge(block, slot))
        return ReallocatePooled(block, size);

    const uint32_t capacity = ReadWord(static_cast<unsigned char*>(block) - kLargeHeaderBytes + kLargeCapacityOffset);
    if (size < capacity && size > uint64_t(capacity) * 2 / 5)
        return block;
    // A size of 0 becomes an 8-byte pooled block; a size of exactly the capacity moves too.
    const uint32_t copy = size < capacity ? size : capacity;
    void* const moved = size <= capacity ? AllocateToShrink(size) : Allocate(size);
    if (moved == nullptr)
        return block;
    std::memcpy(moved, block, copy);
    FreeLarge(block, slot);
    CountMove(copy);
    return moved;
}

uint32_t vSStringHeapState::CapacityOf(const void* block) const
{
    uint32_t slot;
    if (IsLarge(block, slot))
        return ReadWord(static_cast<const unsigned char*>(block) - kLargeHeaderBytes + kLargeCapacityOffset);
    const vSStringHeapPage* page = PageOf(block);
    const uint32_t blockSize = 1u << page->shift;
    uint32_t span = blockSize;
    for (uint32_t c = BitPairOf(PageOffsetOf(block), page->shift) + 3; TestBit(page->Bitmap(), c); c += 2)
        span += blockSize;
    return span;
}

void vSStringHeapState::ReleaseEverything()
{
    for (uint32_t slot = 0; slot < tableCapacity; ++slot)
    {
        if (handleTable[slot] >= tableCapacity)
            GeneralRelease(reinterpret_cast<void*>(handleTable[slot]));
    }
    if (handleTable != nullptr)
        GeneralRelease(handleTable);
    for (unsigned char* chunk = newestChunk; chunk != nullptr;)
    {
        unsigned char* const older = ChunkNext(chunk);
        VE_UNPOISON(chunk, kChunkBytes);
        GeneralRelease(chunk);
        chunk = older;
    }
    const vSStringHeapGeneralHeap keep = general;
    *this = vSStringHeapState{};
    general = keep;
}

// Allocate and Free are inline (ve_stringheap.h); Reallocate ends here, its fast path flattened
// into one function (the slow paths are kept out of line).
void vCStringHeap::Initialize() { vSStringHeapState::Global().Initialize(); }
[[gnu::flatten]] void* vCStringHeap::Reallocate(void* block, uint32_t size)
{
    return vSStringHeapState::Global().Reallocate(block, size);
}
