// Memory for large arrays that the kernel may back with 2 MiB pages, and the two array types of the
// program's large tables: `LargeVector` (a std::vector) and `GrowingArray` (an array that grows by
// moving its pages).
//
// Two costs of a large array fall with huge pages: its first touch (one page fault per 2 MiB
// instead of one per 4 KiB, which on a virtual machine costs microseconds each) and reads at
// random (with 4 KiB pages nearly every such read also misses the address-translation cache).
// A request of at least the threshold is therefore rounded up to whole huge pages, aligned to one
// and marked for huge pages (madvise); smaller requests come from malloc. The mark is only a hint:
// without transparent huge pages the memory works the same. The program's arrays use one
// threshold, `kLargeFrom` (one huge page): an array read at random gains from there (a page walk
// costs more than the read and stalls the prefetches meant to hide it), and one written from front
// to back wastes at most part of its last huge page.
//
// A large request is mapped from the kernel on its own and unmapped when released, never taken
// from malloc's heaps: freed, it leaves the process at once. From malloc, a freed array of tens
// of megabytes stays with the process until malloc happens to reuse it, and the freed blocks of
// a run that builds one large table after another add up to far more than what the run holds.
//
// Callers may rely on:
//   - the memory's contents and size are exactly those of any allocator; `allocate_large` never
//     returns null and throws std::bad_alloc when it fails; a request of 0 bytes, whatever the
//     threshold, comes from malloc like any small one, so each has an address of its own;
//   - memory from `allocate_large` is released with `release_large`, given the same size and
//     threshold;
//   - `reallocate_large` keeps the contents up to the smaller of the two sizes, like realloc;
//   - `advise_huge_pages` changes nothing but the kernel's hint, and only on whole huge pages
//     inside the range it is given.
//
// Threads: the functions hold no state of their own and may be called from any thread at once
// (the kernel's mappings and malloc see to their own). A `LargeVector` or `GrowingArray` is like
// a std::vector: any number of threads may read one at once while none changes it; a change
// (growing, assigning) must have the array to itself.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tallowmere::base {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Asks for huge pages for the whole huge pages that lie inside [data, data + bytes).
inline void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  const uintptr_t last = (begin + bytes) & ~(uintptr_t{kHugePage} - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// Has the kernel back the whole pages inside [data, data + bytes) at once, in one call, for
// memory about to be written whole: on a virtual machine each page fault costs microseconds, and
// memory written for the first time takes one per 4 KiB page. Changes nothing but when the pages
// are backed; a kernel without MADV_POPULATE_WRITE (before Linux 5.14) leaves them to the faults.
inline void populate_pages(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  constexpr uintptr_t kPage = 4096;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const uintptr_t last = (begin + bytes) & ~(kPage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

// The whole huge pages that hold `bytes` bytes.
inline std::size_t huge_page_bytes(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// Whether a request is mapped on its own. Never one of 0 bytes: it would round up to no page at
// all, and the address handed out would lie in nothing the process holds.
inline bool maps_huge_pages(std::size_t bytes, std::size_t huge_from) {
  return bytes > 0 && bytes >= huge_from;
}

// `bytes` bytes aligned to `alignment`: of at least `huge_from` bytes (and at least one), whole
// huge pages mapped on their own and marked for huge pages; fewer, from malloc. Release with
// `release_large`.
inline void* allocate_large(std::size_t bytes, std::size_t huge_from,
                            std::size_t alignment = alignof(std::max_align_t)) {
  void* data = nullptr;
  if (maps_huge_pages(bytes, huge_from)) {
    // One huge page more than needed is mapped, and what lies before the first aligned address
    // and after the aligned range is unmapped again.
    const std::size_t size = huge_page_bytes(bytes);
    void* mapped =
        ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto begin = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (begin + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
    if (aligned > begin) ::munmap(mapped, aligned - begin);
    const uintptr_t end = begin + size + kHugePage;
    if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
    data = reinterpret_cast<void*>(aligned);
    advise_huge_pages(data, size);
  } else if (alignment <= alignof(std::max_align_t)) {
    data = std::malloc(std::max<std::size_t>(bytes, 1));
  } else {
    // aligned_alloc takes a size that is a multiple of the alignment.
    data = std::aligned_alloc(alignment,
                              std::max<std::size_t>((bytes + alignment - 1) / alignment, 1) * alignment);
  }
  if (data == nullptr) throw std::bad_alloc();
  return data;
}

// Releases what `allocate_large(bytes, huge_from, ...)` returned.
inline void release_large(void* data, std::size_t bytes, std::size_t huge_from) {
  if (maps_huge_pages(bytes, huge_from)) {
    ::munmap(data, huge_page_bytes(bytes));
  } else {
    std::free(data);
  }
}

// What `allocate_large(old_bytes, huge_from)` returned, resized to `new_bytes` (alignment at most
// that of std::max_align_t); the old pointer is then invalid. A large array that grows is not
// copied: its pages move to a new address range (mremap), so the old and the new array are never
// both in memory, and the pages already touched are not zeroed again by the kernel.
inline void* reallocate_large(void* data, std::size_t old_bytes, std::size_t new_bytes,
                              std::size_t huge_from) {
  // Where each side lives is asked of maps_huge_pages, as allocate_large and release_large ask
  // it: an array of 0 bytes comes from malloc even when the threshold is 0.
  const bool old_mapped = maps_huge_pages(old_bytes, huge_from);
  const bool new_mapped = maps_huge_pages(new_bytes, huge_from);
  if (!old_mapped && !new_mapped) {
    void* moved = std::realloc(data, std::max<std::size_t>(new_bytes, 1));
    if (moved == nullptr) throw std::bad_alloc();
    return moved;
  }
  if (old_mapped && new_mapped) {
    const std::size_t old_size = huge_page_bytes(old_bytes);
    const std::size_t new_size = huge_page_bytes(new_bytes);
    if (new_size == old_size) return data;
    if (new_size < old_size) {
      ::munmap(static_cast<char*>(data) + new_size, old_size - new_size);
      return data;
    }
#ifdef MREMAP_FIXED
    // The pages move onto an aligned range mapped for them (which the move replaces), so that
    // they stay huge pages.
    void* target = allocate_large(new_bytes, huge_from);
    if (::mremap(data, old_size, new_size, MREMAP_MAYMOVE | MREMAP_FIXED, target) != MAP_FAILED) {
      advise_huge_pages(target, new_size);
      return target;
    }
    std::memcpy(target, data, old_bytes);
    release_large(data, old_bytes, huge_from);
    return target;
#endif
  }
  void* fresh = allocate_large(new_bytes, huge_from);
  std::memcpy(fresh, data, std::min(old_bytes, new_bytes));
  release_large(data, old_bytes, huge_from);
  return fresh;
}

// The allocator of `allocate_large` for arrays of T, huge pages from `HugeFrom` bytes.
template <class T, std::size_t HugeFrom>
struct HugePageAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = HugePageAllocator<U, HugeFrom>;
  };
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U, HugeFrom>&) {}  // NOLINT: allocators convert implicitly
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T), HugeFrom, alignof(T))); }
  void deallocate(T* data, std::size_t n) { release_large(data, n * sizeof(T), HugeFrom); }
  template <class U>
  bool operator==(const HugePageAllocator<U, HugeFrom>&) const {
    return true;
  }
};

