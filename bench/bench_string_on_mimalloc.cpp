// The same string code on mimalloc, called by its own names (mi_malloc, mi_realloc, mi_free), as
// bench_string_on_malloc.cpp puts it on glibc.
// The pooled heap's header comes first, under its own name (its Allocate and Free are inline);
// the copy's heap is declared here, with the same three operations going to the allocator.
#include "ve_stringheap.h"

#define vCString vCMimallocString
#define vCStringHeap vCMimallocStringHeap
class vCMimallocStringHeap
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

#include <mimalloc.h>

#include <cstdlib>

namespace {

void* Checked(void* block)
{
    if (block == nullptr)
        std::abort();
    return block;
}

} // namespace

void vCMimallocStringHeap::Initialize() {}
void* vCMimallocStringHeap::Allocate(uint32_t size) { return Checked(mi_malloc(size)); }
void* vCMimallocStringHeap::Reallocate(void* block, uint32_t size) { return Checked(mi_realloc(block, size)); }
void vCMimallocStringHeap::Free(void* block) { mi_free(block); }

const vbench::StringRows vbench::kMimallocStringRows = vbench::MakeStringRows<vCMimallocString>();
