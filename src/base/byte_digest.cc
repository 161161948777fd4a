#include "base/byte_digest.h"

#include <algorithm>

#include "base/check.h"
#include "base/words.h"

namespace tallowmere::base {

namespace {

// Word j's value, mixed with its index: the index's key (a multiple of the golden ratio's odd
// 64-bit constant) xored in, then the finaliser of MurmurHash3, whose steps are each invertible
// and whose every output bit depends on every input bit.
uint64_t mix(uint64_t index, uint64_t word) {
  uint64_t x = word ^ (index * 0x9e3779b97f4a7c15ull);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

}  // namespace

ByteDigest::Piece ByteDigest::piece(uint64_t offset, std::string_view bytes) {
  Piece p{offset, offset + bytes.size(), 0, 0, 0};
  const char* data = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  // The first word in part: the piece begins inside it, or ends before its end.
  const size_t lane = static_cast<size_t>(offset % 8);
  if (n > 0 && (lane != 0 || n < 8)) {
    i = std::min(8 - lane, n);
    p.head = load_short(data, i) << (8 * lane);
  }
  // Whole words from here on: offset + i is a word's start.
  uint64_t word = (offset + i) / 8;
  for (; i + 8 <= n; i += 8, ++word) p.sum += mix(word, load_word(data + i));
  if (i < n) p.tail = load_short(data + i, n - i);
  return p;
}

void ByteDigest::add(const Piece& p) {
  TM_CHECK_MSG(p.begin == end_, "the pieces of a digest do not adjoin");
  if (p.end == p.begin) return;
  // The piece's first word, when it holds part of it only, joins the bytes before it (the word
  // was opened by the pieces before, or opens here), and is mixed once it is whole.
  const uint64_t first = p.begin / 8;
  const uint64_t first_end = (first + 1) * 8;
  if (p.begin % 8 != 0 || p.end < first_end) {
    open_ |= p.head;
    if (p.end >= first_end) {
      sum_ += mix(first, open_);
      open_ = 0;
    }
  }
  sum_ += p.sum;
  // A last word in part, after the first: the next piece goes on with it.
  if (p.end % 8 != 0 && (p.end - 1) / 8 != first) open_ = p.tail;
  end_ = p.end;
}

uint64_t ByteDigest::value() const {
  // The open word ends the input: the bytes past its end count as 0.
  return end_ % 8 == 0 ? sum_ : sum_ + mix(end_ / 8, open_);
}

}  // namespace tallowmere::base
