// Value-level rules of the segment analysis: segment labels and blank segments, word tokens and
// the top-word list, and the value order that medians and percentiles read.
//
// A segment label is one part per grouping column joined by " | ". A part is the trimmed cell
// (normalised first when text normalisation is on and the column is a name/title column); a part
// without any letter or digit becomes "(blank)", and so does a missing-value marker ("NA",
// "#N/A", ...) in a detected grouping column. A label whose every " | " piece, trimmed, is
// "(blank)" is a blank segment.
//
// Letters and digits are the characters with the Unicode Alphabetic property or in the general
// categories Nd, Nl and No; white space is the Unicode White_Space property.
//
// Callers may rely on:
//   - `SegmentKeyBuilder::build` writes into a buffer it reuses, so the record loop allocates
//     nothing per record once the buffer has grown (normalisation of non-ASCII text excepted);
//   - medians and percentiles (`median_sorted`, `percentile_sorted`, and the `_at` forms that read
//     only the positions they need) read a list in the order of `sort_values`; a percentile's
//     fraction is clamped to [0, 1] and interpolates linearly between neighbours; an empty list
//     gives 0;
//   - nothing here fails or prints.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "factor_cli/options/value_sets.h"

namespace tallowmere::analysis {

inline constexpr std::string_view kLabelSeparator = " | ";

// The rank label shown when no rank metric is set.
inline constexpr std::string_view default_rank_label() { return "count"; }

// A cell trimmed of Unicode white space, like base::trim. Most cells start and end with a
// printable ASCII character and need no work, so that case is decided inline.
inline std::string_view trim_cell(std::string_view cell) {
  if (cell.empty()) return cell;
  auto first = static_cast<unsigned char>(cell.front());
  auto last = static_cast<unsigned char>(cell.back());
  if (first > 0x20 && first < 0x7F && last > 0x20 && last < 0x7F) return cell;
  return base::trim(cell);
}

// True when the text holds no letter or digit (an empty text included).
bool has_no_alphanumeric(std::string_view text);

// Lower-cases (full Unicode mapping), keeps letters and digits, turns each run of white space
// into one space, drops every other character, and trims the result.
std::string normalize_label(std::string_view text);
// The same into `out` (cleared first), reusing its storage.
void normalize_label_into(std::string_view text, std::string& out);

// True when every " | " piece of the label, trimmed, is "(blank)". An empty label is not blank.
bool is_blank_segment(std::string_view label);

// False for tokens of fewer than 3 bytes, stop words, and tokens made only of ASCII digits.
bool keep_word_token(std::string_view token);

// Calls `fn(token)` for every kept word token of one cell. `scratch` is reused storage.
template <class Fn>
void for_each_word_token(std::string_view cell, std::string& scratch, Fn&& fn);

// Word counts keyed by word; lookups take a string_view without building a string.
struct WordHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using WordCountMap = std::unordered_map<std::string, uint64_t, WordHash, std::equal_to<>>;

struct WordCount {
  std::string word;
  uint64_t count = 0;
  bool operator==(const WordCount&) const = default;
};

// At most 12 entries: count descending, then word ascending in byte order.
std::vector<WordCount> top_word_counts(const WordCountMap& counts);

// One grouping column as the label builder sees it.
struct GroupColumn {
  std::size_t index = 0;    // position in the header record
  std::string name;         // the header's own text
  bool text_label = false;  // is_text_label_column(name)
  // A detected column: its missing-value markers (inputs::is_missing_marker) are blank parts, as
  // its detection counted them empty cells; a column the user names keeps them as written.
  bool missing_is_blank = false;
};

// Builds segment labels (and period keys) from records whose fields are views.
class SegmentKeyBuilder {
 public:
  SegmentKeyBuilder(std::vector<GroupColumn> columns, bool normalize_text_groups);

  // The parts of the record's label, one per column, as views into the record, into the
  // builder's storage or of "(blank)"; valid until the next call and as long as the record. A
  // field beyond the end of the record reads as empty text.
  std::span<const std::string_view> part_views(std::span<const std::string_view> record);

  // The label of the record (the parts joined by " | "); valid until the next call and as long
  // as the record.
  std::string_view build(std::span<const std::string_view> record);

  // The parts of the record's label as strings.
  std::vector<std::string> parts(std::span<const std::string_view> record);

  const std::vector<GroupColumn>& columns() const { return columns_; }

