// The hand-out and release paths of the pooled string heap, inline so that every string
// operation takes a block or gives one back without a call. Only what every call runs is here:
// the slow paths (a full page, a new page, a span of several blocks, large blocks) stay out of
// line in ve_stringheap.cpp. Included by ve_stringheap_state.h; not to be included alone.
#pragma once

namespace vStringHeapDetail {

using namespace vStringHeapLayout;

// The word in front of a pooled block may lie in the poisoned tail of a free block. The copy is
// written out here, not taken from ReadWord, so that it stays inside this unchecked function.
VE_NO_SANITIZE_ADDRESS inline uint32_t WordInFront(const void* block)
{
    uint32_t value;
    std::memcpy(&value, static_cast<const unsigned char*>(block) - 4, sizeof value);
    return value;
}

inline void PushFree(vSStringHeapPage* page, uint32_t pageOffset, uint32_t blockSize)
{
    unsigned char* block = page->BlockAt(pageOffset);
    const uint32_t head = page->freeHead;
    SetNextLink(block, head);
    SetPreviousLink(block, 0);
    if (head != 0)
        SetPreviousLink(page->BlockAt(head), pageOffset);
    page->freeHead = pageOffset;
    VE_POISON(block + kLinkBytes, blockSize - kLinkBytes);
}

} // namespace vStringHeapDetail

inline vSStringHeapState& vSStringHeapState::Global() { return s_global; }

inline void* vSStringHeapState::Allocate(uint32_t size)
{
    if (size > vStringHeapLayout::kLargestPooledSize)
        return AllocateLarge(size);
    const uint32_t k = vStringHeapLayout::ClassOfRequest(size);
    vSStringHeapPage* const page = currentPages[k];
    // A class has no page before Initialize; either way the slow path is the one out-of-line
    // call, so the hand-out path saves no registers.
    if (page == nullptr || page->freeHead == 0)
        return AllocateSlow(k);
    return TakeHead(page, k);
}

inline void* vSStringHeapState::TakeHead(vSStringHeapPage* page, uint32_t k)
{
    const uint32_t offset = page->freeHead;
    unsigned char* block = page->BlockAt(offset);
    using namespace vStringHeapLayout;
    const uint32_t next = NextLink(block);
    page->freeHead = next;
    if (next != 0)
        SetPreviousLink(page->BlockAt(next), 0);
    SetBit(page->Bitmap(), BitPairOf(offset, Shift(k)));
    VE_UNPOISON(block, BlockSize(k));
    return block;
}

// A slot holds either a free index, far below any address, or a large block's start, whose
// address plus 8 lies inside that large block and so never in a page: no pooled block passes.
inline bool vSStringHeapState::IsLarge(const void* block, uint32_t& slot) const
{
    const uint32_t t = vStringHeapDetail::WordInFront(block) ^ vStringHeapLayout::kSlotKey;
    if (t >= tableCapacity ||
        handleTable[t] != reinterpret_cast<uintptr_t>(block) - vStringHeapLayout::kLargeHeaderBytes)
        return false;
    slot = t;
    return true;
}

// Releases the block at the given offset, and returns true when the block behind it continues
// its span.
inline bool vSStringHeapState::FreeOneBlock(vSStringHeapPage* page, uint32_t pageOffset, uint32_t shift)
{
    using namespace vStringHeapLayout;
    unsigned char* const bitmap = page->Bitmap();
    const uint32_t b = BitPairOf(pageOffset, shift);
    vStringHeapDetail::PushFree(page, pageOffset, 1u << shift);
    ClearPair(bitmap, b);
    return TestBit(bitmap, b + 3);
}

inline void vSStringHeapState::Free(void* block)
{
    if (block == nullptr)
        return;
    uint32_t slot;
    if (IsLarge(block, slot))
        return FreeLarge(block, slot);
    vSStringHeapPage* const page = vStringHeapLayout::PageOf(block);
    const uint32_t offset = vStringHeapLayout::PageOffsetOf(block);
    // Most blocks are a span of one; longer spans go on out of line.
    if (FreeOneBlock(page, offset, page->shift))
        FreeSpanBehind(page, offset);
}
