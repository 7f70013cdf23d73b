// The string code compiled a second time under other names, its heap calls going to a general
// allocator instead of the pooled heap. This separates what the pooled heap gains from what the
// string's own design costs (one Reallocate per change). A source that includes this defines
// VBENCH_STRING and VBENCH_HEAP (the copy's names) first, and afterwards the heap's three
// operations.
// The pooled heap's header comes first, under its own name (its Allocate and Free are inline).
#include "ve_stringheap.h"

#define vCString VBENCH_STRING
#define vCStringHeap VBENCH_HEAP
class VBENCH_HEAP
{
public:
    static void Initialize() {}
    static void* Allocate(uint32_t size);
    static void* Reallocate(void* block, uint32_t size);
    static void Free(void* block);
};
#include "ve_path.cpp"
#include "ve_string.cpp"
#undef vCStringHeap
#undef vCString

#include "bench_workloads.h"

#include <cstdlib>

namespace vbench {

// The pooled heap never gives null; neither may the copy's allocator.
inline void* Checked(void* block)
{
    if (block == nullptr)
        std::abort();
    return block;
}

} // namespace vbench
