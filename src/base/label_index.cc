#include "base/label_index.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/check.h"

namespace tallowmere::base {

namespace {

// Label bytes are stored in blocks that double from the first size up to the largest (a longer
// label gets a block of its own), so that an index of a few labels stays small: the driver table
// of a file of 100,000 columns and a few rows holds an index of a label or two per column and per
// chunk of records.
constexpr std::size_t kFirstBlockBytes = 256;
// The first table, for the same reason: it doubles as the labels come.
constexpr std::size_t kFirstSlots = 8;
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
static_assert(kBlockBytes <= std::size_t{1} << 20, "an offset in a block has 20 bits");

}  // namespace

namespace {

// Eight bytes as a big-endian number: the first byte most significant.
uint64_t big_endian(const unsigned char* bytes) {
  uint64_t v;
  std::memcpy(&v, bytes, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

LabelKey label_key(std::string_view label) {
  const auto* data = reinterpret_cast<const unsigned char*>(label.data());
  if (label.size() >= 16) return LabelKey{big_endian(data), big_endian(data + 8)};
  unsigned char bytes[16] = {};
  if (!label.empty()) std::memcpy(bytes, data, label.size());
  return LabelKey{big_endian(bytes), big_endian(bytes + 8)};
}

int label_compare_after_key(std::string_view a, std::string_view b) {
  // Equal keys: the first 16 bytes of both are equal wherever both have them.
  const std::size_t same = std::min({std::size_t{16}, a.size(), b.size()});
  return a.substr(same).compare(b.substr(same));
}

LabelIndex::LabelIndex() : mask_(kFirstSlots - 1) { slots_.assign(kFirstSlots, Slot{0, kEmpty, 0}); }

// The tag holds the exact length of a label shorter than 255 bytes, and the head its first bytes:
// a label of at most kInline bytes is equal when both are.
bool LabelIndex::matches(const Slot& s, std::string_view label, uint32_t tag, uint64_t head) const {
  if (s.tag != tag || s.head != head) return false;
  if (label.size() <= kInline) return true;
  const std::string_view stored = this->label(s.id);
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

uint64_t LabelIndex::store(std::string_view label) {
  if (label.empty()) return 0;
  TM_CHECK(blocks_.size() + 1 < (uint64_t{1} << (64 - kBlockShift)));
  if (label.size() >= kWholeBlock) {
    // A label longer than the length field holds gets a block of exactly its size.
    owned_.push_back(std::make_unique_for_overwrite<char[]>(label.size()));
    blocks_.push_back(Block{owned_.back().get(), label.size()});
    std::memcpy(blocks_.back().data, label.data(), label.size());
    return uint64_t{blocks_.size()} << kBlockShift | kWholeBlock;
  }
  if (label.size() > block_left_) {
    const std::size_t next =
        filling_ == 0 ? kFirstBlockBytes : std::min(blocks_[filling_ - 1].bytes * 2, kBlockBytes);
    const std::size_t bytes = std::max(next, label.size());
    owned_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    blocks_.push_back(Block{owned_.back().get(), bytes});
    filling_ = blocks_.size();
    block_at_ = blocks_.back().data;
    block_left_ = bytes;
  }
  const uint64_t offset = static_cast<uint64_t>(block_at_ - blocks_[filling_ - 1].data);
  TM_CHECK(offset + label.size() <= kBlockBytes);
  std::memcpy(block_at_, label.data(), label.size());
  block_at_ += label.size();
  block_left_ -= label.size();
  return uint64_t{filling_} << kBlockShift | offset << kLengthBits | label.size();
}

void LabelIndex::place(uint32_t id, std::string_view label, uint64_t hash) {
  std::size_t i = hash & mask_;
  while (slots_[i].id != kEmpty) i = (i + 1) & mask_;
  slots_[i] = Slot{tag_of(label, hash), id, head_of(label)};
}

uint32_t LabelIndex::add(std::string_view label, uint64_t hash) {
  TM_CHECK(labels_.size() < kEmpty && label.size() <= UINT32_MAX);
  if ((labels_.size() + 1) * 4 > slots_.size() * 3) grow();
  const auto id = static_cast<uint32_t>(labels_.size());
  labels_.push_back(store(label));
  place(id, label, hash);
  return id;
}

// The blocks stay listed, so that labels still read; only their ownership moves.
std::vector<std::unique_ptr<char[]>> LabelIndex::release_label_storage() {
  block_at_ = nullptr;
  block_left_ = 0;
  filling_ = 0;
  std::vector<std::unique_ptr<char[]>> storage = std::move(owned_);
  owned_.clear();
  return storage;
}

void LabelIndex::clear() {
  if (slots_.empty()) {
    slots_.assign(kFirstSlots, Slot{0, kEmpty, 0});
    mask_ = kFirstSlots - 1;
  }
  std::fill(slots_.begin(), slots_.end(), Slot{0, kEmpty, 0});
  labels_.clear();
  // The largest block this index owns is kept for the next labels, but never the block of a
  // label longer than a block: an offset in a block has 20 bits, so the labels that went on
  // filling a larger one would lie where their places cannot point.
  std::size_t largest = owned_.size();
  for (std::size_t k = 0; k < owned_.size(); ++k) {
    if (blocks_[k].bytes > kBlockBytes) continue;
    if (largest == owned_.size() || blocks_[k].bytes > blocks_[largest].bytes) largest = k;
  }
  if (largest < owned_.size()) {
    const Block kept = blocks_[largest];
    std::unique_ptr<char[]> storage = std::move(owned_[largest]);
    blocks_.assign(1, kept);
    owned_.clear();
    owned_.push_back(std::move(storage));
    filling_ = 1;
    block_at_ = kept.data;
    block_left_ = kept.bytes;
  } else {
    blocks_.clear();
    owned_.clear();
    filling_ = 0;
    block_at_ = nullptr;
    block_left_ = 0;
  }
}

// Rebuilds the table at twice the size from the stored labels (the table grows in place, its old
// slots overwritten). Their slots are far apart, so the
// hashes of a run of labels are taken and their slots prefetched before any of them is placed.
void LabelIndex::grow() {
  slots_.assign(slots_.size() * 2, Slot{0, kEmpty, 0});
  mask_ = slots_.size() - 1;
  constexpr std::size_t kRun = 32;
  uint64_t hashes[kRun];
  std::string_view labels[kRun];
  for (std::size_t first = 0; first < labels_.size(); first += kRun) {
    const std::size_t n = std::min(kRun, labels_.size() - first);
    for (std::size_t k = 0; k < n; ++k) {
      labels[k] = label(static_cast<uint32_t>(first + k));
      hashes[k] = hash(labels[k]);
      prefetch(hashes[k]);
    }
    for (std::size_t k = 0; k < n; ++k) place(static_cast<uint32_t>(first + k), labels[k], hashes[k]);
  }
}

}  // namespace tallowmere::base
