// The pooled string heap against a plain model, on a heap state fresh for every input: sequences
// of Allocate, Reallocate and Free (null blocks included), with the heap's own invariant checker
// after every step. The model holds each live block's capacity and the seed of the bytes that
// fill the whole capacity, so that
//  - a block never overlaps another live block,
//  - Reallocate keeps the first min(old capacity, new size) bytes, whether it moves or not,
//  - writing a block's whole capacity disturbs no other block (and, under the address sanitizer,
//    touches nothing the heap keeps poisoned).
// A second model, Placement, follows the heap's placement rules on its own (free lists last in
// first out, even blocks of a fresh page first, a new page in front of the current one, the
// ring walk, growth in place by one free block, the shrink threshold, handle-table slots from
// the top) and says which block every call hands out: the same block, a move, or, for a large
// block, which slot it takes. Only the addresses of new pages are learnt from the heap.
// At the end every block is released, and the heap must hold no span and no large block.
#include "fuzz_ops.h"
#include "fuzz_support.h"
#include "ve_stringheap_state.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSizeLimit = vfuzz::kHeapSizeLimit; // large blocks of several pages
constexpr size_t kLiveLimit = 600;     // enough to fill pages and start second chunks
constexpr uint64_t kBytesLimit = 2 * 1024 * 1024;

struct Live
{
    uint32_t capacity;
    uint32_t seed;
};

// Byte loops over whole blocks: traced for coverage they would cost most of the run and guide
// nothing. (GCC, which builds the replayer, knows no such attribute and needs none.)
#if defined(__clang__)
#define VFUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define VFUZZ_NO_COVERAGE
#endif

// Byte i of a block filled with `seed`; a cheaper pattern than vfuzz::PatternByte, since every
// block is filled whole and checked whole.
inline unsigned char BlockByte(uint32_t i, uint32_t seed) { return static_cast<unsigned char>((i + seed) * 167u ^ (i >> 8)); }

[[gnu::noinline]] VFUZZ_NO_COVERAGE void Fill(unsigned char* block, uint32_t bytes, uint32_t seed)
{
    for (uint32_t i = 0; i < bytes; ++i)
        block[i] = BlockByte(i, seed);
}

[[gnu::noinline]] VFUZZ_NO_COVERAGE bool Holds(const unsigned char* block, uint32_t bytes, uint32_t seed)
{
    for (uint32_t i = 0; i < bytes; ++i)
        if (block[i] != BlockByte(i, seed))
            return false;
    return true;
}

using namespace vStringHeapLayout;

class Placement
{
public:
    explicit Placement(const vSStringHeapState& heap) : m_heap(heap)
    {
        for (uint32_t k = 0; k < kClassCount; ++k)
        {
            const uint32_t id = NewPage(k, reinterpret_cast<uintptr_t>(heap.currentPages[k]));
            m_pages[id].next = id;
            m_current[k] = id;
        }
    }

    // Allocate(size) (or Reallocate(null, size)) returned `block`.
    void Allocated(uint32_t size, const void* block)
    {
        if (size > kLargestPooledSize)
        {
            const uint32_t expected = TakeSlot();
            uint32_t slot = 0;
            if (!m_heap.IsLarge(block, slot) || slot != expected)
                vfuzz::Fail(__FILE__, __LINE__, "large block of " + std::to_string(size) + " bytes not in slot " +
                                                    std::to_string(expected));
            m_large[block] = Large{slot, (size + kLargeGranule - 1) / kLargeGranule * kLargeGranule};
            return;
        }
        const uint32_t k = ClassOfRequest(size);
        Page& page = m_pages[PageFor(k, block)];
        const uint32_t index = page.free.back();
        page.free.pop_back();
        page.state[index] = kStart;
        if (block != BlockAddress(page, index))
            vfuzz::Fail(__FILE__, __LINE__,
                        "Allocate(" + std::to_string(size) + ") handed out page offset " +
                            std::to_string(PageOffsetOf(block)) +
                            (reinterpret_cast<uintptr_t>(PageOf(block)) == page.address ? "" : " of another page") +
                            ", not block " + std::to_string(index) + " at " +
                            std::to_string(PageOffsetOf(BlockAddress(page, index))));
    }

