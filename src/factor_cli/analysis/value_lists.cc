#include "factor_cli/analysis/value_lists.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tallowmere::analysis {

ValueArena::~ValueArena() {
  for (const Block& b : blocks_) std::free(b.data);
}

double* ValueArena::allocate(std::size_t count) {
  if (capacity_ - used_ < count) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    std::size_t values = std::max(count, kBlockValues);
    std::size_t bytes = (values * sizeof(double) + kHugePage - 1) / kHugePage * kHugePage;
    void* data = std::aligned_alloc(kHugePage, bytes);
    if (data == nullptr) throw std::bad_alloc();
    // Only a hint: without transparent huge pages the block works the same, with more faults.
    ::madvise(data, bytes, MADV_HUGEPAGE);
    blocks_.push_back(Block{data, bytes});
    used_ = 0;
    capacity_ = bytes / sizeof(double);
  }
  double* out = static_cast<double*>(blocks_.back().data) + used_;
  used_ += count;
  return out;
}

void ValueList::grow(ValueArena& arena) {
  constexpr uint32_t kFirst = 4;
  constexpr uint32_t kLargest = 8192;
  uint32_t capacity = chunks_.empty() ? kFirst : std::min(chunks_.back().capacity * 2, kLargest);
  chunks_.push_back(Chunk{arena.allocate(capacity), capacity});
  tail_used_ = 0;
}

void ValueList::copy_to(double* out) const {
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    std::size_t n = i + 1 == chunks_.size() ? tail_used_ : chunks_[i].capacity;
    std::memcpy(out, chunks_[i].data, n * sizeof(double));
    out += n;
  }
}

}  // namespace tallowmere::analysis
