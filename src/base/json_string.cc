#include "base/json_string.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/words.h"

namespace tallowmere::base {

namespace {

// True for bytes that cannot be copied as they are: control characters, '"', '\\' and every
// non-ASCII byte (which needs the UTF-8 check).
constexpr bool needs_care(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// The scan for those bytes, eight at a time: most texts (labels, names) hold none, and are then
// copied whole after one look at each word. A word is loaded with its first byte lowest
// (`load_word`), and `care_mask` sets the high bit of every byte of it that needs care. Each of its
// tests (a byte below 0x20, equal to '"' or '\\', with the high bit set) is the classic
// subtract-and-mask test, whose borrow runs from lower bytes to higher ones: it may flag bytes
// after one that needs care, never one before, so the lowest flagged byte is exact, and only that
// one is used.
constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

constexpr uint64_t care_mask(uint64_t word) {
  const uint64_t quote = word ^ (kEveryByte * '"');
  const uint64_t backslash = word ^ (kEveryByte * '\\');
  const uint64_t below_space = (word - kEveryByte * 0x20) & ~word;
  return (((quote - kEveryByte) & ~quote) | ((backslash - kEveryByte) & ~backslash) | below_space | word) &
         kHighBits;
}

// The place in the word of the first byte that `mask` flags.
constexpr size_t first_flagged(uint64_t mask) { return static_cast<size_t>(std::countr_zero(mask)) / 8; }

// Every byte value, in every place of a word of plain bytes, is found there exactly when it needs
// care.
constexpr bool care_mask_agrees() {
  for (unsigned b = 0; b < 256; ++b) {
    for (unsigned at = 0; at < 8; ++at) {
      const uint64_t word = (kEveryByte * 'a' & ~(uint64_t{0xFF} << 8 * at)) | uint64_t{b} << 8 * at;
      const uint64_t mask = care_mask(word);
      if (needs_care(static_cast<unsigned char>(b)) ? mask == 0 || first_flagged(mask) != at : mask != 0)
        return false;
    }
  }
  return true;
}
static_assert(care_mask_agrees());

}  // namespace

// The place of the first byte at or after `i` that needs care, or the text's size. A tail shorter
// than a word is looked at as a word padded with a byte that needs none.
size_t end_of_plain_run(std::string_view text, size_t i) {
  constexpr size_t kWord = sizeof(uint64_t);
  const char* p = text.data();
  const size_t n = text.size();
  for (; n - i >= kWord; i += kWord) {
    if (const uint64_t mask = care_mask(load_word(p + i)); mask != 0) return i + first_flagged(mask);
  }
  if (i == n) return n;
  char tail[kWord];
  std::memset(tail, 'a', kWord);
  std::memcpy(tail, p + i, n - i);
  const uint64_t mask = care_mask(load_word(tail));
  return mask == 0 ? n : i + first_flagged(mask);
}

}  // namespace tallowmere::base