    void Freed(const void* block)
    {
        if (block == nullptr)
            return;
        const auto large = m_large.find(block);
        if (large != m_large.end())
        {
            m_freeSlots.push_back(large->second.slot);
            m_large.erase(large);
            return;
        }
        Page& page = PageOfBlock(block);
        uint32_t index = IndexOf(page, block);
        // The span's blocks in ascending order: its last block ends up at the head.
        do
        {
            page.free.push_back(index);
            page.state[index] = kFree;
            ++index;
        } while (index < page.state.size() && page.state[index] == kContinuation);
    }

    // Reallocate(old, size) returned `result`; `old` is a live block.
    void Reallocated(const void* old, uint32_t size, const void* result)
    {
        const auto large = m_large.find(old);
        if (large != m_large.end())
        {
            const uint32_t capacity = large->second.capacity;
            if (size < capacity && size > uint64_t(capacity) * 2 / 5)
                return Stays(old, size, result);
            return Moves(old, size, result);
        }
        Page& page = PageOfBlock(old);
        const uint32_t blockSize = BlockSize(page.k);
        const uint32_t index = IndexOf(page, old);
        uint32_t blocks = 1;
        if (size > blockSize)
        {
            while (index + blocks < page.state.size() && page.state[index + blocks] == kContinuation)
                ++blocks;
            if (size > blocks * blockSize)
            {
                const uint32_t behind = index + blocks;
                if (size > (blocks + 1) * blockSize || behind >= page.state.size() || page.state[behind] != kFree)
                    return Moves(old, size, result);
                page.state[behind] = kContinuation;
                page.free.erase(std::find(page.free.begin(), page.free.end(), behind));
                return Stays(old, size, result);
            }
        }
        if (size >= blocks * blockSize / 3)
            return Stays(old, size, result);
        if (size == 0)
        {
            if (result != nullptr)
                vfuzz::Fail(__FILE__, __LINE__, "a pooled block reallocated to 0 bytes was not released");
            return Freed(old);
        }
        Moves(old, size, result);
    }

private:
    enum : uint8_t
    {
        kFree,
        kStart,
        kContinuation,
    };
    struct Page
    {
        uintptr_t address;
        uint32_t k;
        uint32_t next;               // the next page of the class ring
        std::vector<uint32_t> free;  // block indices; the back is the head of the free list
        std::vector<uint8_t> state;  // per block
    };
    struct Large
    {
        uint32_t slot;
        uint32_t capacity;
    };

    void Stays(const void* old, uint32_t size, const void* result)
    {
        if (result != old)
            vfuzz::Fail(__FILE__, __LINE__, "Reallocate to " + std::to_string(size) + " bytes moved a block it keeps");
    }

    // The new block comes first, then the old one is released.
    void Moves(const void* old, uint32_t size, const void* result)
    {
        if (result == old)
            vfuzz::Fail(__FILE__, __LINE__, "Reallocate to " + std::to_string(size) + " bytes kept a block it moves");
        Allocated(size, result);
        Freed(old);
    }

    uint32_t NewPage(uint32_t k, uintptr_t address)
    {
        Page page{address, k, 0, {}, std::vector<uint8_t>(kClasses[k].blocksPerPage, kFree)};
        // Even blocks ascending, then odd ones; stored reversed so that block 0 is the head.
        for (uint32_t parity = 0; parity < 2; ++parity)
            for (uint32_t i = parity; i < kClasses[k].blocksPerPage; i += 2)
                page.free.push_back(i);
        std::reverse(page.free.begin(), page.free.end());
        const uint32_t id = static_cast<uint32_t>(m_pages.size());
        m_pages.push_back(std::move(page));
        m_pageAt[address] = id;
        return id;
    }

