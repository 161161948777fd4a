/*
 * Turns arbitrary bytes into printable UTF-8 and ranks known names by closeness to a text.
 * valid_sequence checks one sequence against UTF-8's well-formed byte ranges. lossy_utf8 walks the
 * input with it, copying each valid sequence and writing one U+FFFD for each maximal invalid
 * prefix. similar_names scores each name with a similarity built once for the text, keeps those
 * above the threshold and orders them ascending.
 */
#include "factor_cli/cli/text_match.h"

#include <algorithm>
#include <cstdint>

#include "base/strings.h"

namespace tallowmere::cli {

namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when it is invalid; `*consumed` is
// then the length of its maximal valid prefix (at least 1), the bytes one U+FFFD stands for.
size_t valid_sequence(std::string_view s, size_t i, size_t* consumed) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  *consumed = 1;
  // An ASCII byte is a whole sequence on its own.
  if (b0 < 0x80) return 1;
  size_t len;
  // Narrowed second-byte bounds after E0, ED, F0 and F4 reject overlong forms, surrogates and code
  // points above U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF never start a sequence: the result is 0 with one
    // byte consumed.
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    // Truncated input: for "\xE2\x82" at the end, the second byte passes, `consumed` becomes 2,
    // and both bytes get one replacement.
    if (i + k >= s.size()) return 0;
    uint8_t b = byte(i + k);
    uint8_t want_lo = k == 1 ? lo : 0x80;
    uint8_t want_hi = k == 1 ? hi : 0xBF;
    // For "\xED\xA0\x80", 0xA0 exceeds 0x9F, so only the lead is consumed. The two continuation
    // bytes then fail one by one, giving three replacements.
    if (b < want_lo || b > want_hi) return 0;
    *consumed = k + 1;
  }
  return len;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a size hint: each replaced byte becomes three bytes, so the output can grow past it.
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t consumed = 0;
    size_t len = valid_sequence(bytes, i, &consumed);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // `consumed` is at least 1, so the loop always advances.
      i += consumed;
    }
  }
  return out;
}

std::vector<std::string> similar_names(std::string_view text, std::span<const std::string> names) {
  struct Candidate {
    double score;
    const std::string* name;
  };
  std::vector<Candidate> found;
  base::JaroSimilarity similarity(text);
  for (const std::string& n : names) {
    double score = similarity(n);
    if (score > 0.7) found.push_back(Candidate{score, &n});
  }
  // An ascending stable sort keeps equal scores in input order, so the last entry is the best
  // match and, on a tie, the later name.
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& x, const Candidate& y) { return x.score < y.score; });
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const Candidate& c : found) out.push_back(*c.name);
  return out;
}

}  // namespace tallowmere::cli
