// The large arrays of the segment analysis (the label table, the per-segment tallies, value
// storage), on huge pages from 2 MiB (base/huge_pages.h).
//
// With many segments these arrays are read at random, one cache line per record, and with 4 KiB
// pages nearly every such read also misses the address-translation cache; a page walk then costs
// more than the read itself, and it stalls even the prefetches meant to hide the read. Every array
// of one huge page or more therefore gains, not only those whose first touch costs most.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/huge_pages.h"

namespace tallowmere::analysis {

inline constexpr std::size_t kHugePagesFrom = base::kHugePage;

template <class T>
using LargeVector = std::vector<T, base::HugePageAllocator<T, kHugePagesFrom>>;

// An array of plain values that grows in place of a LargeVector where it grows while it is being
// filled (a table per segment, say): growing moves its pages rather than copying them
// (base::reallocate_large), so that the old and the new array are not both held while it grows,
// which with several such arrays growing at once would set the peak of the whole run.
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
    if (data_ != nullptr) base::release_large(data_, capacity_ * sizeof(T), kHugePagesFrom);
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
  void clear() { size_ = 0; }
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    data_ = static_cast<T*>(data_ == nullptr ? base::allocate_large(n * sizeof(T), kHugePagesFrom)
                                             : base::reallocate_large(data_, capacity_ * sizeof(T),
                                                                      n * sizeof(T), kHugePagesFrom));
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

}  // namespace tallowmere::analysis