    // The page that serves an allocation of class k: the current one, the first with room on
    // the walk behind it, or a new page in front of the current one (where `block` tells the
    // address the heap gave it).
    uint32_t PageFor(uint32_t k, const void* block)
    {
        const uint32_t current = m_current[k];
        if (!m_pages[current].free.empty())
            return current;
        for (uint32_t id = m_pages[current].next; id != current; id = m_pages[id].next)
        {
            if (!m_pages[id].free.empty())
            {
                m_current[k] = id;
                return id;
            }
        }
        const uintptr_t address = reinterpret_cast<uintptr_t>(PageOf(block));
        if (m_pageAt.count(address) != 0 || PageOffsetOf(block) != kClasses[k].firstBlock)
            vfuzz::Fail(__FILE__, __LINE__, "class " + std::to_string(k) + " is full, yet no new page served it");
        const uint32_t id = NewPage(k, address);
        uint32_t before = current;
        while (m_pages[before].next != current)
            before = m_pages[before].next;
        m_pages[before].next = id;
        m_pages[id].next = current;
        m_current[k] = id;
        return id;
    }

    Page& PageOfBlock(const void* block)
    {
        const auto it = m_pageAt.find(reinterpret_cast<uintptr_t>(PageOf(block)));
        if (it == m_pageAt.end())
            vfuzz::Fail(__FILE__, __LINE__, "a pooled block on a page the model does not know");
        return m_pages[it->second];
    }

    static uint32_t IndexOf(const Page& page, const void* block)
    {
        return (PageOffsetOf(block) - kClasses[page.k].firstBlock) / BlockSize(page.k);
    }
    static const void* BlockAddress(const Page& page, uint32_t index)
    {
        return reinterpret_cast<const void*>(page.address + kClasses[page.k].firstBlock + index * BlockSize(page.k));
    }

    // Slots from the top of each new stretch of the table down; a released slot is taken next.
    uint32_t TakeSlot()
    {
        if (m_freeSlots.empty())
        {
            const uint32_t grown = m_tableCapacity + m_tableCapacity / 4 + kTableGrowthStep;
            for (uint32_t slot = m_tableCapacity == 0 ? 1 : m_tableCapacity; slot < grown; ++slot)
                m_freeSlots.push_back(slot);
            m_tableCapacity = grown;
        }
        const uint32_t slot = m_freeSlots.back();
        m_freeSlots.pop_back();
        return slot;
    }

    const vSStringHeapState& m_heap;
    std::vector<Page> m_pages;
    std::map<uintptr_t, uint32_t> m_pageAt;
    uint32_t m_current[kClassCount] = {};
    std::map<const void*, Large> m_large;
    std::vector<uint32_t> m_freeSlots; // the back is taken next
    uint32_t m_tableCapacity = 0;
};

