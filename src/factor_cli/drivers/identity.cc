#include "factor_cli/drivers/identity.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <tuple>
#include <utility>

#include "base/fmt.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "factor_cli/drivers/split_percent.h"
#include "factor_cli/inputs/columns.h"

namespace tallowmere::drivers {

namespace {

constexpr double kMaxAcceptedMape = 0.15;

}  // namespace

std::string_view identity_op_name(IdentityOp op) {
  return op == IdentityOp::Multiply ? "multiply" : "divide";
}

namespace {

// The plural of a marker names the same kind of value ("interest_rates", "unit_prices"), except
// where it counts things: "shares" held, "conversions" made.
bool names_marker(std::string_view word, std::string_view marker) {
  if (word == marker) return true;
  if (marker == "share" || marker == "conversion") return false;
  return word.size() == marker.size() + 1 && word.starts_with(marker) && word.back() == 's';
}

}  // namespace

bool is_ratio_like_name(std::string_view name) {
  // Words that say the value is averaged over something; they hold beside a count ("avg_count").
  static constexpr std::string_view kAveraged[] = {"avg", "average", "mean", "per", "percapita"};
  // Words that name a rate, a ratio, a price or a share of something.
  static constexpr std::string_view kRatios[] = {"rate",       "ratio", "pct",  "percent", "percentage",
                                                 "conversion", "price", "arpu", "cpc",     "cpm",
                                                 "margin",     "yield", "share"};
  const std::vector<std::string> words = inputs::name_words(name);
  auto has = [&](std::span<const std::string_view> markers, bool plurals) {
    return std::any_of(words.begin(), words.end(), [&](const std::string& word) {
      return std::any_of(markers.begin(), markers.end(), [&](std::string_view marker) {
        return plurals ? names_marker(word, marker) : word == marker;
      });
    });
  };
  static constexpr std::string_view kCount[] = {"count"};
  if (has(kAveraged, false)) return true;
  // A count of shares or of conversions is a quantity ("share_count").
  if (has(kCount, true)) return false;
  return has(kRatios, true);
}

std::optional<std::pair<size_t, std::string>> is_numeric_candidate_column(size_t column,
                                                                          const std::string& header_text,
                                                                          const DriverRows& rows,
                                                                          size_t metric) {
  if (column == metric || rows.table().column(column) == nullptr) return std::nullopt;
  size_t limit = std::min(kSampleRows, rows.size());
  if (rows.count_numbers_in_head(column, limit) < kMinSampleValues) return std::nullopt;
  return std::make_pair(column, header_text);
}

namespace {

// The error sum and the counted rows of one identity's fit.
struct Fit {
  double error_sum = 0.0;
  uint64_t counted = 0;
};

// The numbers of a column over some rows: each row's value, and whether it has one.
struct Numbers {
  const double* values;
  const uint8_t* present;
};

// Adds the errors of metric ~ left * right and metric ~ left / right over `n` rows, in row order.
void fit_rows(Numbers y, Numbers a, Numbers b, size_t n, std::array<Fit, 2>& fits) {
  for (size_t r = 0; r < n; ++r) {
    if (!y.present[r] || !a.present[r] || !b.present[r]) continue;
    const double yv = y.values[r];
    const double av = a.values[r];
    const double bv = b.values[r];
    if (std::fabs(yv) <= base::kNearZero) continue;
    fits[0].error_sum += std::fabs(av * bv - yv) / std::max(std::fabs(yv), base::kNearZero);
    ++fits[0].counted;
    if (std::fabs(bv) <= base::kNearZero) continue;
    fits[1].error_sum += std::fabs(av / bv - yv) / std::max(std::fabs(yv), base::kNearZero);
    ++fits[1].counted;
  }
}

void fit_block(const NumberBlock& y, const NumberBlock& a, const NumberBlock& b, size_t n,
               std::array<Fit, 2>& fits) {
  fit_rows({y.values, y.present}, {a.values, a.present}, {b.values, b.present}, n, fits);
}

// A candidate's mean error, or none below kMinFitRows rows or when it is not finite (a kept
// candidate's rule).
std::optional<double> kept_error(const Fit& fit) {
  const double mape = fit.error_sum / static_cast<double>(fit.counted);
  if (fit.counted < kMinFitRows || !std::isfinite(mape)) return std::nullopt;
  return mape;
}

// The numbers a stretch of rows holds at most, over all its columns: a hundred blocks of the
// usual few columns, fewer of many.
constexpr size_t kStretchBytes = size_t{16} << 20;

// The fits of each pair of `columns` (header positions), over every row in row order. Each column
// is read once: the rows are taken a stretch of blocks at a time, whose blocks of the metric and
// of every term column are decoded side by side on the threads, and then the pairs are fitted
// over the stretch side by side, each on one thread adding its errors row after row, as one loop
// over the rows would (the same sums, bit for bit, on any number of threads).
std::vector<std::array<Fit, 2>> fit_pairs(const DriverRows& rows, size_t metric,
                                          const std::vector<size_t>& columns,
                                          const std::vector<std::pair<size_t, size_t>>& pairs,
                                          const FitSettings& fitting) {
  std::vector<std::array<Fit, 2>> fits(pairs.size());
  if (pairs.empty()) return fits;
  const size_t width = columns.size() + 1;  // the metric's block first
  const size_t stretch_bytes = fitting.stretch_bytes > 0 ? fitting.stretch_bytes : kStretchBytes;
  // Never more blocks than the rows fill.
  const size_t stretch_blocks =
      std::clamp<size_t>(stretch_bytes / (width * sizeof(NumberBlock)), 1,
                         std::max<size_t>(1, (rows.size() + kBlockRows - 1) / kBlockRows));
  const size_t threads = fitting.threads > 0 ? fitting.threads : base::configured_threads();
  auto decoded = std::make_unique<NumberBlock[]>(stretch_blocks * width);
  for (size_t start = 0; start < rows.size(); start += stretch_blocks * kBlockRows) {
    const size_t end = std::min(start + stretch_blocks * kBlockRows, rows.size());
    const size_t blocks = (end - start + kBlockRows - 1) / kBlockRows;
    const auto rows_of = [&](size_t block) { return std::min(kBlockRows, end - start - block * kBlockRows); };
    std::atomic<size_t> next_block{0};
    // A thread a block at most: a stretch of one block is decoded where it is.
    base::run_on_threads(std::min(threads, blocks), [&] {
      for (size_t t = next_block++; t < blocks * width; t = next_block++) {
        const size_t block = t / width;
        const size_t begin = start + block * kBlockRows;
        NumberBlock& out = decoded[t];
        rows.numbers(t % width == 0 ? metric : columns[t % width - 1], begin, begin + rows_of(block),
                     out.values, out.present);
      }
    });
    std::atomic<size_t> next_pair{0};
    base::run_on_threads(std::min(threads, pairs.size()), [&] {
      for (size_t p = next_pair++; p < pairs.size(); p = next_pair++) {
        for (size_t block = 0; block < blocks; ++block) {
          const NumberBlock* at = &decoded[block * width];
          fit_block(at[0], at[1 + pairs[p].first], at[1 + pairs[p].second], rows_of(block), fits[p]);
        }
      }
    });
  }
  return fits;
}

}  // namespace

std::vector<std::pair<size_t, std::string>> identity_term_columns(const DriverRows& rows, size_t metric) {
  const Header& header = rows.header();
  std::vector<std::pair<size_t, std::string>> columns;
  for (size_t c = 0; c < header.size(); ++c) {
    if (auto cand = is_numeric_candidate_column(c, header[c], rows, metric))
      columns.push_back(std::move(*cand));
  }
  return columns;
}

namespace {

// The first rows of the metric and of the candidate columns, decoded once for the screening,
// column after column.
struct ScreenSample {
  size_t rows = 0;
  std::vector<double> values;  // [column * rows + row]; the metric after the candidates
  std::vector<uint8_t> present;
  Numbers column(size_t c) const { return {values.data() + c * rows, present.data() + c * rows}; }
};

ScreenSample decode_screen_sample(const DriverRows& rows, size_t metric,
                                  const std::vector<std::pair<size_t, std::string>>& columns, size_t n,
                                  size_t threads) {
  ScreenSample sample;
  sample.rows = n;
  sample.values.resize((columns.size() + 1) * n);
  sample.present.resize((columns.size() + 1) * n);
  base::for_each_chunk(columns.size() + 1, 64, threads, [&](size_t first, size_t end) {
    for (size_t c = first; c < end; ++c) {
      const size_t position = c < columns.size() ? columns[c].first : metric;
      for_each_block({0, n}, [&](size_t begin, size_t stop) {
        rows.numbers(position, begin, stop, sample.values.data() + c * n + begin,
                     sample.present.data() + c * n + begin);
      });
    }
  });
  return sample;
}

// How closely a column's logarithm follows the metric's over the sample: |r| of ln|x| and ln|y|
// over the rows where both are numbers other than about 0, or -1 (below any r) with fewer than
// kMinCorrelationPairs such rows. Each term of a product or a quotient carries a part of the
// metric's logarithm.
double log_tracking(Numbers y, Numbers x, size_t n) {
  PearsonPairs pairs;
  for (const bool first : {true, false}) {
    if (!first) {
      if (pairs.count() < kMinCorrelationPairs) return -1.0;
      pairs.centre();
    }
    for (size_t r = 0; r < n; ++r) {
      if (!y.present[r] || !x.present[r]) continue;
      if (std::fabs(y.values[r]) <= base::kNearZero || std::fabs(x.values[r]) <= base::kNearZero) continue;
      const double lx = std::log(std::fabs(x.values[r]));
      const double ly = std::log(std::fabs(y.values[r]));
      if (first) {
        pairs.first(lx, ly);
      } else {
        pairs.second(lx, ly);
      }
    }
  }
  const double r = std::fabs(pairs.r());
  return std::isfinite(r) ? r : 0.0;
}

// A pair of candidate columns (indexes into the candidates, left < right) and its error over the
// sample: that of the better of its product and its quotient. Ordered by error, then as the
// pairs are generated.
struct ScreenedPair {
  double error = 0.0;
  size_t left = 0;
  size_t right = 0;
  bool operator<(const ScreenedPair& o) const {
    return error < o.error || (error == o.error && (left < o.left || (left == o.left && right < o.right)));
  }
};

// The best pairs met so far, at most kMaxPairedColumns of them (a heap, the worst on top).
class BestPairs {
 public:
  void offer(const ScreenedPair& pair) {
    if (heap_.size() == kMaxPairedColumns && !(pair < heap_.front())) return;
    heap_.push_back(pair);
    std::push_heap(heap_.begin(), heap_.end());
    if (heap_.size() > kMaxPairedColumns) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.pop_back();
    }
  }
  const std::vector<ScreenedPair>& pairs() const { return heap_; }

