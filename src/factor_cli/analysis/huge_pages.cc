/*
 * Allocations under 2 MiB go to aligned operator new; larger ones go to aligned_alloc, rounded up
 * to whole 2 MiB pages and marked for huge pages. free_large must get the same byte count and
 * alignment the allocation got, since the count alone picks which release is used.
 */
#include "factor_cli/analysis/huge_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace tallowmere::analysis {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::align_val_t heap_alignment(std::size_t alignment) {
  return std::align_val_t(std::max(alignment, alignof(std::max_align_t)));
}

}  // namespace

void* allocate_large(std::size_t bytes, std::size_t alignment) {
  if (bytes < kHugePage) return ::operator new(bytes, heap_alignment(alignment));
  // aligned_alloc takes a size that is a multiple of its alignment; for example, 3 MiB rounds up
  // to 4 MiB.
  const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* data = std::aligned_alloc(kHugePage, size);
  if (data == nullptr) throw std::bad_alloc();
  ::madvise(data, size, MADV_HUGEPAGE);
  return data;
}

void free_large(void* data, std::size_t bytes, std::size_t alignment) {
  if (bytes < kHugePage) {
    ::operator delete(data, heap_alignment(alignment));
  } else {
    // Only blocks from aligned_alloc reach here, because the same size test chose the allocator.
    std::free(data);
  }
}

}  // namespace tallowmere::analysis
