#include "factor_cli/analysis/label_index.h"

#include <algorithm>
#include <cstring>

#include "base/check.h"

namespace tallowmere::analysis {

namespace {

// Label bytes are stored in blocks that double from the first size up to the largest (a longer
// label gets a block of its own), so that an index of a few labels stays small.
constexpr std::size_t kFirstBlockBytes = std::size_t{4} << 10;
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

}  // namespace

LabelKey label_key(std::string_view label) {
  unsigned char bytes[16] = {};
  if (!label.empty()) std::memcpy(bytes, label.data(), std::min<std::size_t>(16, label.size()));
  LabelKey key;
  for (int i = 0; i < 8; ++i) key.first = key.first << 8 | bytes[i];
  for (int i = 8; i < 16; ++i) key.second = key.second << 8 | bytes[i];
  return key;
}

LabelIndex::LabelIndex() : slots_(64, Slot{0, kEmpty, 0}), mask_(63) {}

// The tag holds the exact length of a label shorter than 255 bytes, and the head its first bytes:
// a label of at most kInline bytes is equal when both are.
bool LabelIndex::matches(const Slot& s, std::string_view label, uint32_t tag, uint64_t head) const {
  if (s.tag != tag || s.head != head) return false;
  if (label.size() <= kInline) return true;
  const std::string_view stored = labels_[s.id];
  return stored.size() == label.size() &&
         std::memcmp(stored.data() + kInline, label.data() + kInline, label.size() - kInline) == 0;
}

std::optional<uint32_t> LabelIndex::find(std::string_view label, uint64_t hash) const {
  const uint32_t tag = tag_of(label, hash);
  const uint64_t head = head_of(label);
  for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.id == kEmpty) return std::nullopt;
    if (matches(s, label, tag, head)) return s.id;
  }
}

std::string_view LabelIndex::store(std::string_view label) {
  if (label.empty()) return {};
  if (label.size() > block_left_) {
    const std::size_t next =
        blocks_.empty() ? kFirstBlockBytes : std::min(blocks_.back().bytes * 2, kBlockBytes);
    const std::size_t bytes = std::max(next, label.size());
    blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(bytes), bytes});
    block_at_ = blocks_.back().data.get();
    block_left_ = bytes;
  }
  std::memcpy(block_at_, label.data(), label.size());
  std::string_view stored(block_at_, label.size());
  block_at_ += label.size();
  block_left_ -= label.size();
  return stored;
}

void LabelIndex::place(uint32_t id, std::string_view label, uint64_t hash) {
  std::size_t i = hash & mask_;
  while (slots_[i].id != kEmpty) i = (i + 1) & mask_;
  slots_[i] = Slot{tag_of(label, hash), id, head_of(label)};
}

uint32_t LabelIndex::add(std::string_view label, uint64_t hash) {
  TM_CHECK(labels_.size() < kEmpty && label.size() <= UINT32_MAX);
  if ((labels_.size() + 1) * 2 > slots_.size()) grow();
  const auto id = static_cast<uint32_t>(labels_.size());
  labels_.push_back(store(label));
  place(id, labels_.back(), hash);
  return id;
}

std::vector<std::unique_ptr<char[]>> LabelIndex::release_label_storage() {
  std::vector<std::unique_ptr<char[]>> storage;
  for (Block& b : blocks_) storage.push_back(std::move(b.data));
  blocks_.clear();
  block_at_ = nullptr;
  block_left_ = 0;
  return storage;
}

void LabelIndex::clear() {
  if (slots_.empty()) {
    slots_.assign(64, Slot{0, kEmpty, 0});
    mask_ = 63;
  }
  std::fill(slots_.begin(), slots_.end(), Slot{0, kEmpty, 0});
  labels_.clear();
  // The largest block is kept for the next labels.
  if (!blocks_.empty()) {
    auto largest = std::max_element(blocks_.begin(), blocks_.end(),
                                    [](const Block& a, const Block& b) { return a.bytes < b.bytes; });
    Block kept = std::move(*largest);
    blocks_.clear();
    blocks_.push_back(std::move(kept));
  }
  block_at_ = blocks_.empty() ? nullptr : blocks_.front().data.get();
  block_left_ = blocks_.empty() ? 0 : blocks_.front().bytes;
}

// Rebuilds the table at twice the size from the stored labels. Their slots are far apart, so the
// hashes of a run of labels are taken and their slots prefetched before any of them is placed.
void LabelIndex::grow() {
  slots_.assign(slots_.size() * 2, Slot{0, kEmpty, 0});
  mask_ = slots_.size() - 1;
  constexpr std::size_t kRun = 32;
  uint64_t hashes[kRun];
  for (std::size_t first = 0; first < labels_.size(); first += kRun) {
    const std::size_t n = std::min(kRun, labels_.size() - first);
    for (std::size_t k = 0; k < n; ++k) {
      hashes[k] = hash(labels_[first + k]);
      prefetch(hashes[k]);
    }
    for (std::size_t k = 0; k < n; ++k) {
      place(static_cast<uint32_t>(first + k), labels_[first + k], hashes[k]);
    }
  }
}

}  // namespace tallowmere::analysis