 private:
  std::vector<ScreenedPair> heap_;
};

// The pairs of each anchor with every other column over the sample, the best kept. A pair of two
// anchors is tried once, from the anchor ranked first.
std::vector<ScreenedPair> best_sample_pairs(const ScreenSample& sample, size_t candidates,
                                            const std::vector<size_t>& anchors, size_t threads) {
  std::vector<size_t> rank(candidates, SIZE_MAX);
  for (size_t a = 0; a < anchors.size(); ++a) rank[anchors[a]] = a;
  const Numbers y = sample.column(candidates);
  constexpr size_t kAnchorsAtOnce = 4;
  std::vector<BestPairs> best((anchors.size() + kAnchorsAtOnce - 1) / kAnchorsAtOnce);
  base::for_each_chunk(anchors.size(), kAnchorsAtOnce, threads, [&](size_t first, size_t end) {
    BestPairs& kept = best[first / kAnchorsAtOnce];
    for (size_t a = first; a < end; ++a) {
      const size_t anchor = anchors[a];
      for (size_t x = 0; x < candidates; ++x) {
        if (x == anchor || rank[x] < a) continue;
        const size_t left = std::min(anchor, x);
        const size_t right = std::max(anchor, x);
        std::array<Fit, 2> fits{};
        fit_rows(y, sample.column(left), sample.column(right), sample.rows, fits);
        std::optional<double> error;
        for (const Fit& fit : fits) {
          const std::optional<double> e = kept_error(fit);
          if (e && (!error || *e < *error)) error = e;
        }
        if (error) kept.offer({*error, left, right});
      }
    }
  });
  std::vector<ScreenedPair> all;
  for (const BestPairs& b : best) all.insert(all.end(), b.pairs().begin(), b.pairs().end());
  std::sort(all.begin(), all.end());
  return all;
}

}  // namespace

