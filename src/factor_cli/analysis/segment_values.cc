#include "factor_cli/analysis/segment_values.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/sort.h"
#include "base/utf8.h"
#include "factor_cli/inputs/csv_frame.h"

namespace tallowmere::analysis {

namespace {

constexpr std::string_view kBlankPart = "(blank)";

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ASCII white space by the Unicode White_Space property: tab, line feed, vertical tab, form feed,
// carriage return and space.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

bool is_letter_or_digit(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Removes U+0020 at both ends; the normalised text holds no other white space.
void trim_spaces(std::string& s) {
  std::size_t end = s.size();
  while (end > 0 && s[end - 1] == ' ') --end;
  s.resize(end);
  std::size_t start = 0;
  while (start < s.size() && s[start] == ' ') ++start;
  if (start > 0) s.erase(0, start);
}

}  // namespace

bool has_no_alphanumeric(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  bool any_non_ascii = false;
  for (int32_t i = 0; i < n; ++i) {
    if (is_ascii_alnum(p[i])) return false;
    if (p[i] >= 0x80) any_non_ascii = true;
  }
  if (!any_non_ascii) return true;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0x80 && is_letter_or_digit(c)) return false;
  }
  return true;
}

void normalize_label_into(std::string_view text, std::string& out) {
  out.clear();
  bool last_was_space = false;
  if (is_ascii(text)) {
    for (char ch : text) {
      auto c = static_cast<unsigned char>(ch);
      if (is_ascii_alnum(c)) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        last_was_space = false;
      } else if (is_ascii_space(c)) {
        if (!last_was_space) out.push_back(' ');
        last_was_space = true;
      }
    }
  } else {
    std::string lower = base::to_lower(text);
    const auto* p = reinterpret_cast<const unsigned char*>(lower.data());
    const int32_t n = static_cast<int32_t>(lower.size());
    for (int32_t i = 0; i < n;) {
      int32_t start = i;
      UChar32 c;
      U8_NEXT(p, i, n, c);
      if (c < 0) continue;  // not reachable for valid UTF-8
      if (is_letter_or_digit(c)) {
        out.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        last_was_space = false;
      } else if (is_white_space(c)) {
        if (!last_was_space) out.push_back(' ');
        last_was_space = true;
      }
    }
  }
  trim_spaces(out);
}

std::string normalize_label(std::string_view text) {
  std::string out;
  normalize_label_into(text, out);
  return out;
}

bool is_blank_segment(std::string_view label) {
  while (true) {
    std::size_t sep = label.find(kLabelSeparator);
    if (base::trim(label.substr(0, sep)) != kBlankPart) return false;
    if (sep == std::string_view::npos) return true;
    label.remove_prefix(sep + kLabelSeparator.size());
  }
}

bool keep_word_token(std::string_view token) {
  if (token.size() < 3) return false;
  static constexpr std::string_view kStopWords[] = {"the",  "and",  "for",  "per",    "with",
                                                    "from", "will", "data", "assume", "assumes"};
  for (std::string_view stop : kStopWords) {
    if (token == stop) return false;
  }
  return !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<WordCount> top_word_counts(const WordCountMap& counts) {
  std::vector<WordCount> all;
  all.reserve(counts.size());
  for (const auto& [word, count] : counts) all.push_back(WordCount{word, count});
  auto before = [](const WordCount& a, const WordCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.word < b.word;
  };
  std::size_t keep = std::min<std::size_t>(12, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), before);
  all.resize(keep);
  return all;
}

SegmentKeyBuilder::SegmentKeyBuilder(std::vector<GroupColumn> columns, bool normalize_text_groups)
    : columns_(std::move(columns)),
      normalize_(normalize_text_groups),
      views_(columns_.size()),
      scratch_(columns_.size()) {}

