// `LargeBufferAllocator`: the allocator of the big per-row arrays (a frame's cells, parsed
// columns, per-row residuals).
//
// A buffer of tens of megabytes is first touched page by page, and on a virtual machine each 4 KiB
// page fault costs microseconds: a frame of a few hundred megabytes spends a large part of its
// run in the kernel. Buffers of at least 8 MiB are therefore aligned to 2 MiB and offered to the
// kernel for transparent huge pages (madvise), which takes 512 times fewer faults where the
// system grants huge pages on request, and changes nothing where it does not. Smaller buffers
// come from malloc as usual.
//
// Callers may rely on: the memory's contents and size are exactly those of any allocator;
// allocation failure throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <vector>

#include "base/huge_pages.h"

namespace tallowmere::inputs {

// These buffers gain by their first touch, which matters from a few megabytes on.
inline constexpr size_t kLargeBufferFrom = size_t{8} << 20;

// Bytes from malloc, or for a large request 2 MiB-aligned bytes marked for huge pages; release
// with `release_large_buffer`, given the same size.
inline void* allocate_large_buffer(size_t bytes) { return base::allocate_large(bytes, kLargeBufferFrom); }
inline void release_large_buffer(void* data, size_t bytes) {
  base::release_large(data, bytes, kLargeBufferFrom);
}

template <typename T>
using LargeBufferAllocator = base::HugePageAllocator<T, kLargeBufferFrom>;
template <typename T>
using LargeBufferVector = std::vector<T, LargeBufferAllocator<T>>;

}  // namespace tallowmere::inputs