std::vector<std::pair<size_t, std::string>> paired_term_columns(
    const DriverRows& rows, size_t metric, std::vector<std::pair<size_t, std::string>> columns,
    const FitSettings& fitting) {
  const size_t k = columns.size();
  if (k <= kMaxPairedColumns) return columns;
  const size_t threads = fitting.threads > 0 ? fitting.threads : base::configured_threads();
  // The sample: the first rows, as many as the screening holds for this many columns.
  const size_t n =
      std::min({kSampleRows, rows.size(), std::max(kMinScreenRows, kMostScreenValues / (k + 1))});
  const ScreenSample sample = decode_screen_sample(rows, metric, columns, n, threads);

  // The anchors: every column while the pairs of all of them fit the screening's work, else the
  // columns whose logarithm follows the metric's most closely, as many as fit.
  const size_t work = fitting.screen_work > 0 ? fitting.screen_work : kMostScreenWork;
  const size_t anchor_count = std::clamp<size_t>(work / (k * std::max<size_t>(n, 1)), kMaxPairedColumns, k);
  std::vector<size_t> anchors(k);
  for (size_t c = 0; c < k; ++c) anchors[c] = c;
  if (anchor_count < k) {
    std::vector<double> tracking(k);
    base::for_each_chunk(k, 64, threads, [&](size_t first, size_t end) {
      for (size_t c = first; c < end; ++c) tracking[c] = log_tracking(sample.column(k), sample.column(c), n);
    });
    // The closest first; equal ones in header order.
    std::stable_sort(anchors.begin(), anchors.end(),
                     [&](size_t a, size_t b) { return tracking[a] > tracking[b]; });
    anchors.resize(anchor_count);
  }

  // The columns of the best pairs, as many as kMaxPairedColumns hold, in header order.
  std::vector<bool> kept(k, false);
  size_t count = 0;
  for (const ScreenedPair& pair : best_sample_pairs(sample, k, anchors, threads)) {
    const size_t fresh = (kept[pair.left] ? 0 : 1) + (kept[pair.right] ? 0 : 1);
    if (count + fresh > kMaxPairedColumns) continue;
    kept[pair.left] = kept[pair.right] = true;
    count += fresh;
  }
  std::vector<std::pair<size_t, std::string>> paired;
  for (size_t c = 0; c < k; ++c) {
    if (kept[c]) paired.push_back(std::move(columns[c]));
  }
  return paired;
}

