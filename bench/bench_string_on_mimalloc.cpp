// The string code on mimalloc, called by its own names (mi_malloc, mi_realloc, mi_free), so that
// malloc stays glibc's for everything else in the program.
#define VBENCH_STRING vCMimallocString
#define VBENCH_HEAP vCMimallocStringHeap
#include "bench_string_copy.h"

#include <mimalloc.h>

void* vCMimallocStringHeap::Allocate(uint32_t size) { return vbench::Checked(mi_malloc(size)); }
void* vCMimallocStringHeap::Reallocate(void* block, uint32_t size) { return vbench::Checked(mi_realloc(block, size)); }
void vCMimallocStringHeap::Free(void* block) { mi_free(block); }

const vbench::StringRows vbench::kMimallocStringRows = vbench::MakeStringRows<vCMimallocString>();
