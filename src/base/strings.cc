#include "base/strings.h"

#include <algorithm>
#include <vector>

#include "base/utf8.h"

namespace tallowmere::base {

std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return decode_utf8_lossy(path.native()); }

// The Jaro similarity matches each character of the text, in order, with the first character of
// the name equal to it, not matched yet, within `window` places of it (|i - j| <= window). Written
// so, it compares every character of the text with up to 2 * window + 1 of the name: the product
// of the two lengths, minutes for two names of a megabyte. The matching is the same when it is
// taken per character and from the name's side:
//   - a character of one text only ever matches an equal one of the other, so each character's
//     positions in the two texts are matched apart from the other characters';
//   - for one character, with positions a_1 < a_2 < ... in the text and b_1 < b_2 < ... in the
//     name, both sides of each candidate pair (a, b) face the same three cases: b < a - window
//     (b is too far behind for a and for every later a: passed over), |a - b| <= window (matched),
//     b > a + window (a is too far behind for b and every later b: a stays unmatched). Walking the
//     text's positions against the name's or the name's against the text's takes the same steps,
//     so the pairs are the same.
// So the text's positions are grouped by character once, and each character of the name, in
// order, takes the first position of its group not yet matched or passed, found by a binary
// search past those left behind by the window. The transpositions then compare the matched
// characters in the text's order (the matched positions sorted) with those in the name's.
JaroSimilarity::JaroSimilarity(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) text_.push_back(decode_next(text, pos));
  std::vector<std::pair<char32_t, size_t>> by_character;
  by_character.reserve(text_.size());
  for (size_t i = 0; i < text_.size(); ++i) by_character.emplace_back(text_[i], i);
  std::sort(by_character.begin(), by_character.end());
  std::fill(std::begin(ascii_groups_), std::end(ascii_groups_), kNoGroup);
  positions_.reserve(text_.size());
  for (size_t k = 0; k < by_character.size(); ++k) {
    const char32_t c = by_character[k].first;
    if (k == 0 || c != by_character[k - 1].first) {
      const auto group = static_cast<uint32_t>(groups_.size());
      groups_.push_back(Group{k, k});
      if (c < 128) {
        ascii_groups_[c] = group;
      } else {
        other_.emplace_back(c, group);  // in ascending order of characters, as sorted
      }
    }
    positions_.push_back(by_character[k].second);
    ++groups_.back().end;
  }
  next_.resize(groups_.size());
  in_use_.assign(groups_.size(), 0);
}

uint32_t JaroSimilarity::group_of(char32_t c) const {
  if (c < 128) return ascii_groups_[c];
  auto it = std::lower_bound(other_.begin(), other_.end(), c,
                             [](const std::pair<char32_t, uint32_t>& g, char32_t x) { return g.first < x; });
  return it != other_.end() && it->first == c ? it->second : kNoGroup;
}

double JaroSimilarity::operator()(std::string_view name) {
  name_.clear();
  for (size_t pos = 0; pos < name.size();) name_.push_back(decode_next(name, pos));
  if (text_.empty() && name_.empty()) return 1.0;
  if (text_.empty() || name_.empty()) return 0.0;

  size_t window = std::max(text_.size(), name_.size()) / 2;
  window = window > 0 ? window - 1 : 0;

  matched_positions_.clear();
  matched_name_.clear();
  for (size_t j = 0; j < name_.size(); ++j) {
    const uint32_t g = group_of(name_[j]);
    if (g == kNoGroup) continue;
    if (!in_use_[g]) {
      in_use_[g] = 1;
      touched_.push_back(g);
      next_[g] = groups_[g].begin;
    }
    size_t& next = next_[g];
    const size_t end = groups_[g].end;
    const size_t lowest = j > window ? j - window : 0;
    if (next < end && positions_[next] < lowest) {
      next = static_cast<size_t>(std::lower_bound(positions_.begin() + static_cast<std::ptrdiff_t>(next),
                                                  positions_.begin() + static_cast<std::ptrdiff_t>(end),
                                                  lowest) -
                                 positions_.begin());
    }
    if (next < end && positions_[next] <= j + window) {
      matched_positions_.push_back(positions_[next]);
      matched_name_.push_back(name_[j]);
      ++next;
    }
  }
  for (uint32_t g : touched_) in_use_[g] = 0;
  touched_.clear();

  const size_t matches = matched_positions_.size();
  if (matches == 0) return 0.0;
  std::sort(matched_positions_.begin(), matched_positions_.end());
  size_t mismatched = 0;
  for (size_t k = 0; k < matches; ++k) {
    if (text_[matched_positions_[k]] != matched_name_[k]) ++mismatched;
  }
  const size_t transpositions = mismatched / 2;

  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(text_.size()) + m / static_cast<double>(name_.size()) +
          (m - static_cast<double>(transpositions)) / m) /
         3.0;
}

double jaro_similarity(std::string_view text, std::string_view name) { return JaroSimilarity(text)(name); }

namespace {

bool is_plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// The bidirectional formatting characters (Unicode's Bidi_Control property): each can reorder
// the text around it on the screen, so that a name reads as something it is not.
bool is_bidi_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void append_hex(std::string& out, std::string_view prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// What becomes of line breaks and tabs; every other control character is escaped in all three.
enum class Lines { Escaped, Kept, AsSpaces };

std::string escape(std::string_view text, Lines lines) {
  size_t pos = 0;
  while (pos < text.size() && is_plain_ascii(static_cast<unsigned char>(text[pos]))) ++pos;
  std::string out(text.substr(0, pos));
  if (pos == text.size()) return out;
  out.reserve(text.size() + 8);
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (is_plain_ascii(c)) {
      out.push_back(static_cast<char>(c));
      ++pos;
      continue;
    }
    if (c >= 0x80) {
      // Decoding also turns an invalid sequence into U+FFFD, so a stray 0x9b byte (a C1 control
      // to a terminal that is not in UTF-8 mode) never goes out raw.
      const char32_t cp = decode_next(text, pos);
      if ((cp >= 0x80 && cp <= 0x9F) || is_bidi_control(cp)) {
        append_hex(out, "\\u", static_cast<unsigned>(cp), 4);
      } else {
        append_utf8(out, cp);
      }
      continue;
    }
    ++pos;
    const bool crlf = c == '\r' && pos < text.size() && text[pos] == '\n';
    if (lines == Lines::AsSpaces && (c == '\n' || c == '\r')) {
      if (!crlf) out.push_back(' ');  // CRLF: the LF makes the space
    } else if (lines != Lines::Escaped && (c == '\n' || crlf || c == '\t')) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      append_hex(out, "\\x", c, 2);
    }
  }
  return out;
}

}  // namespace

std::string escape_control(std::string_view text) { return escape(text, Lines::Escaped); }

std::string escape_control_keep_lines(std::string_view text) { return escape(text, Lines::Kept); }

std::string one_line_escaped(std::string_view text) { return escape(text, Lines::AsSpaces); }

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CRLF: the LF makes the space
    out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  return out;
}

std::string cut_with_ellipsis(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string cut(truncate_utf8(text, max_bytes - 3));
  cut.append("...");
  return cut;
}

std::string quoted_piece(std::string_view text) { return cut_with_ellipsis(text, kQuotedBytes); }

std::string cut_length_note(std::string_view text) {
  return text.size() <= kQuotedBytes ? std::string() : " (" + std::to_string(text.size()) + " bytes in all)";
}

}  // namespace tallowmere::base
