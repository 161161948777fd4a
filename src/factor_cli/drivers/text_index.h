// `TextIndex`: the distinct texts of a column, numbered in the order they first appear.
//
// The distinct counts of analyze-investigate and the categorical residual groups see millions of
// cells, many of them distinct (order and customer identifiers). A node-based hash set pays an
// allocation per distinct text and rehashes every string as it grows; this table keeps the
// texts as views in one array and probes an open-addressed array of 8-byte slots (32 bits of the
// text's hash and its number), regrowing from the stored hashes without touching the texts.
//
// Callers may rely on:
//   - texts are compared byte for byte (case-sensitive, nothing trimmed); the empty text is a
//     text like any other;
//   - `insert` returns the text's number: 0 for the first distinct text, 1 for the next, ...;
//     inserting a text equal to an earlier one returns the earlier number and adds nothing;
//   - the table keeps views, not copies: the texts must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowmere::drivers {

class TextIndex {
 public:
  // (number of the text, whether it was new).
  std::pair<size_t, bool> insert(std::string_view text);

  size_t size() const { return texts_.size(); }
  std::string_view text(size_t number) const { return texts_.at(number); }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t number_plus_one = 0;  // 0: empty slot
  };
  void grow();

  std::vector<std::string_view> texts_;  // by number
  std::vector<Slot> slots_;              // a power of two in size, at most 70% full
};

// The hash the table uses (its low 32 bits are kept).
uint64_t hash_text(std::string_view text);

}  // namespace tallowmere::drivers
