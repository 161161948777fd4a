// Memory for the large arrays of the segment analysis (the label table, the per-segment tallies,
// value storage) that the kernel may back with 2 MiB pages.
//
// With many segments these arrays are read at random, one cache line per record, and with 4 KiB
// pages nearly every such read also misses the address-translation cache; a page walk then costs
// more than the read itself, and it stalls even the prefetches meant to hide the read. Requests
// of 2 MiB or more are therefore aligned to 2 MiB and marked for huge pages (madvise); this is
// only a hint, and without transparent huge pages the memory works the same. Smaller requests
// come from the ordinary heap.
#pragma once

#include <cstddef>
#include <vector>

namespace tallowmere::analysis {

void* allocate_large(std::size_t bytes, std::size_t alignment);
void free_large(void* data, std::size_t bytes, std::size_t alignment);

template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T), alignof(T))); }
  void deallocate(T* data, std::size_t n) { free_large(data, n * sizeof(T), alignof(T)); }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

template <class T>
using LargeVector = std::vector<T, HugePageAllocator<T>>;

}  // namespace tallowmere::analysis
