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

namespace {

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) out.push_back(decode_next(text, pos));
  return out;
}

}  // namespace

double jaro_similarity(std::string_view text, std::string_view name) {
  const std::vector<char32_t> a = code_points(text);
  const std::vector<char32_t> b = code_points(name);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;

  size_t window = std::max(a.size(), b.size()) / 2;
  window = window > 0 ? window - 1 : 0;

  std::vector<bool> a_matched(a.size(), false);
  std::vector<bool> b_matched(b.size(), false);
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t lo = i > window ? i - window : 0;
    size_t hi = std::min(b.size(), i + window + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = true;
        b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;

  size_t mismatched = 0;
  size_t j = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++mismatched;
    ++j;
  }
  const size_t transpositions = mismatched / 2;

  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions)) / m) /
         3.0;
}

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

}  // namespace tallowmere::base
