// The analysis core against a deliberately simple reference: the test generates a dataset whose
// every cell it knows the meaning of (the label part it must give, the number it must read), keeps
// every value of every segment, sorts with std::stable_sort and computes sums, means, medians and
// percentiles by the textbook formulas. The two must agree bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <optional>
#include <random>

#include "factor_cli/analysis/analyze_segments.h"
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

std::vector<double> stable_sorted(std::vector<double> v) {
  std::stable_sort(v.begin(), v.end(), [](double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  return v;
}

double reference_aggregate(const std::vector<double>& v, MetricAggregation agg) {
  double sum = -0.0;
  for (double x : v) sum += x;
  if (agg == MetricAggregation::Sum) return sum;
  if (agg == MetricAggregation::Mean) return sum / static_cast<double>(v.size());
  std::vector<double> s = stable_sorted(v);
  std::size_t n = s.size();
  if (n == 1) return s[0];
  return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) * 0.5;
}

double reference_percentile(const std::vector<double>& v, double q) {
  std::vector<double> s = stable_sorted(v);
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
      SCOPED_TRACE(row.label + " " + std::string(options::name(agg)));
      auto it = reference.find(row.label);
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

}  // namespace
}  // namespace tallowmere::analysis
