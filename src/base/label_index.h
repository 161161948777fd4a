// The program's one string dictionary: texts numbered in first-seen order, each stored once. The
// analysis's record loop consults it once per record (segment labels, period keys), and it is the
// dictionary of a loaded table's and of the driver table's text columns.
//
// With many distinct labels the table is far larger than the cache, so what a lookup costs is
// the memory it touches, and with millions of labels the table is also much of what the whole
// analysis holds. A slot (16 bytes, four to a cache line) holds 24 bits of the label's hash, its
// length (up to 255) and its first 8 bytes, so a lookup of a label of at most 8 bytes (the
// identifiers that make labels by the million) reads one cache line of the table and nothing
// else; a longer label reads its remaining bytes only when everything in the slot already
// matches. The table is open-addressed (linear probing, at most three quarters full) and grows in
// place (GrowingArray). The labels themselves are stored once, back to back in large blocks, and
// each number keeps where its label lies as one 8-byte word (block, offset, length).
//
// A caller that knows which labels come next can take their hashes first (`hash`) and `prefetch`
// their slots, then look them up: the cache misses of a batch of lookups then overlap instead of
// following one another.
//
// Callers may rely on: numbers are handed out 0, 1, 2, ... in first-seen order; the text that
// `label(id)` views stays valid and in place for the life of the index.
//
// Threads: an index is one thread's while it is filled; once nothing adds to it, `find`, `label`
// and the other const members may be called from any number of threads at once.
//
// Failures: a failed allocation (of the table or of a block of labels) throws std::bad_alloc out of
// `add` (or `find_or_add`), after which the index may only be destroyed. Past its limits an `add` ends the
// process as a broken invariant (base/check.h, exit status 101) rather than mislabel a segment: 2^32 - 1
// labels (a number is 32 bits, one value marking a free slot), or about 16 million blocks of label bytes
// (2^24 - 1: the block's share of a label's 8-byte place), which is 16 TiB of labels in the 1 MiB
// blocks, or 16 million labels of 1 MiB or more, each of which gets a block of its own.
//
// Example: numbering the labels of a column, then reading them back.
//   LabelIndex index;
//   std::vector<uint32_t> codes;
//   for (std::string_view cell : cells) {
//     codes.push_back(index.find_or_add(cell, LabelIndex::hash(cell)).first);
//   }
//   // codes numbers the distinct cells 0, 1, 2, ... in first-seen order, and index.label(codes[i])
//   // views the text of cells[i]. With many cells, hash a batch first and `prefetch` each hash,
//   // then look them up.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/huge_pages.h"

namespace tallowmere::base {

// The first 16 bytes of a label as two big-endian numbers, zero-padded. Keys compare as the
// labels' bytes do, except that labels with equal keys (the same first 16 bytes, or a zero byte
// against the end of a label) must be compared whole.
struct LabelKey {
  uint64_t first = 0;
  uint64_t second = 0;
  auto operator<=>(const LabelKey&) const = default;
};
LabelKey label_key(std::string_view label);
// The byte order of two labels of equal keys (negative, zero or positive, as compare()): only the
// bytes past those that the keys show equal are compared.
int label_compare_after_key(std::string_view a, std::string_view b);

// Sorts entries that hold their label's key (`entry.key`, label_key) into ascending byte order of
// their labels (`label_of(entry)`), entries of equal labels by `tie(a, b)`. With many labels spread
// over memory, a comparison that reads two labels waits for memory twice: the entries are sorted
// by their keys alone (`tie` between equal keys), and then each run of equal keys by its labels,
// which are fetched a few entries ahead, as the runs are reached in order.
template <class Entry, class LabelOf, class Tie>
void sort_by_label(std::span<Entry> entries, LabelOf label_of, Tie tie) {
  std::sort(entries.begin(), entries.end(),
            [&](const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : tie(a, b); });
  constexpr std::size_t kFetchAhead = 16;
  const std::size_t n = entries.size();
  std::size_t fetched = 0;  // the entries before it had their labels fetched, if they are compared
  const auto fetch_until = [&](std::size_t end) {
    for (; fetched < std::min(n, end); ++fetched) {
      const bool tied = (fetched > 0 && entries[fetched - 1].key == entries[fetched].key) ||
                        (fetched + 1 < n && entries[fetched + 1].key == entries[fetched].key);
      if (tied) __builtin_prefetch(std::string_view(label_of(entries[fetched])).data());
    }
  };
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && entries[j].key == entries[i].key) ++j;
    fetch_until(j + kFetchAhead);
    if (j - i > 1) {
      std::sort(entries.begin() + i, entries.begin() + j, [&](const Entry& a, const Entry& b) {
        if (int c = label_compare_after_key(label_of(a), label_of(b)); c != 0) return c < 0;
        return tie(a, b);
      });
    }
    i = j;
  }
}