// The threshold of the program's large arrays (see above).
inline constexpr std::size_t kLargeFrom = kHugePage;

template <class T>
using LargeAllocator = HugePageAllocator<T, kLargeFrom>;
template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

// An array of plain values that grows in place of a LargeVector where it grows while it is being
// filled (a table per segment, say): growing moves its pages rather than copying them
// (reallocate_large), so that the old and the new array are not both held while it grows, which
// with several such arrays growing at once would set the peak of the whole run.
template <class T>
class GrowingArray {
  static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= alignof(std::max_align_t));

 public:
  GrowingArray() = default;
  GrowingArray(const GrowingArray&) = delete;
  GrowingArray& operator=(const GrowingArray&) = delete;
  GrowingArray(GrowingArray&& other) noexcept { swap(other); }
  GrowingArray& operator=(GrowingArray&& other) noexcept {
    GrowingArray(std::move(other)).swap(*this);
    return *this;
  }
  ~GrowingArray() {
    if (data_ != nullptr) release_large(data_, capacity_ * sizeof(T), kLargeFrom);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& back() { return data_[size_ - 1]; }

  void push_back(const T& value) {
    if (size_ == capacity_) reserve(std::max<std::size_t>(16, capacity_ * 2));
    data_[size_++] = value;
  }
  // Grows (or shrinks) to `n` elements, the new ones equal to `value`.
  void resize(std::size_t n, const T& value = T{}) {
    if (n > capacity_) reserve(std::max(n, capacity_ * 2));
    if (n > size_) std::fill(data_ + size_, data_ + n, value);
    size_ = n;
  }
  // `n` elements equal to `value`.
  void assign(std::size_t n, const T& value) {
    size_ = 0;
    resize(n, value);
  }
  // Grows (or shrinks) to `n` elements, the new ones left undetermined, for an array whose new
  // elements are all set next: their pages are first touched where they are set, by the threads
  // that set them, rather than all at once here. Growing reserves exactly `n`.
  void resize_for_overwrite(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  void clear() { size_ = 0; }
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    data_ = static_cast<T*>(data_ == nullptr
                                ? allocate_large(n * sizeof(T), kLargeFrom)
                                : reallocate_large(data_, capacity_ * sizeof(T), n * sizeof(T), kLargeFrom));
    capacity_ = n;
  }

  void swap(GrowingArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tallowmere::base