std::vector<IdentityCandidate> search_identity_candidates(const DriverRows& rows, size_t metric,
                                                          const FitSettings& fitting) {
  const Header& header = rows.header();
  const std::vector<std::pair<size_t, std::string>> columns =
      paired_term_columns(rows, metric, identity_term_columns(rows, metric), fitting);

  // Every pair is fitted over every row, in row order (`fit_pairs`).
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t i = 0; i < columns.size(); ++i) {
    for (size_t j = i + 1; j < columns.size(); ++j) pairs.emplace_back(i, j);
  }
  std::vector<size_t> positions;
  for (const auto& column : columns) positions.push_back(column.first);
  const std::vector<std::array<Fit, 2>> fits = fit_pairs(rows, metric, positions, pairs, fitting);

  std::vector<IdentityCandidate> out;
  for (size_t p = 0; p < pairs.size(); ++p) {
    const auto& [i, j] = pairs[p];
    for (IdentityOp op : {IdentityOp::Multiply, IdentityOp::Divide}) {
      const Fit& fit = fits[p][op == IdentityOp::Multiply ? 0 : 1];
      const std::optional<double> mape = kept_error(fit);
      if (!mape) continue;
      IdentityCandidate c;
      c.metric = header[metric];
      c.left = columns[i].second;
      c.right = columns[j].second;
      c.left_index = columns[i].first;
      c.right_index = columns[j].first;
      c.fit_mape = *mape;
      c.fit_rows = fit.counted;
      c.op = op;
      c.left_is_ratio = is_ratio_like_name(c.left);
      c.right_is_ratio = is_ratio_like_name(c.right);
      out.push_back(std::move(c));
    }
  }
  return out;
}