 private:
  std::vector<GroupColumn> columns_;
  bool normalize_;
  std::vector<std::string_view> views_;
  std::vector<std::string> scratch_;  // one per column, for normalised parts
  std::string buffer_;
};

// Sorts ascending by less-than, stably; NaN values go after every other value, in their original
// order. This is the one value order of the analysis (medians and percentiles).
void sort_values(std::span<double> values);
// The same with caller-owned working storage, reused across calls.
void sort_values(std::span<double> values, std::vector<double>& scratch);

// A key with the order of `sort_values` in which equal values share one key: negative zero reads
// as zero and every NaN as the largest key.
inline uint64_t value_radix_key(double v) {
  if (v == 0) return 0x8000000000000000ULL;
  if (v != v) return ~0ULL;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & 0x8000000000000000ULL) ? ~bits : bits | 0x8000000000000000ULL;
}

// Median and percentile of n values in sorted order, read through `at(k)` (the value at position
// k of the sorted list), so a caller may supply only the positions these formulas read.
template <class At>
double median_at(std::size_t n, At&& at) {
  if (n == 0) return 0;
  if (n == 1) return at(0);
  if (n % 2 == 1) return at(n / 2);
  return (at(n / 2 - 1) + at(n / 2)) * 0.5;
}

template <class At>
double percentile_at(std::size_t n, double q, At&& at) {
  if (n == 0) return 0;
  if (n == 1) return at(0);
  q = q < 0 ? 0.0 : q > 1 ? 1.0 : q;
  double p = static_cast<double>(n - 1) * q;
  double lo = std::floor(p);
  double hi = std::ceil(p);
  auto lo_i = static_cast<std::size_t>(lo);
  auto hi_i = static_cast<std::size_t>(hi);
  if (lo_i == hi_i) return at(lo_i);
  double w = p - lo;
  return w * at(hi_i) + (1 - w) * at(lo_i);
}

// Median and percentile of a list already sorted by `sort_values`.
double median_sorted(std::span<const double> sorted);
double percentile_sorted(std::span<const double> sorted, double q);

// The percentiles of `--percentiles`, by `options::Percentile`: the fraction of the sorted values
// each one reads. The one table of the percentiles: a new one is its name in options/value_sets.h
// and its fraction here; every place that keeps, computes or shows them goes by this table.
inline constexpr std::array<double, 2> kPercentileFractions = {0.5, 0.9};
static_assert(kPercentileFractions.size() == options::value_names<options::Percentile>().size(),
              "one fraction per percentile of options/value_sets.h");

inline double percentile_fraction(options::Percentile p) {
  return kPercentileFractions[static_cast<std::size_t>(p)];
}

// The order statistics a row may show of a metric's values, by number: the median (the figure of
// a median run), then one per percentile in the order of `kPercentileFractions`. The median and
// the 0.5 percentile stay two: of an even count they take (a + b) x 0.5 and 0.5 x b + 0.5 x a,
// which differ in the last bits (and where a + b overflows).
inline constexpr std::size_t kMedianStat = 0;
inline constexpr std::size_t kOrderStats = 1 + kPercentileFractions.size();
inline constexpr std::size_t percentile_stat(options::Percentile p) {
  return 1 + static_cast<std::size_t>(p);
}

// Order statistic `stat` of n values in sorted order, read through `at(k)` as `median_at` and
// `percentile_at` read them.
template <class At>
double order_stat_at(std::size_t stat, std::size_t n, At&& at) {
  if (stat == kMedianStat) return median_at(n, at);
  return percentile_at(n, percentile_fraction(static_cast<options::Percentile>(stat - 1)), at);
}
// The same of a list already sorted by `sort_values`.
double order_stat_sorted(std::size_t stat, std::span<const double> sorted);

// Every order statistic of a list of values (each 0 for an empty list), by number.
struct OrderStats {
  std::array<double, kOrderStats> at{};
  double median() const { return at[kMedianStat]; }
  double percentile(options::Percentile p) const { return at[percentile_stat(p)]; }
};

// ---- implementation of the template ----

template <class Fn>
void for_each_word_token(std::string_view cell, std::string& scratch, Fn&& fn) {
  normalize_label_into(cell, scratch);
  // After normalisation the only white space left is single U+0020 separators.
  std::string_view rest = scratch;
  while (!rest.empty()) {
    std::size_t space = rest.find(' ');
    std::string_view token = rest.substr(0, space);
    if (!token.empty() && keep_word_token(token)) fn(token);
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
}

}  // namespace tallowmere::analysis
