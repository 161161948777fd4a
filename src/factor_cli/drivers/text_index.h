// `TextIndex`: the distinct texts of a column, numbered in the order they first appear.
//
// The distinct counts of analyze-investigate and the categorical residual groups see millions of
// cells, many of them distinct (order and customer identifiers). A node-based hash set pays an
// allocation per distinct text and rehashes every string as it grows; this table keeps the
// texts as views in one array and probes an open-addressed array of 16-byte slots, each holding
// 32 bits of the text's hash, its number, and the text itself when it is at most 7 bytes long
// (else its first 7 bytes). Short texts are so compared without leaving the slot, and the table
// regrows from the stored hashes without touching the texts. `insert_each` fetches the slots of
// the texts a few steps ahead, so that a large table's memory latency overlaps the work, and
// when nearly every text of its first 65536 is new (a column of identifiers) sizes the table for
// the most texts it can see at once instead of doubling its way there.
//
// Callers may rely on:
//   - texts are compared byte for byte (case-sensitive, nothing trimmed); `insert` takes the
//     empty text like any other, `insert_each` passes over empty texts;
//   - `insert` returns the text's number: 0 for the first distinct text, 1 for the next, ...;
//     inserting a text equal to an earlier one returns the earlier number and adds nothing;
//   - `insert_each` inserts in index order, exactly as the same `insert` calls would;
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

  // For i in [0, n) in order: the text `text_at(i)`, when not empty, is inserted and
  // `on_insert(i, number, inserted)` is called. `most_texts` bounds the number of non-empty
  // texts (a sizing hint only).
  template <typename TextAt, typename OnInsert>
  void insert_each(size_t n, size_t most_texts, TextAt text_at, OnInsert on_insert);

  // Room for `texts` distinct texts in all without regrowing.
  void reserve(size_t texts);

  size_t size() const { return texts_.size(); }
  std::string_view text(size_t number) const { return texts_.at(number); }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t number_plus_one = 0;  // 0: empty slot
    uint64_t head = 0;             // see head_of
  };
  // Up to 7 bytes of the text, and its length in the top byte (0xFF when longer than 7): two
  // texts of at most 7 bytes are equal exactly when their heads are.
  static uint64_t head_of(std::string_view text);
  std::pair<size_t, bool> insert_hashed(std::string_view text, uint32_t hash);
  void prefetch(uint32_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  void grow();
  void rehash(size_t slot_count);

  std::vector<std::string_view> texts_;  // by number
  std::vector<Slot> slots_;              // a power of two in size, at most 70% full
};

template <typename TextAt, typename OnInsert>
void TextIndex::insert_each(size_t n, size_t most_texts, TextAt text_at, OnInsert on_insert) {
  // A ring of the next texts and their hashes; each slot is asked for kAhead steps before use.
  constexpr size_t kAhead = 16;
  std::string_view texts[kAhead];
  uint32_t hashes[kAhead] = {};
  auto load = [&](size_t i) {
    std::string_view t = text_at(i);
    texts[i % kAhead] = t;
    if (t.empty()) return;
    hashes[i % kAhead] = static_cast<uint32_t>(hash_text(t));
    prefetch(hashes[i % kAhead]);
  };
  constexpr size_t kSizingSample = 65536;
  size_t seen = 0;
  size_t new_in_sample = 0;
  for (size_t i = 0; i < n && i < kAhead; ++i) load(i);
  for (size_t i = 0; i < n; ++i) {
    std::string_view t = texts[i % kAhead];
    if (!t.empty()) {
      auto [number, inserted] = insert_hashed(t, hashes[i % kAhead]);
      on_insert(i, number, inserted);
      if (++seen <= kSizingSample) {
        new_in_sample += inserted ? 1 : 0;
        // 95% or more new: identifiers, whose count will follow the texts' count.
        if (seen == kSizingSample && new_in_sample * 20 >= kSizingSample * 19) reserve(size() + (most_texts > seen ? most_texts - seen : 0));
      }
    }
    if (i + kAhead < n) load(i + kAhead);
  }
}

}  // namespace tallowmere::drivers