void sort_identity_candidates(std::vector<IdentityCandidate>& candidates) {
  // Kept candidates have finite errors, so plain less-than is a strict weak order here.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const IdentityCandidate& x, const IdentityCandidate& y) { return x.fit_mape < y.fit_mape; });
}

std::optional<IdentityCandidate> first_acceptable_identity(const std::vector<IdentityCandidate>& sorted) {
  for (const auto& c : sorted) {
    if (c.fit_mape <= kMaxAcceptedMape) return c;
  }
  return std::nullopt;
}

std::string too_few_records_message(std::string_view metric, std::string_view sides) {
  return base::fmt(
      "no stable 2-term identity found for '{}': an identity is fitted over at least {} records, and {}",
      metric, kMinIdentityRecords, sides);
}

std::string no_identity_message(const DriverRows& rows, size_t metric,
                                const std::vector<IdentityCandidate>& sorted) {
  const std::string& name = rows.header()[metric];
  std::string out = base::fmt(
      "no stable 2-term identity found for '{}': an identity is two columns, each with at least {} numbers "
      "in the first {} rows, whose row-by-row product or quotient is within {}% of '{}' on average over at "
      "least {} rows; ",
      name, kMinSampleValues, kSampleRows, base::format_fixed(kMaxAcceptedMape * 100.0, 0), name,
      kMinFitRows);
  const std::vector<std::pair<size_t, std::string>> columns = identity_term_columns(rows, metric);
  // A wide file's pairs are those of the likeliest terms only (paired_term_columns).
  const std::string screened =
      columns.size() > kMaxPairedColumns
          ? base::fmt(" (of the {} columns with that many numbers, the search pairs the {} likeliest terms)",
                      columns.size(), kMaxPairedColumns)
          : std::string();
  if (!sorted.empty()) {
    const IdentityCandidate& best = sorted.front();
    return out + base::fmt("the closest, '{}' {} '{}', is off by {}% on average over {} rows{}", best.left,
                           best.op == IdentityOp::Multiply ? "*" : "/", best.right,
                           base::format_fixed(best.fit_mape * 100.0, 1), best.fit_rows, screened);
  }
  if (columns.size() >= 2) {
    return out + base::fmt(
                     "no pair of the {} such columns has a finite error over {} rows where '{}' is a "
                     "number other than 0 and both terms are numbers{}",
                     columns.size(), kMinFitRows, name, screened);
  }
  if (columns.empty()) return out + base::fmt("no column besides '{}' holds that many numbers", name);
  return out + base::fmt("of the columns besides '{}', only '{}' holds that many numbers", name,
                         columns.front().second);
}

double aggregate_column(const DriverRows& rows, RowRange range, size_t column, TermAggregation how) {
  double sum = 0.0;
  size_t count = 0;
  auto block = std::make_unique<NumberBlock>();
  for_each_block(range, [&](size_t begin, size_t end) {
    rows.numbers(column, begin, end, block->values, block->present);
    for (size_t r = 0; r < end - begin; ++r) {
      if (block->present[r]) {
        sum += block->values[r];
        ++count;
      }
    }
  });
  if (how == TermAggregation::Sum) return sum;
  if (count == 0) return 0.0;
  return sum / static_cast<double>(count);
}

