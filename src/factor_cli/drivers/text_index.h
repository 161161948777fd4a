// `TextIndex`: the distinct texts of a column, numbered in the order they first appear, each kept
// once in the index's own storage.
//
// The text columns of a driver table (driver_table.h) are numbered twice: each chunk of the file
// numbers its own cells on the thread that reads it, and the table then numbers each chunk's
// distinct texts in file order. Millions of cells pass through, many of them distinct (order and
// customer identifiers), so a node-based hash set, with an allocation per text and a string
// rehashed at every growth, would cost more than reading them. This index copies each new text
// to the end of one byte array and probes an open-addressed array of 16-byte slots, each holding
// 32 bits of the text's hash, its number, and the text itself when it is at most 7 bytes long
// (else its first 7 bytes): short texts are compared without leaving the slot, and the slots
// regrow from the stored hashes without touching the texts.
//
// Callers may rely on:
//   - texts are compared byte for byte (case-sensitive, nothing trimmed); the empty text is a
//     text like any other;
//   - `insert` returns the text's number: 0 for the first distinct text, 1 for the next, ...;
//     inserting a text equal to an earlier one returns the earlier number and adds nothing;
//   - the index keeps copies: the texts passed in need not outlive the call; a view returned by
//     `text` stays valid until the next `insert` or `clear`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowmere::drivers {

// The hash the index uses (its low 32 bits are kept).
uint64_t hash_text(std::string_view text);

class TextIndex {
 public:
  // (number of the text, whether it was new).
  std::pair<uint32_t, bool> insert(std::string_view text) {
    return insert(text, static_cast<uint32_t>(hash_text(text)));
  }
  // The same with the text's hash already taken (the low 32 bits of `hash_text`).
  std::pair<uint32_t, bool> insert(std::string_view text, uint32_t hash);

  size_t size() const { return ends_.size(); }
  std::string_view text(uint32_t number) const {
    const uint64_t begin = number == 0 ? 0 : ends_[number - 1];
    return std::string_view(bytes_.data() + begin, static_cast<size_t>(ends_[number] - begin));
  }
  // Starts loading the slot where a text of this hash is looked for.
  void prefetch(uint32_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  // The hash the text of `number` was inserted with.
  uint32_t hash(uint32_t number) const { return hashes_[number]; }
  // Empties the index, keeping its memory.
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
  void grow();
  void rehash(size_t slot_count);

  std::vector<char> bytes_;       // every text, back to back
  std::vector<uint64_t> ends_;    // by number: where the text ends in bytes_
  std::vector<uint32_t> hashes_;  // by number
  std::vector<Slot> slots_;       // a power of two in size, at most 70% full
};

}  // namespace tallowmere::drivers
