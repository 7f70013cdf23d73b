// The same string code on glibc's allocator: ve_string.cpp and ve_path.cpp compiled a second time
// under other names, their heap calls going to malloc/realloc/free. This separates what the pooled
// heap gains from what the string's own design costs (one Reallocate per change).
// The pooled heap's header comes first, under its own name (its Allocate and Free are inline);
// the copy's heap is declared here, with the same three operations going to the allocator.
#include "ve_stringheap.h"

#define vCString vCMallocString
#define vCStringHeap vCMallocStringHeap
class vCMallocStringHeap
{
public:
    static void Initialize();
    static void* Allocate(uint32_t size);
    static void* Reallocate(void* block, uint32_t size);
    static void Free(void* block);
};
#include "ve_path.cpp"
#include "ve_string.cpp"
#undef vCStringHeap

#include "bench_workloads.h"

#include <cstdlib>

namespace {

void* Checked(void* block)
{
    if (block == nullptr)
        std::abort();
    return block;
}

} // namespace

void vCMallocStringHeap::Initialize() {}
void* vCMallocStringHeap::Allocate(uint32_t size) { return Checked(std::malloc(size)); }
void* vCMallocStringHeap::Reallocate(void* block, uint32_t size) { return Checked(std::realloc(block, size)); }
void vCMallocStringHeap::Free(void* block) { std::free(block); }

const vbench::StringRows vbench::kGlibcStringRows = vbench::MakeStringRows<vCMallocString>();