namespace {

// Over the range, the rows the identity counts (both terms numbers; for a quotient |b| > 1e-12):
// the sum of left op right (the modeled total) and the sums of each term.
struct IdentitySums {
  double modeled = 0.0;
  double left = 0.0;
  double right = 0.0;
};

IdentitySums identity_sums(const DriverRows& rows, RowRange range, const IdentityCandidate& identity) {
  IdentitySums sums;
  auto blocks = std::make_unique<NumberBlock[]>(2);
  NumberBlock& a = blocks[0];
  NumberBlock& b = blocks[1];
  for_each_block(range, [&](size_t begin, size_t end) {
    rows.numbers(identity.left_index, begin, end, a.values, a.present);
    rows.numbers(identity.right_index, begin, end, b.values, b.present);
    for (size_t r = 0; r < end - begin; ++r) {
      if (!a.present[r] || !b.present[r]) continue;
      const std::optional<double> modeled = modeled_value(a.values[r], b.values[r], identity.op);
      if (!modeled) continue;
      sums.modeled += *modeled;
      sums.left += a.values[r];
      sums.right += b.values[r];
    }
  });
  return sums;
}

}  // namespace

double identity_total(const DriverRows& rows, RowRange range, const IdentityCandidate& identity) {
  return identity_sums(rows, range, identity).modeled;
}

std::optional<double> identity_residual(std::optional<double> y, std::optional<double> a,
                                        std::optional<double> b, IdentityOp op) {
  if (!y || !a || !b) return std::nullopt;
  const std::optional<double> modeled = modeled_value(*a, *b, op);
  if (!modeled) return std::nullopt;
  return *y - *modeled;
}

std::optional<double> row_identity_residual(const DriverRows& rows, size_t row, size_t metric,
                                            const IdentityCandidate& identity) {
  return identity_residual(rows.number(row, metric), rows.number(row, identity.left_index),
                           rows.number(row, identity.right_index), identity.op);
}

IdentityResiduals::IdentityResiduals(const DriverRows& rows, size_t metric, const IdentityCandidate& identity)
    : rows_(&rows),
      metric_(metric),
      left_(identity.left_index),
      right_(identity.right_index),
      op_(identity.op) {}

void IdentityResiduals::fill(size_t begin, size_t end, NumberBlock& out, NumberBlock* scratch) const {
  NumberBlock& y = scratch[0];
  NumberBlock& a = scratch[1];
  NumberBlock& b = scratch[2];
  rows_->numbers(metric_, begin, end, y.values, y.present);
  rows_->numbers(left_, begin, end, a.values, a.present);
  rows_->numbers(right_, begin, end, b.values, b.present);
  auto at = [](const NumberBlock& n, size_t r) {
    return n.present[r] ? std::optional<double>(n.values[r]) : std::nullopt;
  };
  for (size_t r = 0; r < end - begin; ++r) {
    const std::optional<double> residual = identity_residual(at(y, r), at(a, r), at(b, r), op_);
    out.values[r] = residual.value_or(0.0);
    out.present[r] = residual ? 1 : 0;
  }
}

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// How the rows of both frames bear on which term of a product is the weighted one
// (`weighted_term`): whether each term's values all lie between 0 and 1, and how closely each
// term's log tracks the metric's.
struct TermEvidence {
  bool left_unit = true;
  bool right_unit = true;
  PearsonPairs left_track;
  PearsonPairs right_track;
};

