#include "factor_cli/drivers/column_ranking.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/numbers.h"
#include "base/sort.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/inputs/columns.h"

namespace tallowmere::drivers {

namespace {

constexpr size_t kMinNumericDistinct = 4;
constexpr size_t kMaxFlagDistinct = 10;
constexpr double kMinNumericShare = 0.6;
constexpr double kDuplicateCorrelation = 0.95;
constexpr double kMaxCategoricalDistinctShare = 0.35;

using base::contains_any;

size_t sample_size(const DriverRows& rows) { return std::min(kSampleRows, rows.size()); }

// Name tests of the numeric ranking that need no scan, besides the date-or-time test of every
// ranking: an identifier (inputs::is_id_like_column, on the name as written, whose case changes
// cut its words), and the ranking's own names (the name fully lower-cased, not trimmed) of counts,
// of contact data and links, whose numbers are no amounts either.
bool numeric_name_passed_over(std::string_view name, std::string_view lower) {
  if (inputs::is_id_like_column(name)) return true;
  if (lower.starts_with("count_") || lower.ends_with("_count") || contains_any(lower, {"_count_"}))
    return true;
  return contains_any(lower, {"email", "name", "address", "phone", "url", "http", "ip", "contact"});
}

// The score of a categorical column: name keywords (the name ASCII-lower-cased) and cardinality.
int32_t categorical_score(std::string_view lower, size_t distinct) {
  int32_t score = 0;
  if (contains_any(lower, {"category", "subcategory", "segment", "plan", "tier", "type", "channel", "region",
                           "country", "market", "vertical"})) {
    score += 30;
  }
  if (contains_any(lower, {"status", "invoice", "backoffice", "computed", "created", "updated", "last_"})) {
    score -= 30;
  }
  if (contains_any(lower, {"name", "title", "description", "comment", "note", "email", "address"}))
    score -= 25;
  if (distinct <= 30) {
    score += 8;
  } else if (distinct <= 80) {
    score += 4;
  } else {
    score -= 5;
  }
  return score;
}

bool flag_like_name(std::string_view lower) {
  return lower.starts_with("is_") || lower.starts_with("has_") ||
         contains_any(lower, {"flag", "plan", "indicator", "bool", "boolean"});
}

// A column a ranking measured: its header text, its position and its score.
template <typename Score>
struct Scored {
  std::string name;
  size_t index;
  Score score;
};

// The columns both rankings look at, in header order: all but the metric, the date column, the
// `excluded` ones and those named like a date or a time. Name tests only: no cell is read.
template <typename Visit>
void for_each_candidate(const Header& header, size_t metric, size_t date, const std::set<size_t>& excluded,
                        Visit&& visit) {
  for (size_t c = 0; c < header.size(); ++c) {
    if (c == metric || c == date || excluded.count(c) != 0) continue;
    if (inputs::names_a_date_or_time(header[c])) continue;
    visit(c);
  }
}

// The end of both rankings: the scored columns by descending score, then name ascending in byte
// order (stable), and the first `n` of them that are usable (of numbers: `numeric`) and not
// `duplicate` of those taken before them.
template <typename Score, typename Duplicate>
std::vector<RankedColumn> best_columns(std::vector<Scored<Score>>& scored, size_t n, bool numeric,
                                       const UsableColumn& usable, Duplicate&& duplicate) {
  std::stable_sort(scored.begin(), scored.end(), [&](const Scored<Score>& a, const Scored<Score>& b) {
    if (auto c = base::compare_float_keys(static_cast<double>(a.score), static_cast<double>(b.score),
                                          base::SortOrder::Descending);
        c != 0) {
      return c < 0;
    }
    return a.name < b.name;
  });
  std::vector<RankedColumn> taken;
  for (const Scored<Score>& s : scored) {
    if (taken.size() >= n) break;
    if (usable && !usable(s.index, numeric)) continue;
    if (duplicate(s.index, taken)) continue;
    taken.emplace_back(s.name, s.index);
  }
  return taken;
}

// The numbers of a column's first `sample` rows; none where a cell has none.
using SampleNumbers = std::vector<std::optional<double>>;

SampleNumbers sample_numbers(const DriverRows& rows, size_t column, size_t sample) {
  SampleNumbers out(sample);
  for (size_t i = 0; i < sample; ++i) out[i] = rows.number(i, column);
  return out;
}

// Whether two columns are near-duplicates: |r| >= 0.95 over the sampled rows where both have a
// number (at least 20 such rows). Not PearsonPairs: r from raw sums in one pass differs from the
// centred r in its last bits, which can move a column across the 0.95 line.
bool near_duplicate(const SampleNumbers& a, const SampleNumbers& b, size_t sample) {
  size_t n = 0;
  double sx = 0.0, sy = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (size_t i = 0; i < sample; ++i) {
    if (!a[i] || !b[i]) continue;
    double x = *a[i];
    double y = *b[i];
    ++n;
    sx += x;
    sy += y;
    sxx += x * x;
    syy += y * y;
    sxy += x * y;
  }
  if (n < kMinCorrelationPairs) return false;
  double nf = static_cast<double>(n);
  double d = std::sqrt((nf * sxx - sx * sx) * (nf * syy - sy * sy));
  if (d <= base::kNearZero) return false;
  double r = std::fabs((nf * sxy - sx * sy) / d);
  return std::isfinite(r) && r >= kDuplicateCorrelation;
}

}  // namespace

DistinctValues distinct_value_count(const DriverRows& rows, size_t column) {
  std::unordered_set<std::string> seen;
  DistinctValues out;
  size_t sample = sample_size(rows);
  for (size_t i = 0; i < sample; ++i) {
    if (rows.empty(i, column)) continue;
    ++out.non_empty;
    seen.insert(base::ascii_lower(rows.text(i, column)));
  }
  out.distinct = seen.size();
  return out;
}

std::vector<RankedColumn> rank_numeric_driver_columns(const DriverRows& rows, size_t metric, size_t date,
                                                      size_t n, bool dedup, const UsableColumn& usable) {
  if (n == 0) return {};
  std::vector<Scored<double>> scored;
  const Header& header = rows.header();
  size_t sample = sample_size(rows);
  std::vector<double> xs;
  std::vector<double> ys;
  const SampleNumbers y = sample_numbers(rows, metric, sample);
  // The sampled numbers of the columns measured, kept for the duplicate test.
  std::map<size_t, SampleNumbers> measured;
  for_each_candidate(header, metric, date, {}, [&](size_t c) {
    std::string lower = base::to_lower(header[c]);
    if (numeric_name_passed_over(header[c], lower)) return;
    DistinctValues distinct = distinct_value_count(rows, c);
    if (distinct.non_empty < kMinSampleValues || distinct.distinct < kMinNumericDistinct) return;
    if (flag_like_name(lower) && distinct.distinct <= kMaxFlagDistinct) return;

    const SampleNumbers& x = measured[c] = sample_numbers(rows, c, sample);
    xs.clear();
    ys.clear();
    size_t non_empty = 0;
    size_t numeric = 0;
    size_t whole = 0;
    inputs::RecordNumbering numbering(sample);
    for (size_t i = 0; i < sample; ++i) {
      if (rows.empty(i, c)) continue;
      ++non_empty;
      if (!x[i]) {
        numbering.add_other();
        continue;
      }
      ++numeric;
      if (inputs::is_whole_number(*x[i])) ++whole;
      numbering.add_number(*x[i]);
      if (y[i]) {
        xs.push_back(*x[i]);
        ys.push_back(*y[i]);
      }
    }
    if (non_empty > 0 && static_cast<double>(numeric) / static_cast<double>(non_empty) < kMinNumericShare)
      return;
    // A row number or a rank numbers the records, and a year or a month says when they happened:
    // neither sum moves the metric.
    if (numbering.holds() || inputs::holds_calendar_parts(header[c], numeric, whole)) return;
    if (xs.size() < kMinCorrelationPairs) return;
    double r = pearson_correlation(xs, ys);
    if (!std::isfinite(r)) return;
    scored.push_back({header[c], c, std::fabs(r)});
  });
  return best_columns(scored, n, true, usable, [&](size_t candidate, const std::vector<RankedColumn>& taken) {
    return dedup && std::any_of(taken.begin(), taken.end(), [&](const RankedColumn& t) {
             return near_duplicate(measured.at(candidate), measured.at(t.second), sample);
           });
  });
}

std::vector<RankedColumn> rank_categorical_columns(const DriverRows& rows, size_t metric, size_t date,
                                                   size_t n, const std::set<size_t>& excluded,
                                                   const UsableColumn& usable) {
  if (n == 0) return {};
  std::vector<Scored<int32_t>> scored;
  const Header& header = rows.header();
  size_t sample = sample_size(rows);
  for_each_candidate(header, metric, date, excluded, [&](size_t c) {
    // Mostly numbers: a measure, not a dimension.
    size_t non_empty = 0;
    size_t readable = 0;
    for (size_t i = 0; i < sample; ++i) {
      if (rows.empty(i, c)) continue;
      ++non_empty;
      if (rows.number(i, c)) ++readable;
    }
    if (mostly_numbers(non_empty, readable)) return;

    DistinctValues distinct = distinct_value_count(rows, c);
    if (distinct.non_empty < kMinSampleValues || distinct.distinct < 2) return;
    if (static_cast<double>(distinct.distinct) / static_cast<double>(distinct.non_empty) >
        kMaxCategoricalDistinctShare) {
      return;
    }
    scored.push_back({header[c], c, categorical_score(base::ascii_lower(header[c]), distinct.distinct)});
  });
  return best_columns(scored, n, false, usable,
                      [](size_t, const std::vector<RankedColumn>&) { return false; });
}

}  // namespace tallowmere::drivers
