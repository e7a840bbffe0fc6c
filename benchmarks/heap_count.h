// Heap allocations of the whole benchmark process: malloc, calloc, realloc and
// the aligned forms are replaced by counting versions that hand on to the C
// library's allocator, so that operator new, the platform library and the
// scanner libraries are all counted.
#pragma once

#include <cstdint>

namespace scn::measure {

// Blocks taken so far (a realloc that moves or makes a block counts as one).
uint64_t HeapAllocations();

}  // namespace scn::measure
