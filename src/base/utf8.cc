/*
 * Validates, decodes and edits UTF-8 text. valid_prefix_length, decode_next and decode_utf8_lossy
 * all use check_sequence, so validation, decoding and lossy replacement agree on what is
 * well-formed and on how many bytes an invalid sequence covers. Trimming removes one white-space
 * character at a time from each end; it recognises the multi-byte white-space encodings directly
 * from their bytes. Lower-casing takes an ASCII path or goes through an ICU case map opened once
 * for the root locale. The cutting helpers check for continuation bytes so that no character is
 * split.
 */
#include "base/utf8.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <cstring>

#include "base/check.h"

namespace tallowmere::base {

namespace {

// Checks the sequence that starts at p (p < end). Returns its length (1 to 4) when it is
// well-formed; otherwise returns 0 and sets *subpart to the length of its maximal invalid
// subpart: the lead byte plus the continuation bytes that could still have begun a valid
// sequence (always at least 1).
inline size_t check_sequence(const unsigned char* p, const unsigned char* end, size_t* subpart) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  // Narrowing the second byte's range for the leads E0, ED, F0 and F4 rejects overlong forms,
  // surrogates and values above U+10FFFF without decoding. For example, ED A0 80 fails because A0
  // is above 9F.
  unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *subpart = 1;
    return 0;
  }
  size_t avail = static_cast<size_t>(end - p);
  // A second byte that is missing or out of range leaves the lead byte as the whole invalid
  // subpart.
  if (avail < 2 || p[1] < lo || p[1] > hi) {
    *subpart = 1;
    return 0;
  }
  for (size_t k = 2; k < len; ++k) {
    // From the third byte on, any continuation byte is allowed. For E2 82 at the end of the text,
    // k = 2 reaches avail, so subpart is 2 and both bytes become one U+FFFD.
    if (k >= avail || (p[k] & 0xC0) != 0x80) {
      *subpart = k;
      return 0;
    }
  }
  return len;
}

