// The string code on glibc's allocator (malloc, realloc, free).
#define VBENCH_STRING vCMallocString
// The included copy of the string code is renamed by these two defines, so its heap calls land in
// the three functions below.
#define VBENCH_HEAP vCMallocStringHeap
#include "bench_string_copy.h"

void* vCMallocStringHeap::Allocate(uint32_t size) { return vbench::Checked(std::malloc(size)); }
// realloc of null acts as malloc, as the heap contract asks of Reallocate(nullptr, n).
void* vCMallocStringHeap::Reallocate(void* block, uint32_t size) { return vbench::Checked(std::realloc(block, size)); }
void vCMallocStringHeap::Free(void* block) { std::free(block); }

// Built at static initialisation; main registers these rows later.
const vbench::StringRows vbench::kGlibcStringRows = vbench::MakeStringRows<vCMallocString>();