// Over every row the product counts (both terms numbers): whether each term stays within [0, 1],
// and, over those rows whose metric and terms are all above 0, the correlation of ln(metric) with
// the log of each term.
TermEvidence term_evidence(const DriverRows& rows, size_t metric, const IdentityCandidate& identity) {
  TermEvidence e;
  auto blocks = std::make_unique<NumberBlock[]>(3);
  NumberBlock& y = blocks[0];
  NumberBlock& a = blocks[1];
  NumberBlock& b = blocks[2];
  // Two passes over the rows, as the correlation takes them (column_sample.h).
  for (const bool first : {true, false}) {
    if (!first) {
      e.left_track.centre();
      e.right_track.centre();
    }
    for_each_block(rows.all(), [&](size_t begin, size_t end) {
      rows.numbers(metric, begin, end, y.values, y.present);
      rows.numbers(identity.left_index, begin, end, a.values, a.present);
      rows.numbers(identity.right_index, begin, end, b.values, b.present);
      for (size_t r = 0; r < end - begin; ++r) {
        if (!a.present[r] || !b.present[r]) continue;
        const double av = a.values[r];
        const double bv = b.values[r];
        if (first) {
          e.left_unit = e.left_unit && av >= 0.0 && av <= 1.0;
          e.right_unit = e.right_unit && bv >= 0.0 && bv <= 1.0;
        }
        if (!y.present[r] || !(y.values[r] > 0.0 && av > 0.0 && bv > 0.0)) continue;
        const double ly = std::log(y.values[r]);
        if (first) {
          e.left_track.first(std::log(av), ly);
          e.right_track.first(std::log(bv), ly);
        } else {
          e.left_track.second(std::log(av), ly);
          e.right_track.second(std::log(bv), ly);
        }
      }
    });
  }
  return e;
}

}  // namespace

WeightedTerm weighted_term(const DriverRows& rows, size_t metric, const IdentityCandidate& identity) {
  // The names decide where exactly one is ratio-like.
  if (identity.left_is_ratio != identity.right_is_ratio)
    return identity.left_is_ratio ? WeightedTerm::Left : WeightedTerm::Right;
  // A quotient's modeled total is a sum over rows, so its divisor is the mean: with the divisor
  // summed, the numerator would have to grow with the square of the rows, which is no mean at all.
  if (identity.op == IdentityOp::Divide) return WeightedTerm::Right;
  // A product's: a term whose values all lie between 0 and 1 is a share; else the term that
  // tracks the metric less from row to row is the one averaged (a price or a share moves little
  // while the quantity it multiplies carries the metric's size).
  const TermEvidence e = term_evidence(rows, metric, identity);
  if (e.left_unit != e.right_unit) return e.left_unit ? WeightedTerm::Left : WeightedTerm::Right;
  if (e.left_track.count() >= kMinCorrelationPairs) {
    const double left_r = e.left_track.r();
    const double right_r = e.right_track.r();
    if (left_r < right_r) return WeightedTerm::Left;
    if (right_r < left_r) return WeightedTerm::Right;
  }
  // Neither decides (too few rows above 0, equal correlations): the left term, where a price or
  // a rate is usually written (price * units).
  return WeightedTerm::Left;
}

