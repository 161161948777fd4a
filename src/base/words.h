// Short texts read as one 64-bit word, for the hot loops that test or compare a few bytes at once
// (a number cell's digits, a grouping cell): eight bytes cost one load and one compare instead
// of a loop over the bytes.
//
// Callers may rely on: `load_short` reads the bytes [p, p + n) and nothing outside them (no read
// past the end of a cell that ends a buffer, so AddressSanitizer stays quiet and no page is
// touched that the text does not lie in); the word holds byte i of the text at bits 8i .. 8i + 7
// on every machine (the first byte lowest) and zeros above the text, so two texts of at most
// eight bytes are equal exactly when their lengths and their words are.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tallowmere::base {

// The n bytes at p (n at most 8) as a word, the first byte lowest. Two loads that overlap where n
// is below 8 (and three single bytes below 4) read exactly the text: no loop, no branch on each
// byte.
inline uint64_t load_short(const char* p, std::size_t n) {
  if (n >= 4) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    if constexpr (std::endian::native == std::endian::big) {
      lo = __builtin_bswap32(lo);
      hi = __builtin_bswap32(hi);
    }
    return uint64_t{lo} | uint64_t{hi} << (8 * (n - 4));
  }
  if (n == 0) return 0;
  const auto byte = [p](std::size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
  return byte(0) | byte(n / 2) << (8 * (n / 2)) | byte(n - 1) << (8 * (n - 1));
}

// The eight bytes at p as a word, the first byte lowest, on every machine.
inline uint64_t load_word(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

}  // namespace tallowmere::base
