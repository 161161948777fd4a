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

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace tallowmere::inputs {

// Bytes from malloc, or for a large request 2 MiB-aligned bytes marked for huge pages; release
// with std::free.
inline void* allocate_large_buffer(size_t bytes) {
  constexpr size_t kHugePage = size_t{2} << 20;
  constexpr size_t kLarge = size_t{8} << 20;
  void* p = nullptr;
#ifdef MADV_HUGEPAGE
  if (bytes >= kLarge) {
    size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    p = std::aligned_alloc(kHugePage, rounded);
    if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);
  }
#endif
  if (p == nullptr) p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

template <typename T>
struct LargeBufferAllocator {
  using value_type = T;
  LargeBufferAllocator() = default;
  template <typename U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) {}  // NOLINT: allocators convert implicitly
  T* allocate(size_t n) { return static_cast<T*>(allocate_large_buffer(n * sizeof(T))); }
  void deallocate(T* p, size_t) { std::free(p); }
  template <typename U>
  bool operator==(const LargeBufferAllocator<U>&) const {
    return true;
  }
};

}  // namespace tallowmere::inputs