// The numbers 0 .. n-1 ordered by label_of(i) in ascending byte order, equal labels in ascending
// number. With many labels, comparing them through their keys, held beside the numbers, decides
// nearly every comparison without reading labels from all over memory.
template <class LabelOf>
std::vector<uint32_t> order_by_label(std::size_t n, LabelOf label_of) {
  struct Entry {
    LabelKey key;
    uint32_t i;
  };
  std::vector<Entry> entries(n);
  for (std::size_t i = 0; i < n; ++i) entries[i] = Entry{label_key(label_of(i)), static_cast<uint32_t>(i)};
  sort_by_label(
      std::span<Entry>(entries), [&](const Entry& e) { return std::string_view(label_of(e.i)); },
      [](const Entry& a, const Entry& b) { return a.i < b.i; });
  std::vector<uint32_t> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = entries[k].i;
  return order;
}

// The numbers 0 .. n-1 in ascending byte order of label_of(i), and of equal labels only the last
// number: the row that counts when a label is given twice.
template <class LabelOf>
std::vector<uint32_t> last_of_each_label(size_t n, LabelOf label_of) {
  std::vector<uint32_t> order = order_by_label(n, label_of);
  size_t kept = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && label_of(order[k + 1]) == label_of(order[k])) continue;
    order[kept++] = order[k];
  }
  order.resize(kept);
  return order;
}

class LabelIndex {
 public:
  LabelIndex();

  // Eight bytes at a time, multiply-xor mixing: quick for the short labels of typical data, and
  // well spread in both halves after the final mix (the low bits pick the slot, the high bits are
  // the slot's fingerprint). Inline and without library calls: every record takes one.
  static uint64_t hash(std::string_view text) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    const char* p = text.data();
    std::size_t n = text.size();
    uint64_t h = n * kMul;
    while (n >= 8) {
      h = (h ^ load(p, 8)) * kMul;
      h ^= h >> 31;
      p += 8;
      n -= 8;
    }
    if (n >= 4) {
      // Two four-byte words that overlap when n < 8; with the length in `h` they tell every
      // tail apart.
      h = (h ^ (load(p, 4) | load(p + n - 4, 4) << 32)) * kMul;
    } else if (n > 0) {
      const auto byte = [&](std::size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
      h = (h ^ (byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16)) * kMul;
    }
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 32;
    return h;
  }

