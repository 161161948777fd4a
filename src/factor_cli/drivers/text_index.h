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
// into partitions small enough for their own tables to stay in cache, and counts each partition
// on its own, which keeps a column of a million identifiers from missing the cache on every text.
// (The categorical residual groups split their values the same way.)
//
// Callers may rely on:
//   - texts are compared byte for byte (case-sensitive, nothing trimmed); `insert` takes the
//     empty text like any other, `DistinctCounter::count` passes over empty texts;
//   - `insert` returns the text's number: 0 for the first distinct text, 1 for the next, ...;
//     inserting a text equal to an earlier one returns the earlier number and adds nothing;
//   - `DistinctCounter::count` gives the size a TextIndex would have after inserting the same
//     non-empty texts;
//   - `head_of` and `hash_text` are what the table compares and places texts by, for callers
//     that partition texts the same way;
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

// What `DistinctCounter` keeps of a text in its partitions: the text, its hash and its head.
struct HashedText {
  std::string_view text;
  uint64_t head = 0;
  uint32_t hash = 0;
};

// Counts distinct texts; one counter serves many counts and keeps its buffers between them.
class DistinctCounter {
 public:
  // The number of distinct non-empty texts among `text_at(i)`, i in [0, n).
  template <typename TextAt>
  size_t count(size_t n, TextAt text_at);

 private:
  // Up to this many distinct texts are counted in one table; past it, by partitions.
  static constexpr size_t kOneTable = 32768;
  void start_partitions(size_t texts_left);
  void add_to_partition(std::string_view text, uint64_t hash);
  size_t count_partitions();

  TextIndex table_;
  unsigned bits_ = 0;  // 2^bits_ partitions in use
  std::vector<std::vector<HashedText>> partitions_;
  std::vector<uint32_t> slots_;
};

template <typename TextAt>
size_t DistinctCounter::count(size_t n, TextAt text_at) {
  table_.clear();
  size_t i = 0;
  for (; i < n; ++i) {
    std::string_view t = text_at(i);
    if (t.empty()) continue;
    table_.insert(t);
    if (table_.size() >= kOneTable) break;
  }
  if (i >= n) return table_.size();
  // Many distinct texts: those met so far, then every later text, go to the partitions.
  start_partitions(n - i);
  for (size_t k = 0; k < table_.size(); ++k) add_to_partition(table_.text(k), hash_text(table_.text(k)));
  for (++i; i < n; ++i) {
    std::string_view t = text_at(i);
    if (!t.empty()) add_to_partition(t, hash_text(t));
  }
  return count_partitions();
}

}  // namespace tallowmere::drivers
