#include "factor_cli/analysis/label_index.h"

#include <cstring>

#include "base/check.h"

namespace tallowmere::analysis {

namespace {

constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;

uint64_t mix(uint64_t h) {
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 32;
  return h;
}

}  // namespace

// Eight bytes at a time, multiply-xor mixing: quick for the short labels of typical data, and
// well spread for the table's low bits after the final mix.
uint64_t LabelIndex::hash(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  uint64_t h = n * kMul;
  while (n >= 8) {
    uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    h = (h ^ chunk) * kMul;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t chunk = 0;
    std::memcpy(&chunk, p, n);
    h = (h ^ chunk) * kMul;
  }
  return mix(h);
}

LabelIndex::LabelIndex() : slots_(64, Slot{0, kEmpty}), mask_(63) {}

std::optional<uint32_t> LabelIndex::find(std::string_view label) const {
  const uint64_t h = hash(label);
  for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.id == kEmpty) return std::nullopt;
    if (s.hash == h && labels_[s.id] == label) return s.id;
  }
}

uint32_t LabelIndex::add(std::string_view label) {
  TM_CHECK(labels_.size() < kEmpty);
  if ((labels_.size() + 1) * 2 > slots_.size()) grow();
  const auto id = static_cast<uint32_t>(labels_.size());
  labels_.emplace_back(label);
  const uint64_t h = hash(label);
  std::size_t i = h & mask_;
  while (slots_[i].id != kEmpty) i = (i + 1) & mask_;
  slots_[i] = Slot{h, id};
  return id;
}

void LabelIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.size() * 2, Slot{0, kEmpty});
  mask_ = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.id == kEmpty) continue;
    std::size_t i = s.hash & mask_;
    while (slots_[i].id != kEmpty) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

}  // namespace tallowmere::analysis