std::span<const std::string_view> SegmentKeyBuilder::part_views(std::span<const std::string_view> record) {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const GroupColumn& column = columns_[i];
    std::string_view part =
        trim_cell(column.index < record.size() ? record[column.index] : std::string_view());
    // Before normalisation, which would turn "N/A" into a word.
    if (column.missing_is_blank && inputs::is_missing_marker(part)) part = std::string_view();
    if (normalize_ && column.text_label) {
      normalize_label_into(part, scratch_[i]);
      part = scratch_[i];
    }
    // Most parts start with an ASCII letter or digit and are decided at the first byte.
    bool alnum = !part.empty() && is_ascii_alnum(static_cast<unsigned char>(part.front()));
    const bool blank = !alnum && has_no_alphanumeric(part);
    // Chosen field by field: a choice between the two views themselves is made through memory,
    // where the view just stored in two halves is read back whole, which stalls on every record.
    views_[i] =
        std::string_view(blank ? kBlankPart.data() : part.data(), blank ? kBlankPart.size() : part.size());
  }
  return views_;
}

std::string_view SegmentKeyBuilder::build(std::span<const std::string_view> record) {
  std::span<const std::string_view> parts = part_views(record);
  // One column: the label is its part, which needs no copy.
  if (parts.size() == 1) return parts[0];
  buffer_.clear();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) buffer_.append(kLabelSeparator);
    buffer_.append(parts[i]);
  }
  return buffer_;
}

std::vector<std::string> SegmentKeyBuilder::parts(std::span<const std::string_view> record) {
  std::span<const std::string_view> views = part_views(record);
  return std::vector<std::string>(views.begin(), views.end());
}

namespace {

// The order of `sort_values`: less-than, with every NaN after every number. A strict weak order.
bool value_before(double a, double b) { return base::float_key_before(a, b, base::SortOrder::Ascending); }

// Least-significant-digit radix sort by `value_radix_key`, eight bits a pass. Each pass is stable, so
// values with equal keys keep their original order, as a stable comparison sort would.
void radix_sort(std::span<double> values, std::vector<double>& scratch) {
  const std::size_t n = values.size();
  std::array<std::array<std::size_t, 256>, 8> counts{};
  for (double v : values) {
    uint64_t k = value_radix_key(v);
    for (int d = 0; d < 8; ++d) ++counts[d][(k >> (8 * d)) & 0xFF];
  }
  if (scratch.size() < n) scratch.resize(n);
  double* src = values.data();
  double* dst = scratch.data();
  for (int d = 0; d < 8; ++d) {
    auto& c = counts[d];
    // A digit shared by every value changes nothing.
    if (c[(value_radix_key(src[0]) >> (8 * d)) & 0xFF] == n) continue;
    std::size_t offset = 0;
    for (auto& slot : c) {
      std::size_t here = slot;
      slot = offset;
      offset += here;
    }
    for (std::size_t i = 0; i < n; ++i) {
      uint64_t k = value_radix_key(src[i]);
      dst[c[(k >> (8 * d)) & 0xFF]++] = src[i];
    }
    std::swap(src, dst);
  }
  if (src != values.data()) std::memcpy(values.data(), src, n * sizeof(double));
}

}  // namespace

void sort_values(std::span<double> values, std::vector<double>& scratch) {
  if (values.size() >= 2048) {
    radix_sort(values, scratch);
    return;
  }
  // Below a few thousand values a comparison sort is as quick and needs no digit tables. Only
  // zeros (negative and positive) and NaNs compare equal without having the same bits; without
  // them every sorted order is the stable one, and the quicker unstable sort gives it.
  const bool plain = std::none_of(values.begin(), values.end(), [](double v) { return v == 0 || v != v; });
  if (plain) {
    std::sort(values.begin(), values.end());
  } else {
    std::stable_sort(values.begin(), values.end(), value_before);
  }
}

void sort_values(std::span<double> values) {
  std::vector<double> scratch;
  sort_values(values, scratch);
}

double median_sorted(std::span<const double> sorted) {
  return median_at(sorted.size(), [&](std::size_t k) { return sorted[k]; });
}

double percentile_sorted(std::span<const double> sorted, double q) {
  return percentile_at(sorted.size(), q, [&](std::size_t k) { return sorted[k]; });
}

double order_stat_sorted(std::size_t stat, std::span<const double> sorted) {
  return order_stat_at(stat, sorted.size(), [&](std::size_t k) { return sorted[k]; });
}

}  // namespace tallowmere::analysis
