// UTF-8 text helpers: validation, trimming, case handling, lossy decoding and safe cutting.
//
// Callers may rely on:
//   - "white space" is the Unicode White_Space property: the ASCII characters 9 to 13 and 32,
//     U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000;
//   - `trim*` return views into the argument (no allocation) and never split a character;
//   - `to_lower` is the full Unicode lower-case mapping (root locale, so "İ" becomes "i̇" and a
//     final "Σ" becomes "ς"); ASCII text takes a fast path with the same result;
//   - ASCII case folding (`ascii_lower`, `equals_ignore_ascii_case`) changes only A-Z;
//   - `decode_utf8_lossy` replaces each maximal invalid subpart with one U+FFFD, the same
//     substitution the Unicode standard recommends (and that most UTF-8 decoders use);
//   - `truncate_utf8` never returns a view that ends inside a multi-byte character.
// None of these functions throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tallowmere::base {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF). ASCII runs are checked eight bytes at a time.
bool is_valid_utf8(std::string_view bytes);

// The length of the longest well-formed prefix, that is the offset of the first byte that does
// not begin a well-formed sequence; nothing when all of the bytes are well-formed.
std::optional<size_t> find_invalid_utf8(std::string_view bytes);

// Unicode White_Space (see above).
bool is_white_space(char32_t cp);

// Unicode white space removed at both ends / at the start / at the end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

std::string_view trim_ascii(std::string_view text);

// Full Unicode lower-casing. Invalid UTF-8 input is first decoded lossily.
std::string to_lower(std::string_view text);

// ASCII-only case folding: A-Z become a-z, every other byte stays.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// The text with every maximal invalid subpart replaced by U+FFFD (EF BF BD).
std::string decode_utf8_lossy(std::string_view bytes);

// Decodes the character starting at `pos` and advances `pos` past it. An invalid sequence
// yields U+FFFD and advances past its maximal invalid subpart (at least one byte).
// Precondition: pos < text.size().
char32_t decode_next(std::string_view text, size_t& pos);

// Appends the UTF-8 encoding of a scalar value (U+FFFD for a surrogate or a value too large).
void append_utf8(std::string& out, char32_t cp);

// True when `index` is 0, the size of the text, or the position of a byte that is not a UTF-8
// continuation byte.
bool is_char_boundary(std::string_view text, size_t index);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_utf8(std::string_view text, size_t max_bytes);

// The bytes at the end of `bytes` that begin a character a read cut short (0 to 3): a reader
// that checks its input a buffer at a time holds them back until the next read completes them.
size_t cut_character_length(std::string_view bytes);

}  // namespace tallowmere::base