  // Starts loading the slot where a label with this hash is looked for. Only a hint, forced
  // inline like every prefetch of the analysis: a function that only prefetches looks free of
  // effects to the optimizer, which may drop calls to it.
  [[gnu::always_inline]] void prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }

  std::optional<uint32_t> find(std::string_view label) const { return find(label, hash(label)); }
  std::optional<uint32_t> find(std::string_view label, uint64_t hash) const;
  // Adds a label that `find` did not find; returns its number.
  uint32_t add(std::string_view label) { return add(label, hash(label)); }
  uint32_t add(std::string_view label, uint64_t hash);
  // The label's number, adding the label when it is new; `second` tells whether it was added.
  std::pair<uint32_t, bool> find_or_add(std::string_view label, uint64_t hash) {
    if (std::optional<uint32_t> id = find(label, hash)) return {*id, false};
    return {add(label, hash), true};
  }

  std::size_t size() const { return labels_.size(); }
  std::string_view label(uint32_t id) const {
    const uint64_t at = labels_[id];
    const uint64_t block = at >> kBlockShift;
    if (block == 0) return {};
    const Block& b = blocks_[block - 1];
    const std::size_t length = at & kLengthMask;
    return {b.data + (at >> kLengthBits & kOffsetMask), length == kWholeBlock ? b.bytes : length};
  }
  // Every number, ordered by its label in ascending byte order.
  std::vector<uint32_t> ids_in_label_order() const {
    return order_by_label(labels_.size(), [&](std::size_t id) { return label(static_cast<uint32_t>(id)); });
  }

  // Frees the lookup table, keeping the labels: for a caller done with lookups that still
  // reads labels. Nothing may be found or added afterwards.
  void drop_lookup() { slots_ = GrowingArray<Slot>(); }

  // Hands over the storage the labels view, which then lives as long as the caller keeps it: for
  // a caller that keeps the labels' views beyond the index. Nothing may be added afterwards.
  std::vector<std::unique_ptr<char[]>> release_label_storage();

  // Forgets every label, keeping the memory for the next ones: numbers start again from 0.
  void clear();

 private:
  // `bytes` (4 or 8) bytes from `p` as a number, in the machine's byte order.
  static uint64_t load(const char* p, std::size_t bytes) {
    if (bytes == 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr std::size_t kInline = 8;
  struct alignas(16) Slot {
    uint32_t tag;   // the hash's upper 24 bits, then the label's length (255: 255 or more)
    uint32_t id;    // kEmpty for a free slot
    uint64_t head;  // the label's first bytes, zero-padded (see head_of)
  };
  static_assert(sizeof(Slot) == 16);

  static uint32_t tag_of(std::string_view label, uint64_t hash) {
    return (static_cast<uint32_t>(hash >> 32) & 0xFFFFFF00u) |
           static_cast<uint32_t>(std::min<std::size_t>(label.size(), 255));
  }
  // The label's first kInline bytes, zero-padded, as a number: equal for two labels exactly when
  // those bytes are.
  static uint64_t head_of(std::string_view label) {
    if (label.size() >= kInline) return load(label.data(), 8);
    unsigned char bytes[kInline] = {};
    if (!label.empty()) std::memcpy(bytes, label.data(), label.size());
    uint64_t v;
    std::memcpy(&v, bytes, 8);
    return v;
  }

  bool matches(const Slot& s, std::string_view label, uint32_t tag, uint64_t head) const;
  void place(uint32_t id, std::string_view label, uint64_t hash);
  void grow();
  // Stores the label's bytes; returns where they lie (see labels_).
  uint64_t store(std::string_view label);

  // Where a label lies: its block (1 + its index in blocks_, 0 for the empty label), its offset in
  // the block and its length, kWholeBlock for a label too long for the field, which has a block
  // of its own.
  static constexpr unsigned kLengthBits = 20;
  static constexpr unsigned kBlockShift = 40;
  static constexpr uint64_t kLengthMask = (uint64_t{1} << kLengthBits) - 1;
  static constexpr uint64_t kOffsetMask = (uint64_t{1} << (kBlockShift - kLengthBits)) - 1;
  static constexpr uint64_t kWholeBlock = kLengthMask;

  GrowingArray<Slot> slots_;
  std::size_t mask_;
  GrowingArray<uint64_t> labels_;  // by number, where its label lies
  struct Block {
    char* data;
    std::size_t bytes;
  };
  std::vector<Block> blocks_;
  std::vector<std::unique_ptr<char[]>> owned_;  // the blocks' storage, until released
  std::size_t filling_ = 0;                     // 1 + the index of the block being filled, or 0
  std::size_t block_left_ = 0;
  char* block_at_ = nullptr;
};

// A dictionary that several threads fill at once, in batches: the labels are spread over
// `kShards` shards by their hash, each a LabelIndex of its own behind a lock of its own. A batch
// takes each shard's lock once for all of its labels in that shard, the free shards first, so
// that threads filling it side by side seldom wait for each other.
//
// A label's place is its shard and its number there, packed into one 8-byte word (`place_of`;
// `split_place` unpacks it). Which thread adds a label first decides its number, so places say
// nothing of an order: a caller that needs one (first seen in a file, say) numbers the places
// itself, by shard and number.
//
// Threads: `find_or_add` may be called from any number of threads at once. `label` and
// `drop_lookup` only once every `find_or_add` has returned and that is seen by the caller (the
// threads joined, say); from then on `label` may be called from any number of threads.
//
// Failures: a failed allocation throws std::bad_alloc out of `find_or_add`, with the shard's lock
// released; the dictionary may then only be destroyed.
class ShardedLabelIndex {
 public:
  static constexpr unsigned kShardBits = 6;
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;

  ShardedLabelIndex() : shards_(std::make_unique<Shard[]>(kShards)) {}

  // The shard of a label is taken from hash bits that the shard's own table uses neither for the
  // slot (the low bits) nor for the slot's fingerprint (the top 24).
  static std::size_t shard_of(uint64_t hash) { return (hash >> 32) & (kShards - 1); }
  // A place: the shard in the upper 32 bits, the number in the shard's LabelIndex in the lower.
  struct Place {
    std::size_t shard = 0;
    uint32_t number = 0;
    bool operator==(const Place&) const = default;
  };
  static uint64_t place_of(std::size_t shard, uint32_t number) { return uint64_t{shard} << 32 | number; }
  static Place split_place(uint64_t place) {
    return {static_cast<std::size_t>(place >> 32), static_cast<uint32_t>(place)};
  }

  // Writes to places[i] the place of label_of(i), found or added, for i below hashes.size()
  // (hashes[i]: its LabelIndex::hash). `by_shard` is the caller's scratch, kept between calls so
  // that a batch allocates nothing; `first_shard` says where the round of the shards starts
  // (threads that start apart meet less).
  template <class LabelOf>
  void find_or_add(LabelOf label_of, std::span<const uint64_t> hashes, std::span<uint64_t> places,
                   std::vector<uint32_t>& by_shard, std::size_t first_shard);

  std::string_view label(uint64_t place) const {
    const Place at = split_place(place);
    return shards_[at.shard].index.label(at.number);
  }
  // Frees the lookup tables, keeping the labels (LabelIndex::drop_lookup).
  void drop_lookup() {
    for (std::size_t s = 0; s < kShards; ++s) shards_[s].index.drop_lookup();
  }

 private:
  // A cache line of its own for each lock, which threads on other cores take.
  struct alignas(64) Shard {
    std::mutex lock;
    LabelIndex index;
  };
  std::unique_ptr<Shard[]> shards_;
};

template <class LabelOf>
void ShardedLabelIndex::find_or_add(LabelOf label_of, std::span<const uint64_t> hashes,
                                    std::span<uint64_t> places, std::vector<uint32_t>& by_shard,
                                    std::size_t first_shard) {
  // The batch's labels grouped by shard (a counting sort): shard s holds by_shard[start[s] ..
  // start[s + 1]).
  const std::size_t n = hashes.size();
  std::array<uint32_t, kShards + 1> start{};
  for (uint64_t h : hashes) ++start[shard_of(h) + 1];
  for (std::size_t s = 0; s < kShards; ++s) start[s + 1] += start[s];
  by_shard.resize(n);
  std::array<uint32_t, kShards> next;
  std::copy(start.begin(), start.end() - 1, next.begin());
  for (std::size_t i = 0; i < n; ++i) by_shard[next[shard_of(hashes[i])]++] = static_cast<uint32_t>(i);

  // A shard's labels, looked up with their slots fetched a few labels ahead (LabelIndex).
  constexpr std::size_t kAhead = 8;
  const auto fill = [&](std::size_t s) {
    LabelIndex& index = shards_[s].index;
    for (uint32_t k = start[s]; k < start[s + 1]; ++k) {
      if (k + kAhead < start[s + 1]) index.prefetch(hashes[by_shard[k + kAhead]]);
      const uint32_t i = by_shard[k];
      places[i] = place_of(s, index.find_or_add(label_of(i), hashes[i]).first);
    }
  };
  // First the shards whose lock is free, then, waiting, those that were taken.
  uint64_t waiting = 0;
  for (std::size_t k = 0; k < kShards; ++k) {
    const std::size_t s = (first_shard + k) % kShards;
    if (start[s] == start[s + 1]) continue;
    std::unique_lock lock(shards_[s].lock, std::try_to_lock);
    if (!lock.owns_lock()) {
      waiting |= uint64_t{1} << s;
      continue;
    }
    fill(s);
  }
  for (std::size_t s = 0; s < kShards; ++s) {
    if ((waiting >> s & 1) == 0) continue;
    std::lock_guard lock(shards_[s].lock);
    fill(s);
  }
}

}  // namespace tallowmere::base