class Run
{
public:
    Run() : m_placement((m_heap.Initialize(), m_heap)) {}
    ~Run() { m_heap.ReleaseEverything(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    void Step(vfuzz::Input& in)
    {
        const uint8_t op = in.Byte();
        switch (op % vfuzz::kHeapOpCount)
        {
        case vfuzz::kHeapAllocate:
        {
            const uint32_t size = in.Length(kSizeLimit);
            if (m_live.size() >= kLiveLimit || m_bytes + size > kBytesLimit)
                return;
            void* block = m_heap.Allocate(size);
            m_placement.Allocated(size, block);
            Add(block, size);
            break;
        }
        case vfuzz::kHeapReallocate: // of a live block, or of none, which allocates
        {
            const uint32_t size = in.Length(kSizeLimit);
            const uint16_t pick = static_cast<uint16_t>(in.U16());
            if (m_live.empty() || (op & vfuzz::kHeapNullBlock) != 0)
            {
                if (m_live.size() >= kLiveLimit || m_bytes + size > kBytesLimit)
                    return;
                void* block = m_heap.Reallocate(nullptr, size);
                VFUZZ_CHECK(block != nullptr);
                m_placement.Allocated(size, block);
                Add(block, size);
                return;
            }
            auto it = Pick(pick);
            if (m_bytes - it->second.capacity + size > kBytesLimit)
                return;
            unsigned char* old = it->first;
            const Live live = it->second;
            Remove(it);
            unsigned char* block = static_cast<unsigned char*>(m_heap.Reallocate(old, size));
            m_placement.Reallocated(old, size, block);
            if (size == 0 && block == nullptr)
                return; // released
            VFUZZ_CHECK(block != nullptr);
            const uint32_t kept = live.capacity < size ? live.capacity : size;
            if (!Holds(block, kept, live.seed))
                vfuzz::Fail(__FILE__, __LINE__,
                            "Reallocate from " + std::to_string(live.capacity) + " to " + std::to_string(size) +
                                " bytes lost the kept bytes" + (block == old ? " in place" : " in a move"));
            Add(block, size);
            break;
        }
        case vfuzz::kHeapFree:
        {
            const uint16_t pick = static_cast<uint16_t>(in.U16());
            if (m_live.empty() || (op & vfuzz::kHeapNullBlock) != 0)
            {
                m_heap.Free(nullptr);
                return;
            }
            auto it = Pick(pick);
            unsigned char* block = it->first;
            Remove(it);
            m_heap.Free(block);
            m_placement.Freed(block);
            break;
        }
        default:
            VerifyAll();
            break;
        }
    }

    void CheckHeap()
    {
        const char* problem = m_heap.Check();
        if (problem != nullptr)
            vfuzz::Fail(__FILE__, __LINE__, std::string("heap invariant: ") + problem);
    }

    void Finish()
    {
        VerifyAll();
        while (!m_live.empty())
        {
            unsigned char* block = m_live.begin()->first;
            Remove(m_live.begin());
            m_heap.Free(block);
            m_placement.Freed(block);
        }
        vSStringHeapCensus census;
        const char* problem = m_heap.Check(&census);
        if (problem != nullptr)
            vfuzz::Fail(__FILE__, __LINE__, std::string("heap invariant at the end: ") + problem);
        VFUZZ_CHECK_EQ(census.spans, 0u);
        VFUZZ_CHECK_EQ(census.continuationBlocks, 0u);
        VFUZZ_CHECK_EQ(census.largeBlocks, 0u);
    }

private:
    using Map = std::map<unsigned char*, Live>;

    Map::iterator Pick(uint16_t pick) { return std::next(m_live.begin(), pick % m_live.size()); }

    void Remove(Map::iterator it)
    {
        m_bytes -= it->second.capacity;
        m_live.erase(it);
    }

    void Add(void* pointer, uint32_t size)
    {
        unsigned char* block = static_cast<unsigned char*>(pointer);
        VFUZZ_CHECK(block != nullptr);
        const uint32_t capacity = m_heap.CapacityOf(block);
        if (capacity < size)
            vfuzz::Fail(__FILE__, __LINE__,
                        "block of capacity " + std::to_string(capacity) + " for " + std::to_string(size) + " bytes");
        const auto after = m_live.lower_bound(block);
        if (after != m_live.end())
            VFUZZ_CHECK(block + capacity <= after->first);
        if (after != m_live.begin())
        {
            const auto before = std::prev(after);
            VFUZZ_CHECK(before->first + before->second.capacity <= block);
        }
        const uint32_t seed = m_nextSeed++;
        Fill(block, capacity, seed);
        m_live[block] = Live{capacity, seed};
        m_bytes += capacity;
    }

    void VerifyAll()
    {
        for (const auto& [block, live] : m_live)
            if (!Holds(block, live.capacity, live.seed))
                vfuzz::Fail(__FILE__, __LINE__, "a live block of " + std::to_string(live.capacity) + " bytes changed");
    }

    vSStringHeapState m_heap;
    Placement m_placement;
    Map m_live;
    uint64_t m_bytes = 0;
    uint32_t m_nextSeed = 1;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vfuzz::Input in(data, size);
    Run run;
    run.CheckHeap();
    while (!in.Empty())
    {
        run.Step(in);
        run.CheckHeap();
    }
    run.Finish();
    return 0;
}
