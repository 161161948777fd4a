// `TextIndex`: the distinct texts of a column, numbered in the order they first appear, and
// `DistinctCounter`, which counts the distinct texts of a column.
//
// The distinct counts of analyze-investigate and the categorical residual groups see millions of
// cells, many of them distinct (order and customer identifiers). A node-based hash set pays an
// allocation per distinct text and rehashes every string as it grows; this table keeps the
// texts as views in one array and probes an open-addressed array of 16-byte slots, each holding
// 32 bits of the text's hash, its number, and the text itself when it is at most 7 bytes long
// (else its first 7 bytes). Short texts are so compared without leaving the slot, and the table
// regrows from the stored hashes without touching the texts.
//
// `DistinctCounter` only counts, so it need not number the texts in order: once a column shows
// more distinct texts than a table that stays in cache can hold, it splits the texts by hash
// (`HashPartitions`) into partitions small enough for their own tables to stay in cache, and
// counts each partition on its own, which keeps a column of a million identifiers from missing
// the cache on every text. (The categorical residual groups use the same partitions.)
//
// Callers may rely on:
//   - texts are compared byte for byte (case-sensitive, nothing trimmed); `insert` takes the
//     empty text like any other, `DistinctCounter::count` passes over empty texts;
//   - `insert` returns the text's number: 0 for the first distinct text, 1 for the next, ...;
//     inserting a text equal to an earlier one returns the earlier number and adds nothing;
//   - `DistinctCounter::count` gives the size a TextIndex would have after inserting the same
//     non-empty texts;
//   - the table keeps views, not copies: the texts must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowmere::drivers {

// The hash the table uses (its low 32 bits are kept).
uint64_t hash_text(std::string_view text);

class TextIndex {
 public:
  // (number of the text, whether it was new).
  std::pair<size_t, bool> insert(std::string_view text) {
    return insert_hashed(text, static_cast<uint32_t>(hash_text(text)));
  }

  size_t size() const { return texts_.size(); }
  std::string_view text(size_t number) const { return texts_.at(number); }
  // Empties the table, keeping its memory.
  void clear();

  // Up to 7 bytes of the text, and its length in the top byte (0xFF when longer than 7): two
  // texts of at most 7 bytes are equal exactly when their heads are.
  static uint64_t head_of(std::string_view text);
  // Whether a head holds its whole text (a text of at most 7 bytes).
  static bool head_holds_whole_text(uint64_t head);

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t number_plus_one = 0;  // 0: empty slot
    uint64_t head = 0;             // see head_of
  };
  std::pair<size_t, bool> insert_hashed(std::string_view text, uint32_t hash);
  void grow();
  void rehash(size_t slot_count);

  std::vector<std::string_view> texts_;  // by number
  std::vector<Slot> slots_;              // a power of two in size, at most 70% full
};

// What a partition keeps of a text: its head, its hash and its index (the text itself is fetched
// again only to tell apart two long texts of equal hash and head).
struct HashedText {
  uint64_t head = 0;
  uint32_t hash = 0;
  uint32_t index = 0;
};

// Texts spread by hash over partitions of about 4096 texts, so that each partition's table stays
// in cache; a text lives in one partition only, and a partition keeps the order texts were added
// in. The buffers are kept from one use to the next.
class HashPartitions {
 public:
  // Empties the partitions, sized for about `texts` texts to come.
  void start(size_t texts);
  // Adds the text at `index` (below 2^32) to its partition.
  void add(std::string_view text, size_t index) {
    uint64_t hash = hash_text(text);
    size_t part = bits_ == 0 ? 0 : static_cast<size_t>(hash >> (64 - bits_));
    partitions_[part].push_back(
        {TextIndex::head_of(text), static_cast<uint32_t>(hash), static_cast<uint32_t>(index)});
  }

  size_t partition_count() const { return size_t{1} << bits_; }
  const std::vector<HashedText>& partition(size_t p) const { return partitions_[p]; }

  // Groups the equal texts of partition `p`, `text_at(index)` giving the text added at `index`:
  // calls `on_text(k, first)` for each position k of the partition in order, `first` being the
  // position of the partition's first text equal to it (k itself for a text not met before).
  template <typename TextAt, typename OnText>
  void group(size_t p, TextAt text_at, OnText on_text);

 private:
  unsigned bits_ = 0;  // 2^bits_ partitions in use
  std::vector<std::vector<HashedText>> partitions_;
  std::vector<uint32_t> slots_;
};

template <typename TextAt, typename OnText>
void HashPartitions::group(size_t p, TextAt text_at, OnText on_text) {
  // One table, reused: a slot holds a text's position + 1 in the partition (0: empty), and the
  // table is at most half full.
  const std::vector<HashedText>& part = partitions_[p];
  size_t size = 16;
  while (size < part.size() * 2) size *= 2;
  slots_.assign(size, 0);
  size_t mask = size - 1;
  for (size_t k = 0; k < part.size(); ++k) {
    const HashedText& t = part[k];
    bool short_text = TextIndex::head_holds_whole_text(t.head);
    for (size_t i = t.hash & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        slots_[i] = static_cast<uint32_t>(k + 1);
        on_text(k, k);
        break;
      }
      size_t first = slots_[i] - 1;
      const HashedText& other = part[first];
      if (other.hash == t.hash && other.head == t.head &&
          (short_text || text_at(other.index) == text_at(t.index))) {
        on_text(k, first);
        break;
      }
    }
  }
}

// Counts distinct texts; one counter serves many counts and keeps its buffers between them.
class DistinctCounter {
 public:
  // The number of distinct non-empty texts among `text_at(i)`, i in [0, n).
  template <typename TextAt>
  size_t count(size_t n, TextAt text_at);

 private:
  // Up to this many distinct texts are counted in one table; past it, by partitions.
  static constexpr size_t kOneTable = 32768;

  TextIndex table_;
  HashPartitions partitions_;
};

template <typename TextAt>
size_t DistinctCounter::count(size_t n, TextAt text_at) {
  table_.clear();
  bool many = false;
  for (size_t i = 0; i < n; ++i) {
    std::string_view t = text_at(i);
    if (t.empty()) continue;
    table_.insert(t);
    // Indexes are kept in 32 bits, so only fewer texts than that can go to partitions.
    if (table_.size() >= kOneTable && n < UINT32_MAX) {
      many = true;
      break;
    }
  }
  if (!many) return table_.size();
  // Many distinct texts: every text, from the first, goes to the partitions. Partitions hold
  // texts of different hashes, so no text is counted in two.
  partitions_.start(n);
  for (size_t i = 0; i < n; ++i) {
    std::string_view t = text_at(i);
    if (!t.empty()) partitions_.add(t, i);
  }
  size_t distinct = 0;
  for (size_t p = 0; p < partitions_.partition_count(); ++p) {
    partitions_.group(p, text_at, [&](size_t k, size_t first) { distinct += k == first ? 1 : 0; });
  }
  return distinct;
}

}  // namespace tallowmere::drivers