// Length of the longest well-formed prefix.
size_t valid_prefix_length(std::string_view bytes) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* p = begin;
  const auto* end = p + bytes.size();
  while (p < end) {
    // ASCII fast path: sixteen bytes per step while there is room.
    while (end - p >= 16) {
      // memcpy avoids unaligned loads. The OR of the two words has a high bit set exactly when one
      // of the 16 bytes is 0x80 or more; the byte loop below then continues from p.
      uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      if ((a | b) & 0x8080808080808080ULL) break;
      p += 16;
    }
    // The fast path may have consumed everything.
    if (p >= end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    size_t subpart;
    size_t len = check_sequence(p, end, &subpart);
    // Returns the offset of the invalid sequence's lead byte, not of the faulty byte inside it:
    // for "ab\xE0\x80\xAF" the result is 2.
    if (len == 0) return static_cast<size_t>(p - begin);
    p += len;
  }
  return bytes.size();
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The number of bytes of white space that end the text (one character), or 0.
size_t trailing_white_space_length(std::string_view t) {
  // Works backwards by matching the exact byte encodings of the multi-byte characters that
  // is_white_space accepts, so no backward decoder is needed. For example, E3 80 80 at the end
  // gives 3.
  size_t n = t.size();
  if (n == 0) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
  unsigned char last = b(n - 1);
  if (last < 0x80) return is_white_space(last) ? 1 : 0;
  if (n >= 2 && b(n - 2) == 0xC2 && (last == 0x85 || last == 0xA0)) return 2;
  if (n >= 3) {
    unsigned char a = b(n - 3), m = b(n - 2);
    if (a == 0xE1 && m == 0x9A && last == 0x80) return 3;  // U+1680
    if (a == 0xE2 && m == 0x80 &&
        ((last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF))
      return 3;                                            // U+2000-200A, 2028, 2029, 202F
    if (a == 0xE2 && m == 0x81 && last == 0x9F) return 3;  // U+205F
    if (a == 0xE3 && m == 0x80 && last == 0x80) return 3;  // U+3000
  }
  return 0;
}

size_t leading_white_space_length(std::string_view t) {
  if (t.empty()) return 0;
  auto c = static_cast<unsigned char>(t[0]);
  if (c < 0x80) return is_white_space(c) ? 1 : 0;
  // Only these lead bytes can start a non-ASCII white-space character. An invalid sequence decodes
  // to U+FFFD, which is not white space, so the result is 0.
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
  size_t pos = 0;
  char32_t cp = decode_next(t, pos);
  return is_white_space(cp) ? pos : 0;
}

const UCaseMap* root_case_map() {
  // The static local is initialised once, even with several threads calling; the map is never
  // closed.
  static const UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    TM_CHECK_MSG(U_SUCCESS(status) && m != nullptr, "cannot open the ICU case map");
    return m;
  }();
  return map;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return valid_prefix_length(bytes) == bytes.size(); }

std::optional<size_t> find_invalid_utf8(std::string_view bytes) {
  size_t n = valid_prefix_length(bytes);
  if (n == bytes.size()) return std::nullopt;
  return n;
}

bool is_white_space(char32_t cp) {
  // The range 9 to 13 includes vertical tab, which trim_ascii keeps.
  if (cp <= 0x7F) return (cp >= 9 && cp <= 13) || cp == 32;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  while (size_t n = leading_white_space_length(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (size_t n = trailing_white_space_length(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

namespace {

// ASCII white space: tab, line feed, form feed, carriage return and space (vertical tab is not
// white space here). The factor input readers trim their fields with this.
bool is_ascii_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string to_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Text with no byte of 0x80 or more is lower-cased byte by byte, without ICU.
  if (ascii) return ascii_lower(text);

  std::string valid;
  // ICU is given only valid UTF-8. After this, text views `valid`, which lives until the function
  // returns.
  if (!is_valid_utf8(text)) {
    valid = decode_utf8_lossy(text);
    text = valid;
  }
  // Lower-casing may lengthen the text (U+0130 becomes two characters); retry with the size
  // ICU asks for.
  std::string out(text.size() + text.size() / 2 + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()),
                                     text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    TM_CHECK_MSG(U_SUCCESS(status), "ICU lower-casing failed");
    out.resize(static_cast<size_t>(n));
    return out;
  }
  // Reached only if both attempts overflowed.
  invariant_failed("ICU lower-casing did not settle on a size");
}

char32_t decode_next(std::string_view text, size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  size_t subpart = 1;
  size_t len = check_sequence(p, end, &subpart);
  if (len == 0) {
    pos += subpart;
    return 0xFFFD;
  }
  char32_t cp;
  switch (len) {
    case 1:
      cp = p[0];
      break;
    case 2:
      // The masks drop the length bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      cp = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
      break;
    case 3:
      cp = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      break;
    default:
      cp = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values above U+10FFFF cannot be encoded, so they become U+FFFD.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    // Copies each valid run in one append and puts one replacement per maximal invalid subpart
    // between runs. "\xC0\xAF" gives two: C0 and the lone AF each have a subpart of 1.
    size_t valid = valid_prefix_length(bytes.substr(pos));
    out.append(bytes.substr(pos, valid));
    pos += valid;
    if (pos >= bytes.size()) break;
    size_t subpart = 1;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + pos;
    // pos is at an invalid sequence here, so only the subpart length is used and the returned
    // length is ignored.
    check_sequence(p, reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size(), &subpart);
    out.append("\xEF\xBF\xBD");
    pos += subpart;
  }
  return out;
}

bool is_char_boundary(std::string_view text, size_t index) {
  if (index == 0 || index == text.size()) return true;
  // An index past the end is not a boundary.
  if (index > text.size()) return false;
  return !is_continuation(static_cast<unsigned char>(text[index]));
}

std::string_view truncate_utf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t cut = max_bytes;
  while (cut > 0 && !is_char_boundary(text, cut)) --cut;
  return text.substr(0, cut);
}

size_t cut_character_length(std::string_view bytes) {
  // Looks back at most three bytes for a lead byte; if the character it starts needs more bytes
  // than are present, those bytes are returned. Ending "\xE2\x82": back 2 finds E2, length 3 > 2,
  // so 2. Ending with a whole "\xC3\xA9": length 2 is not above 2, so 0.
  for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  // The last three bytes, or all of fewer, are continuation bytes with no lead byte among them.
  return 0;
}

}  // namespace tallowmere::base
