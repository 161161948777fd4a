#include "factor_cli/analysis/value_lists.h"

#include <algorithm>
#include <cstring>

namespace tallowmere::analysis {

double* ValueArena::allocate(std::size_t count) {
  if (capacity_ - used_ < count) {
    std::size_t size = std::max(count, kBlockValues);
    blocks_.push_back(std::make_unique_for_overwrite<double[]>(size));
    used_ = 0;
    capacity_ = size;
  }
  double* out = blocks_.back().get() + used_;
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