namespace {

// numerator / denominator, or none when the denominator is about 0.
double ratio_or_none(double numerator, double denominator) {
  return std::fabs(denominator) <= base::kNearZero ? kNone : numerator / denominator;
}

// The two terms' values in one frame: one term's sum over the rows the identity counts, the
// weighted one what the modeled total makes of it, so that left op right is the modeled total.
std::pair<double, double> term_values(const IdentitySums& sums, IdentityOp op, WeightedTerm weighted) {
  if (op == IdentityOp::Multiply) {
    if (weighted == WeightedTerm::Left) return {ratio_or_none(sums.modeled, sums.right), sums.right};
    return {sums.left, ratio_or_none(sums.modeled, sums.left)};
  }
  if (weighted == WeightedTerm::Right) return {sums.left, ratio_or_none(sums.left, sums.modeled)};
  return {sums.modeled * sums.right, sums.right};
}

// Shares the modeled change between the terms by their log ratios (the logarithmic-mean split):
// each term's share is its log ratio times the logarithmic mean of the modeled totals,
// (modeled_new - modeled_base) / ln(modeled_new / modeled_base), as a percentage of the metric's
// base (`split_percent`). The log ratios add up to the modeled total's, so the shares add up to the modeled
// change and each has the sign of its log. Where the modeled totals are about equal (the sum of
// the logs, x, below kLogMeanLimitBelow in magnitude) the logarithmic mean is taken as its limit,
// the mean of the two totals: terms that cancel (orders x2, order value /2) get equal and
// opposite shares, not 0 over 0. That mean is within x^2/24 of the logarithmic mean, while the
// quotient of two nearly cancelling differences loses about 1e-16/x of its digits; the two errors
// meet near x = 1e-5. Without logs (a term not above 0 in a frame) there are no shares, unless the
// change is 0.
void share_by_log_ratio(ChangeSplit& s, IdentityOp op) {
  constexpr double kLogMeanLimitBelow = 1e-5;
  const bool logs = s.left_base > 0.0 && s.left_new > 0.0 && s.right_base > 0.0 && s.right_new > 0.0;
  s.left_log = logs ? std::log(s.left_new / s.left_base) : kNone;
  s.right_log = logs ? std::log(s.right_new / s.right_base) : kNone;
  // A divisor that grows lowers the metric.
  if (op == IdentityOp::Divide) s.right_log = -s.right_log;
  const double log_sum = s.left_log + s.right_log;
  if (logs && std::fabs(log_sum) >= kLogMeanLimitBelow) {
    // modeled_pct / log_sum is the logarithmic mean as a percentage of the base.
    s.contrib_left_pct = s.left_log / log_sum * s.modeled_pct;
    s.contrib_right_pct = s.right_log / log_sum * s.modeled_pct;
  } else if (logs) {
    const double log_mean = (s.modeled_base + s.modeled_new) / 2.0;
    s.contrib_left_pct = split_percent(s.left_log * log_mean, s.metric_base);
    s.contrib_right_pct = split_percent(s.right_log * log_mean, s.metric_base);
  } else if (std::fabs(s.modeled_pct) <= base::kNearZero) {
    s.contrib_left_pct = 0.0;
    s.contrib_right_pct = 0.0;
  } else {
    s.contrib_left_pct = kNone;
    s.contrib_right_pct = kNone;
  }
}

}  // namespace

ChangeSplit split_identity_change(const DriverRows& rows, size_t metric, const IdentityCandidate& identity) {
  ChangeSplit s;
  RowRange base = rows.base();
  RowRange new_range = rows.new_rows();
  s.metric_base = aggregate_column(rows, base, metric, TermAggregation::Sum);
  s.metric_new = aggregate_column(rows, new_range, metric, TermAggregation::Sum);

  const IdentitySums base_sums = identity_sums(rows, base, identity);
  const IdentitySums new_sums = identity_sums(rows, new_range, identity);
  s.modeled_base = base_sums.modeled;
  s.modeled_new = new_sums.modeled;
  s.weighted = weighted_term(rows, metric, identity);
  std::tie(s.left_base, s.right_base) = term_values(base_sums, identity.op, s.weighted);
  std::tie(s.left_new, s.right_new) = term_values(new_sums, identity.op, s.weighted);

  // Worked out on the metric's base (a stand-in for a base of 0), shown as split_percent.h says.
  // The modeled change is a percentage of the metric's own base, as the change is: on the
  // identity's base (which differs wherever the identity misses a base row) the explained and
  // residual percentages would not match their amounts nor add up to the change.
  const double change_pct = split_percent(s.metric_new - s.metric_base, s.metric_base);
  s.modeled_pct = split_percent(s.modeled_new - s.modeled_base, s.metric_base);
  share_by_log_ratio(s, identity.op);
  s.residual_pct = change_pct - s.modeled_pct;
  s.residual_amount = (s.metric_new - s.metric_base) - (s.modeled_new - s.modeled_base);
  // Both percentages share one base, so this is the modeled change over the real change (on the
  // stand-in too: the share of a change from 0 exists).
  s.explained_share_pct = base::signed_share_pct(s.modeled_pct, change_pct);

  s.change_pct = base::percent_change_or_none(s.metric_base, s.metric_new).value_or(kNone);
  s.modeled_pct = shown_percent(s.modeled_pct, s.metric_base);
  s.contrib_left_pct = shown_percent(s.contrib_left_pct, s.metric_base);
  s.contrib_right_pct = shown_percent(s.contrib_right_pct, s.metric_base);
  s.residual_pct = shown_percent(s.residual_pct, s.metric_base);
  return s;
}

}  // namespace tallowmere::drivers
