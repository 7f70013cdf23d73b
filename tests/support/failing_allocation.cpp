/*
 * Plain C-heap blocks; a zero-byte request asks malloc for one byte.
 */
#include "failing_allocation.h"

namespace vtest {

void* RawAllocate(size_t bytes) { return std::malloc(bytes != 0 ? bytes : 1); }

void RawRelease(void* block) { std::free(block); }

} // namespace vtest
