// The analysis core against a deliberately simple reference: the test generates a dataset whose
// every cell it knows the meaning of (the label part it must give, the number it must read), keeps
// every value of every segment, sorts with std::stable_sort and computes sums, means, medians and
// percentiles by the textbook formulas. The two must agree bit for bit, with few segments and
// with tens of thousands, and rank the segments in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>

#include "base/dates.h"
#include "base/text_sink.h"
#include "factor_cli/analysis/analyze_segments.h"
#include "factor_cli/analysis/compare.h"
#include "factor_cli/analysis/ranking.h"
#include "factor_cli/analysis/report_json.h"
#include "factor_cli/analysis/test_files.h"

namespace tallowmere::analysis {
namespace {

using options::MetricAggregation;
using options::Percentile;

struct Cell {
  std::string text;  // as written in the file (quoted when needed)
  std::string part;  // the label part it must give
};

struct Number {
  std::string text;
  std::optional<double> value;  // what the cell must read as; nothing when it does not parse
};

const std::vector<Cell> kRegions = {
    {"North", "North"},
    {"  North ", "North"},
    {"Z\u00fcrich", "Z\u00fcrich"},
    {"S\u00e3o Paulo", "S\u00e3o Paulo"},
    {"\u6771\u4eac", "\u6771\u4eac"},
    {"\u00a0\u6771\u4eac", "\u6771\u4eac"},
    {"", "(blank)"},
    {"---", "(blank)"},
    {"\"a, b\"", "a, b"},
    {"\u0394\u03ad\u03bb\u03c4\u03b1", "\u0394\u03ad\u03bb\u03c4\u03b1"},
};
const std::vector<Cell> kChannels = {
    {"web", "web"}, {"store", "store"}, {" ", "(blank)"}, {"Caf\u00e9", "Caf\u00e9"}};

// Numbers drawn from these shapes; `value` is what the cell means.
Number random_number(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> shape(0, 15);
  std::uniform_int_distribution<int64_t> cents(-500000, 5000000);
  int64_t c = cents(rng);
  double exact = static_cast<double>(c) / 100.0;  // the nearest double to the decimal text below
  std::string plain = (c < 0 ? "-" : "") + std::to_string(std::llabs(c) / 100) + "." +
                      (std::llabs(c) % 100 < 10 ? "0" : "") + std::to_string(std::llabs(c) % 100);
  switch (shape(rng)) {
    case 0:
      return {"", std::nullopt};
    case 1:
      return {"n/a", std::nullopt};
    case 2:
      return {"NaN", std::nan("")};
    case 3: {
      int64_t whole = std::llabs(c);
      std::string grouped = std::to_string(whole);
      for (int at = static_cast<int>(grouped.size()) - 3; at > 0; at -= 3)
        grouped.insert(static_cast<std::size_t>(at), ",");
      return {"\"$" + grouped + "\"", static_cast<double>(whole)};
    }
    case 4:
      return {" " + plain + " ", exact};
    case 5:
      return {"-0", -0.0};
    case 6:
      return {"1e3", 1000.0};
    case 7:
      return {"0.1", 0.1};
    case 8:
      return {"12%", std::nullopt};
    default:
      return {plain, exact};
  }
}

struct Reference {
  uint64_t count = 0;
  std::map<std::string, std::vector<double>> values;  // metric -> values in record order
};

double reference_aggregate(const std::vector<double>& v, MetricAggregation agg) {
  if (v.empty()) return 0;
  double sum = -0.0;
  for (double x : v) sum += x;
  if (agg == MetricAggregation::Sum) return sum;
  if (agg == MetricAggregation::Mean) return sum / static_cast<double>(v.size());
  std::vector<double> s = testing::nan_last_sorted(v);
  std::size_t n = s.size();
  if (n == 1) return s[0];
  return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) * 0.5;
}

double reference_percentile(const std::vector<double>& v, double q) {
  std::vector<double> s = testing::nan_last_sorted(v);
  if (s.size() == 1) return s[0];
  double p = static_cast<double>(s.size() - 1) * q;
  std::size_t lo = static_cast<std::size_t>(std::floor(p));
  std::size_t hi = static_cast<std::size_t>(std::ceil(p));
  if (lo == hi) return s[lo];
  double w = p - static_cast<double>(lo);
  return w * s[hi] + (1 - w) * s[lo];
}

bool same(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

TEST(CrossCheck, SegmentsMatchASimpleReferenceExactly) {
  testing::ScratchDir dir;
  std::mt19937_64 rng(20240101);
  // Mostly small segments plus a few large ones, so that both sort paths (merge and radix) run.
  std::string csv = "region,channel,amount,qty\n";
  std::map<std::string, Reference> reference;
  const std::size_t records = 60000;
  for (std::size_t i = 0; i < records; ++i) {
    const Cell& region = kRegions[i % 7 == 0 ? rng() % kRegions.size() : rng() % 3];
    const Cell& channel = kChannels[rng() % kChannels.size()];
    Number amount = random_number(rng);
    Number qty = random_number(rng);
    csv += region.text + "," + channel.text + "," + amount.text + "," + qty.text + "\n";
    Reference& ref = reference[region.part + " | " + channel.part];
    ++ref.count;
    if (amount.value) ref.values["amount"].push_back(*amount.value);
    if (qty.value) ref.values["qty"].push_back(*qty.value);
  }
  const std::string path = dir.write("cross.csv", csv);

  for (MetricAggregation agg : {MetricAggregation::Sum, MetricAggregation::Mean, MetricAggregation::Median}) {
    AnalysisSettings s;
    s.input = path;
    s.group_by = {"region", "channel"};
    s.metrics = {"amount", "qty"};
    s.agg = agg;
    s.percentiles = {Percentile::P90, Percentile::P50};
    AnalysisResult r = compute_analysis(s);

    EXPECT_EQ(r.records, records);
    ASSERT_EQ(r.rows.size(), reference.size());
    uint64_t blank = 0;
    for (const auto& [label, ref] : reference) {
      if (label == "(blank) | (blank)") blank += ref.count;
    }
    EXPECT_EQ(r.blank_records, blank);
    for (const SegmentRow& row : r.rows) {
      SCOPED_TRACE(std::string(row.label) + " " + std::string(options::name(agg)));
      auto it = reference.find(std::string(row.label));
      ASSERT_NE(it, reference.end());
      EXPECT_EQ(row.count, it->second.count);
      for (const std::string metric : {"amount", "qty"}) {
        auto values = it->second.values.find(metric);
        std::optional<double> got = row.value(r.layout.key_index(metric));
        std::optional<double> p50 = row.value(r.layout.key_index(metric + "_p50"));
        std::optional<double> p90 = row.value(r.layout.key_index(metric + "_p90"));
        if (values == it->second.values.end()) {
          EXPECT_FALSE(got || p50 || p90);
          continue;
        }
        ASSERT_TRUE(got && p50 && p90);
        EXPECT_TRUE(same(*got, reference_aggregate(values->second, agg))) << *got;
        EXPECT_TRUE(same(*p50, reference_percentile(values->second, 0.5))) << *p50;
        EXPECT_TRUE(same(*p90, reference_percentile(values->second, 0.9))) << *p90;
      }
    }
  }
}

// ---- many segments ----

// An account cell of the high-cardinality dataset: many distinct values whose labels share long
// beginnings (longer than what a lookup or a sort reads first), labels of exactly 20 and 21 bytes,
// untrimmed and non-ASCII spellings, and blanks.
Cell account_cell(uint32_t n) {
  const std::string digits = std::to_string(n);
  const std::string shared = "account-0000000000000000000000-" + digits;
  switch (n % 8) {
    case 0:
    case 1:
      return {shared, shared};
    case 2:
      return {"\"  " + shared + " \"", shared};
    case 3:
      return {"\u00a0Z\u00fcrich-" + digits, "Z\u00fcrich-" + digits};
    case 4:
      return {"\u6771\u4eac" + digits, "\u6771\u4eac" + digits};
    case 5: {
      const std::string twenty = std::string(20 - digits.size(), 'k') + digits;
      return {twenty, twenty};
    }
    case 6: {
      const std::string twenty_one = std::string(21 - digits.size(), 'k') + digits;
      return {twenty_one, twenty_one};
    }
    default:
      return {"a" + digits, "a" + digits};
  }
}

const std::vector<Cell> kBlankAccounts = {{"", "(blank)"}, {" ", "(blank)"}, {"---", "(blank)"}};
const std::vector<Cell> kRegionsFew = {
    {"North", "North"}, {"", "(blank)"}, {"S\u00e3o Paulo", "S\u00e3o Paulo"}};

struct Record {
  std::string account;  // label parts
  std::string region;
  std::optional<base::Date> day;
  std::optional<double> amount;
  std::optional<double> qty;
};

// The records of a period key, or of a whole window, in each window: their count and the primary
// values that read, in record order.
struct PeriodReference {
  uint64_t current_records = 0;
  std::vector<double> current_values;
  uint64_t previous_records = 0;
  std::vector<double> previous_values;
};

// The period figure of some records: a sum run's total (records without a value add 0, from
// zero), or the run's aggregate of their values.
// A window's figure: the sum of its values (0 of none), or their mean or median, which of no value
// is no number.
double reference_period_figure(const std::vector<double>& values, MetricAggregation agg) {
  if (agg != MetricAggregation::Sum) {
    return values.empty() ? std::numeric_limits<double>::quiet_NaN() : reference_aggregate(values, agg);
  }
  double sum = 0;
  for (double v : values) sum += v;
  return sum;
}

// The rows the analysis must give, ranked: label order, then a stable sort by the rank key.
std::vector<std::pair<std::string, const Reference*>> reference_ranking(
    const std::map<std::string, Reference>& segments, const std::optional<std::string>& rank_metric,
    MetricAggregation agg) {
  std::vector<std::pair<std::string, const Reference*>> rows;
  for (const auto& [label, ref] : segments) rows.emplace_back(label, &ref);
  auto key = [&](const Reference& ref) {
    if (!rank_metric) return static_cast<double>(ref.count);
    auto it = ref.values.find(*rank_metric);
    return it == ref.values.end() ? 0.0 : reference_aggregate(it->second, agg);
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    double ka = key(*a.second), kb = key(*b.second);
    if (std::isnan(ka)) return false;
    if (std::isnan(kb)) return true;
    return ka > kb;
  });
  return rows;
}

// A dataset of many segments: the file's text, what every record means, and how its accounts
// came.
struct ManySegments {
  std::string csv = "account,region,day,amount,qty\n";
  std::vector<Record> data;
  std::map<std::string, int> seen;        // records by account
  std::size_t distinct_before_heavy = 0;  // accounts seen before the heavy one
};

const std::string kHeavyAccount = "account-0000000000000000000000-heavy";

ManySegments many_segments(std::size_t records) {
  std::mt19937_64 rng(20261215);
  ManySegments out;
  for (std::size_t i = 0; i < records; ++i) {
    Cell account{"", ""};
    // One large segment that first appears after thousands of others, so that its values are
    // many and kept with the later segments'.
    if (out.seen.size() > 3000 && rng() % 8 == 0) {
      account = {kHeavyAccount, kHeavyAccount};
    } else if (rng() % 20 == 0) {
      account = kBlankAccounts[rng() % kBlankAccounts.size()];
    } else {
      account = account_cell(static_cast<uint32_t>(rng() % 15000));
    }
    if (account.part == kHeavyAccount && out.distinct_before_heavy == 0)
      out.distinct_before_heavy = out.seen.size();
    ++out.seen[account.part];
    const Cell& region = kRegionsFew[rng() % kRegionsFew.size()];
    const int day_number = static_cast<int>(rng() % 400);  // 2024-01-01 plus 0 to 399 days
    std::string day_text = "n/a";
    std::optional<base::Date> day;
    if (day_number < 390) {
      day = base::Date::from_days_since_epoch(19723 + day_number);
      day_text = day->to_string();
    }
    Number amount = random_number(rng);
    // Plain two-decimal quantities, so that this metric's values keep their compact form.
    const int64_t cents = static_cast<int64_t>(rng() % 100000);
    const std::string qty_text =
        std::to_string(cents / 100) + "." + (cents % 100 < 10 ? "0" : "") + std::to_string(cents % 100);
    out.csv += account.text + "," + region.text + "," + day_text + "," + amount.text + "," + qty_text + "\n";
    out.data.push_back(
        Record{account.part, region.part, day, amount.value, static_cast<double>(cents) / 100.0});
  }
  return out;
}

struct ManyCase {
  std::string name;
  std::vector<std::string> group_by;
  MetricAggregation agg;
  std::optional<std::string> rank_by;
  bool exclude_blank = false;
  bool period = false;
  // With one thread every segment is in one lane, past the few whose values are kept in lists.
  std::vector<Percentile> percentiles = {Percentile::P90, Percentile::P50};
  std::size_t threads = 0;
};

// What the analysis of one case must give, from the records' meanings.
struct ReferenceAnalysis {
  std::map<std::string, Reference> segments;
  std::map<std::string, PeriodReference> period;
  PeriodReference windows;
  uint64_t counted = 0;
};

ReferenceAnalysis reference_analysis(const std::vector<Record>& data, const ManyCase& c,
                                     const inputs::PeriodWindows& windows) {
  const bool by_region = c.group_by.size() == 2 && c.group_by[1] == "region";
  const bool by_day = c.group_by.size() == 2 && c.group_by[1] == "day";
  ReferenceAnalysis out;
  for (const Record& rec : data) {
    std::string label = rec.account;
    if (by_region) label += " | " + rec.region;
    if (by_day) label += " | " + (rec.day ? rec.day->to_string() : std::string("n/a"));
    if (c.exclude_blank && label == "(blank)") continue;
    ++out.counted;
    Reference& ref = out.segments[label];
    ++ref.count;
    if (rec.amount) ref.values["amount"].push_back(*rec.amount);
    if (rec.qty) ref.values["qty"].push_back(*rec.qty);
    if (!c.period || !rec.day) continue;
    // The period key leaves out the date column; a key exists once a record is in a window.
    if (windows.current_start <= *rec.day && *rec.day <= windows.current_end) {
      for (PeriodReference* p : {&out.period[rec.account], &out.windows}) {
        ++p->current_records;
        if (rec.amount) p->current_values.push_back(*rec.amount);
      }
    } else if (windows.previous_start <= *rec.day && *rec.day <= windows.previous_end) {
      for (PeriodReference* p : {&out.period[rec.account], &out.windows}) {
        ++p->previous_records;
        if (rec.amount) p->previous_values.push_back(*rec.amount);
      }
    }
  }
  return out;
}

// The ranked rows against the reference: labels, counts, aggregates and percentiles.
void expect_rows_match(const AnalysisResult& r, const ReferenceAnalysis& want, const ManyCase& c) {
  const auto ranked = reference_ranking(want.segments, c.rank_by, c.agg);
  ASSERT_EQ(r.rows.size(), ranked.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    const SegmentRow& row = r.rows[i];
    const auto& [label, ref] = ranked[i];
    ASSERT_EQ(row.label, label) << "rank " << i;
    ASSERT_EQ(row.count, ref->count) << label;
    for (const std::string metric : {"amount", "qty"}) {
      auto values = ref->values.find(metric);
      std::optional<double> got = row.value(r.layout.key_index(metric));
      std::optional<double> p50 = row.value(r.layout.key_index(metric + "_p50"));
      std::optional<double> p90 = row.value(r.layout.key_index(metric + "_p90"));
      if (values == ref->values.end()) {
        ASSERT_FALSE(got || p50 || p90) << label;
        continue;
      }
      const auto asked = [&](Percentile p) {
        return std::find(c.percentiles.begin(), c.percentiles.end(), p) != c.percentiles.end();
      };
      ASSERT_TRUE(got) << label;
      ASSERT_EQ(p50.has_value(), asked(Percentile::P50)) << label;
      ASSERT_EQ(p90.has_value(), asked(Percentile::P90)) << label;
      ASSERT_TRUE(same(*got, reference_aggregate(values->second, c.agg))) << label << " " << metric;
      if (p50) {
        ASSERT_TRUE(same(*p50, reference_percentile(values->second, 0.5))) << label << " " << metric;
      }
      if (p90) {
        ASSERT_TRUE(same(*p90, reference_percentile(values->second, 0.9))) << label << " " << metric;
      }
    }
  }
}

// The period totals, of each key and of each window, against the reference: with mean or median
// aggregation each figure is that aggregate over the records concerned, as a segment's is.
void expect_period_totals(const PeriodGroupTotals& got, const PeriodReference& want, MetricAggregation agg,
                          const std::string& key) {
  EXPECT_EQ(got.current_records, want.current_records) << key;
  EXPECT_EQ(got.previous_records, want.previous_records) << key;
  const double current = reference_period_figure(want.current_values, agg);
  const double previous = reference_period_figure(want.previous_values, agg);
  EXPECT_TRUE(same(got.current_primary_metric_value, current))
      << key << " " << got.current_primary_metric_value << " " << current;
  EXPECT_TRUE(same(got.previous_primary_metric_value, previous))
      << key << " " << got.previous_primary_metric_value << " " << previous;
}

// The period entries in byte order of their keys, and the window totals.
void expect_period_matches(const AnalysisResult& r, const ReferenceAnalysis& want, MetricAggregation agg) {
  ASSERT_TRUE(r.period.has_value());
  ASSERT_EQ(r.period->entries.size(), want.period.size());
  std::size_t i = 0;
  for (const auto& [key, expected] : want.period) {
    const PeriodEntry& got = r.period->entries[i++];
    ASSERT_EQ(got.key, key);
    expect_period_totals(got.totals, expected, agg, key);
  }
  expect_period_totals(r.period->totals, want.windows, agg, "(windows)");
}

// With mean or median aggregation, the top-5 figure is that aggregate over every record of the
// first five ranked segments: a mean divides their sums, added in rank order, by their number of
// values; a median takes all their values. Without any value there is no such figure.
void expect_top5_aggregate(const AnalysisResult& r, const ReferenceAnalysis& want, const ManyCase& c) {
  if (c.agg == MetricAggregation::Sum) return;
  const auto ranked = reference_ranking(want.segments, c.rank_by, c.agg);
  double sum = -0.0;
  std::vector<double> values;
  for (std::size_t i = 0; i < ranked.size() && i < 5; ++i) {
    auto it = ranked[i].second->values.find("amount");
    if (it == ranked[i].second->values.end()) {
      sum += 0.0;
      continue;
    }
    sum += reference_aggregate(it->second, MetricAggregation::Sum);
    values.insert(values.end(), it->second.begin(), it->second.end());
  }
  if (values.empty()) {
    EXPECT_FALSE(r.top5_primary_aggregate.has_value()) << *r.top5_primary_aggregate;
    return;
  }
  const double expected = c.agg == MetricAggregation::Median ? reference_aggregate(values, c.agg)
                                                             : sum / static_cast<double>(values.size());
  ASSERT_TRUE(r.top5_primary_aggregate.has_value());
  EXPECT_TRUE(same(*r.top5_primary_aggregate, expected)) << *r.top5_primary_aggregate << " " << expected;
}

TEST(CrossCheck, ManySegmentsMatchTheReferenceAndRankTheSame) {
  testing::ScratchDir dir;
  ManySegments generated = many_segments(60000);
  // Enough segments for every storage path of the analysis, and one segment of thousands of values.
  ASSERT_GT(generated.seen.size(), 10000u);
  ASSERT_GT(generated.distinct_before_heavy, 3000u);
  ASSERT_GT(generated.seen[kHeavyAccount], 5000);
  const std::string path = dir.write("many.csv", generated.csv);

  const std::vector<ManyCase> cases = {
      {"sum by account", {"account"}, MetricAggregation::Sum, std::nullopt},
      {"mean by account ranked by amount", {"account"}, MetricAggregation::Mean, "amount"},
      {"median by account and region", {"account", "region"}, MetricAggregation::Median, std::nullopt},
      {"median by account, blanks excluded, period",
       {"account"},
       MetricAggregation::Median,
       "qty",
       true,
       true},
      {"sum by account and day, period",
       {"account", "day"},
       MetricAggregation::Sum,
       std::nullopt,
       false,
       true},
      {"median by account, p90 only, one thread",
       {"account"},
       MetricAggregation::Median,
       std::nullopt,
       false,
       false,
       {Percentile::P90},
       1},
      {"median by account, no percentiles, three threads",
       {"account"},
       MetricAggregation::Median,
       "amount",
       false,
       false,
       {},
       3},
      {"sum by account, p50 only, one thread",
       {"account"},
       MetricAggregation::Sum,
       std::nullopt,
       false,
       false,
       {Percentile::P50},
       1},
      {"mean by account, period, one thread",
       {"account"},
       MetricAggregation::Mean,
       "amount",
       false,
       true,
       {},
       1},
      {"mean by account and day, period",
       {"account", "day"},
       MetricAggregation::Mean,
       std::nullopt,
       false,
       true},
      {"median by account and day, period, three threads",
       {"account", "day"},
       MetricAggregation::Median,
       "amount",
       false,
       true,
       {},
       3},
  };
  const auto window_date = [](const char* text) { return *base::parse_ymd(text); };
  const inputs::PeriodWindows windows{window_date("2024-07-01"), window_date("2024-12-31"),
                                      window_date("2024-01-01"), window_date("2024-06-30")};

  for (const ManyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ReferenceAnalysis want = reference_analysis(generated.data, c, windows);
    AnalysisSettings s;
    s.input = path;
    s.group_by = c.group_by;
    s.metrics = {"amount", "qty"};
    s.agg = c.agg;
    s.percentiles = c.percentiles;
    s.threads = c.threads;
    s.rank_by = c.rank_by;
    s.exclude_blank_groups = c.exclude_blank;
    if (c.period) {
      s.period = inputs::PeriodSelection{
          .date_column = "day", .windows = windows, .period = std::nullopt, .time_grain = std::nullopt};
    }
    const AnalysisResult r = compute_analysis(s);

    EXPECT_EQ(r.records, want.counted);
    const std::string blank_label =
        c.group_by.size() == 2 && c.group_by[1] == "region" ? "(blank) | (blank)" : "(blank)";
    EXPECT_EQ(r.blank_records,
              want.segments.contains(blank_label) ? want.segments.at(blank_label).count : 0u);
    double total_primary = -0.0;
    for (const auto& [label, ref] : want.segments) {
      auto it = ref.values.find("amount");
      if (it != ref.values.end()) total_primary += reference_aggregate(it->second, c.agg);
    }
    EXPECT_TRUE(same(r.total_primary, total_primary)) << r.total_primary << " " << total_primary;

    expect_rows_match(r, want, c);
    expect_top5_aggregate(r, want, c);
    if (c.period) expect_period_matches(r, want, c.agg);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The rows are built on every core: the segments' places in label order are ranked by counting
// or sorted and merged, and the report's rows are formatted in runs side by side. Whatever the threads and
// the chunks of the pass, the report is the same text, and the rows are those that the serial way gives:
// every segment walked in label order (the blank records and the primary total added up in that order), then
// a stable sort of the rows by rank key.
TEST(CrossCheck, RowsBuiltOnEveryCoreAreThoseOfTheSerialWalkAndSort) {
  testing::ScratchDir dir;
  const ManySegments generated = many_segments(40000);
  const std::string path = dir.write("many.csv", generated.csv);
  struct Case {
    std::string name;
    std::vector<std::string> group_by;
    MetricAggregation agg;
    std::optional<std::string> rank_by;  // "amount" holds NaN in some segments, none in others
    uint64_t min_records = 1;
  };
  const std::vector<Case> cases = {
      {"sum by account, by count", {"account"}, MetricAggregation::Sum, std::nullopt},
      {"median by account and region, by amount", {"account", "region"}, MetricAggregation::Median, "amount"},
      {"mean by account, by amount, at least 3 records", {"account"}, MetricAggregation::Mean, "amount", 3},
      {"median by account, by qty, at least 2 records", {"account"}, MetricAggregation::Median, "qty", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> first_text;
    // The lanes' orders are merged in ranges side by side only from many segments; a lowered
    // threshold runs that merge here too, where a wrong merge moves rows and the ties of the
    // rank keys (many segments have the same count) are broken by the merged label order. Few
    // distinct rank keys (the counts) are ranked by counting and many (the amounts) by sorting,
    // unless the threshold between the two sends them the other way.
    struct Pass {
      std::size_t threads;
      std::size_t chunk_bytes;
      std::size_t parallel_merge_from = base::kParallelMergeFrom;
      std::size_t rank_buckets_up_to = AnalysisSettings{}.rank_buckets_up_to;
    };
    for (const auto& [threads, chunk_bytes, parallel_merge_from, rank_buckets_up_to] :
         std::vector<Pass>{{1, 0},
                           {1, 4096},
                           {3, 0},
                           {3, 4096},
                           {8, 65536},
                           {3, 4096, 1},
                           {8, 65536, 1000},
                           {3, 4096, 1, 0},
                           {8, 65536, 1000, std::size_t{1} << 20}}) {
      SCOPED_TRACE(::testing::Message()
                   << threads << " threads, chunks of " << chunk_bytes << ", parallel merge from "
                   << parallel_merge_from << ", ranked by counting up to " << rank_buckets_up_to << " keys");
      AnalysisSettings s;
      s.input = path;
      s.group_by = c.group_by;
      s.metrics = {"amount", "qty"};
      s.agg = c.agg;
      s.percentiles = {Percentile::P90, Percentile::P50};
      s.rank_by = c.rank_by;
      s.min_records = c.min_records;
      s.threads = threads;
      s.chunk_bytes = chunk_bytes;
      s.parallel_merge_from = parallel_merge_from;
      s.rank_buckets_up_to = rank_buckets_up_to;
      const AnalysisReport report(compute_analysis(s));
      const AnalysisResult& r = *report.result();
      base::TextSink text;
      report.write_text(text);
      if (!first_text) {
        first_text = text.take();
      } else {
        EXPECT_TRUE(text.take() == *first_text) << "the report differs";
      }

      // The serial way, from the same rows put back in label order.
      std::vector<uint32_t> by_label(r.rows.size());
      for (uint32_t i = 0; i < by_label.size(); ++i) by_label[i] = i;
      std::sort(by_label.begin(), by_label.end(),
                [&](uint32_t a, uint32_t b) { return r.rows.label(a) < r.rows.label(b); });
      AnalysisResult serial;
      serial.layout = r.layout;
      serial.rank_metric = r.rank_metric;
      serial.rows = SegmentRows(r.layout.keys().size());
      uint64_t blank = 0;
      double total = -0.0;
      for (uint32_t i : by_label) {
        const SegmentRow row = r.rows[i];
        std::vector<std::optional<double>> values;
        for (std::size_t k = 0; k < r.rows.keys(); ++k) values.push_back(row.value(k));
        serial.rows.push_back(row.label, row.count, values);
        if (is_blank_segment(row.label)) blank += row.count;
        total += row.value(r.primary_key()).value_or(0.0);
        EXPECT_EQ(row.blank, is_blank_segment(row.label)) << row.label;
      }
      rank_rows(serial);
      ASSERT_EQ(serial.rows.size(), r.rows.size());
      for (std::size_t i = 0; i < r.rows.size(); ++i) {
        ASSERT_EQ(r.rows.label(i), serial.rows.label(i)) << "rank " << i;
        ASSERT_EQ(r.rows.count(i), serial.rows.count(i)) << "rank " << i;
        for (std::size_t k = 0; k < r.rows.keys(); ++k) {
          const std::optional<double> got = r.rows[i].value(k);
          const std::optional<double> want = serial.rows[i].value(k);
          ASSERT_EQ(got.has_value(), want.has_value()) << "rank " << i;
          if (got) {
            ASSERT_TRUE(same(*got, *want)) << "rank " << i;
          }
        }
      }
      // Every segment has a row when none is below --min-records: the totals over the rows are
      // those over the segments.
      if (c.min_records == 1) {
        EXPECT_EQ(r.blank_records, blank);
        EXPECT_TRUE(same(r.total_primary, total)) << r.total_primary << " " << total;
      }
    }
  }
}

// The period comparison's top-5 concentration is the figure analyze-compare shows when each
// window's records are analysed on their own: the records of each window's five largest keys
// over the window's records. The data has a few large steady origins and many small ones that
// come and go, so the largest share movements are not the largest origins.
TEST(CrossCheck, PeriodTopFiveEqualsAnalyzeCompareOverTheWindows) {
  testing::ScratchDir dir;
  struct Case {
    std::string name;
    uint32_t small_origins;
    bool exclude_blank;
  };
  const std::vector<Case> cases = {
      {"many origins", 400, false},
      {"many origins, blanks excluded", 400, true},
      {"fewer than five origins", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(20010201);
    std::string both = "origin,day,delay\n";
    std::string january = both;
    std::string february = both;
    for (int i = 0; i < 20000; ++i) {
      const bool in_february = rng() % 2 == 0;
      std::string origin;
      if (c.small_origins == 0 || rng() % 3 == 0) {
        const std::vector<std::string> large = {"ATL", "ORD", "DFW", ""};
        origin = large[rng() % large.size()];
      } else {
        // Small origins live mostly in one month each.
        uint32_t n = static_cast<uint32_t>(rng() % c.small_origins);
        if ((n % 2 == 0) != in_february && rng() % 4 != 0) n = (n + 1) % c.small_origins;
        origin = "S" + std::to_string(n);
      }
      const std::string day =
          std::string(in_february ? "2001-02-" : "2001-01-") + (rng() % 2 == 0 ? "07" : "21");
      const std::string line = origin + "," + day + "," + std::to_string(rng() % 300) + "\n";
      both += line;
      (in_february ? february : january) += line;
    }

    AnalysisSettings s;
    s.group_by = {"origin"};
    s.metrics = {"delay"};
    s.exclude_blank_groups = c.exclude_blank;
    s.input = dir.write("both.csv", both);
    const auto date = [](const char* text) { return *base::parse_ymd(text); };
    s.period = inputs::PeriodSelection{
        .date_column = "day",
        .windows = {date("2001-02-01"), date("2001-02-28"), date("2001-01-01"), date("2001-01-31")},
        .period = std::nullopt,
        .time_grain = std::nullopt};
    const AnalysisResult period = compute_analysis(s);
    ASSERT_TRUE(period.period.has_value());

    s.period = std::nullopt;
    s.input = dir.write("january.csv", january);
    const ReportContents base_report = report_contents_of(testing::report_text(analyze_segments(s).report));
    s.input = dir.write("february.csv", february);
    const ReportContents new_report = report_contents_of(testing::report_text(analyze_segments(s).report));
    const AnalysisComparison compared = compare_reports(base_report, new_report, "january", "february", 10);

    EXPECT_TRUE(same(period.period->previous_top5_pct, compared.base.top5_share_pct()))
        << period.period->previous_top5_pct << " " << compared.base.top5_share_pct();
    EXPECT_TRUE(same(period.period->current_top5_pct, compared.new_side.top5_share_pct()))
        << period.period->current_top5_pct << " " << compared.new_side.top5_share_pct();
    if (c.small_origins == 0) continue;
    // The fixture shows the difference: the five largest share movements hold fewer records.
    uint64_t movers = 0;
    for (std::size_t i = 0; i < 5; ++i) movers += period.period->share_deltas[i].previous_records;
    EXPECT_LT(
        static_cast<double>(movers) / static_cast<double>(period.period->totals.previous_records) * 100.0,
        period.period->previous_top5_pct);
  }
}

}  // namespace
}  // namespace tallowmere::analysis
