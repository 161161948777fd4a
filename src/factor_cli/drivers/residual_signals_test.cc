// Starts threads: the columns are searched on the default thread count.
#include "factor_cli/drivers/residual_signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "factor_cli/drivers/analyze_investigate_test_table.h"

namespace tallowmere::drivers {
namespace {

using testing::Record;
using testing::TestTable;

// The residual of each row, as listed.
class ListedResiduals : public ResidualModel {
 public:
  explicit ListedResiduals(std::vector<std::optional<double>> residuals) : residuals_(std::move(residuals)) {}
  size_t scratch_blocks() const override { return 0; }
  void fill(size_t begin, size_t end, NumberBlock& out, NumberBlock*) const override {
    for (size_t i = begin; i < end; ++i) {
      out.values[i - begin] = residuals_.at(i).value_or(0.0);
      out.present[i - begin] = residuals_.at(i) ? 1 : 0;
    }
  }

 private:
  std::vector<std::optional<double>> residuals_;
};

// Records (of one or more columns) plus the residual of each row.
struct Column {
  Header header;
  std::vector<Record> records;
  std::vector<double> residuals;
  std::unique_ptr<TestTable> cells;

  std::vector<ResidualSignal> signals(const std::set<size_t>& excluded = {}) {
    cells = std::make_unique<TestTable>(header, records);
    return find_residual_signals(
        cells->rows(),
        ListedResiduals(std::vector<std::optional<double>>(residuals.begin(), residuals.end())), excluded);
  }
};

Column numeric_column(const std::string& name, const std::vector<double>& x, const std::vector<double>& r) {
  Column c{{name}, {}, r, nullptr};
  for (double v : x) c.records.push_back({std::to_string(static_cast<long long>(v))});
  return c;
}

TEST(ResidualTrigger, ThresholdsAreInclusive) {
  EXPECT_FALSE(residual_search_triggered(9999.99, 0.49));
  EXPECT_FALSE(residual_search_triggered(-9999.99, -0.49));
  EXPECT_TRUE(residual_search_triggered(10000.0, 0.05));
  EXPECT_TRUE(residual_search_triggered(-10000.0, -0.05));
  // Below 0.05% of the base a residual is rounding noise of a large total, whatever its amount (a
  // regression's residual of 0.0000009% of a very large total).
  EXPECT_FALSE(residual_search_triggered(10000.0, 0.0499));
  EXPECT_FALSE(residual_search_triggered(-90000.0, -0.0000009));
  EXPECT_FALSE(residual_search_triggered(1e6, 0.0));
  EXPECT_TRUE(residual_search_triggered(0.0, 0.5));
  EXPECT_TRUE(residual_search_triggered(0.0, -0.5));
  EXPECT_TRUE(residual_search_triggered(std::numeric_limits<double>::quiet_NaN(), 0.0));
  EXPECT_TRUE(residual_search_triggered(0.0, std::numeric_limits<double>::quiet_NaN()));
  // Without a percentage (a change from a base of 0) the amount alone decides.
  EXPECT_FALSE(residual_search_triggered(9999.99, std::nullopt));
  EXPECT_TRUE(residual_search_triggered(-10000.0, std::nullopt));
}

// Pearson r of these vectors is exactly 0.3 in double arithmetic; of the second pair 0.2956.
const std::vector<double> kX03 = {-1, -1, 1, -2, 0, 0, -2, 1, -1, -2, 1, 2, 1, -1, 0, 2, 0, 2, 2, -2};
const std::vector<double> kR03 = {-2, 0, 0, 1, -2, 1, -1, -2, -2, -1, 2, 2, 0, 2, -1, 1, 1, -1, 2, 0};
const std::vector<double> kXLow = {-1, -1, 1, 0, 0, 1, 0, -1, 0, 0, -1, 0, 2, -1, 0, -2, -1, 0, 0, 0};
const std::vector<double> kRLow = {-2, 0, -1, 2, 1, 2, 1, 2, 0, 0, -1, 0, 1, 2, -1, -2, 1, 0, 1, 2};

TEST(ResidualSignals, NumericCorrelationThreshold) {
  auto at = numeric_column("discount", kX03, kR03).signals();
  ASSERT_EQ(at.size(), 1u);
  EXPECT_EQ(at[0], (ResidualSignal{"discount", "numeric", 0.3,
                                   "higher values correlate with residual (corr=+0.30)"}));

  std::vector<double> negated;
  for (double v : kX03) negated.push_back(-v);
  auto neg = numeric_column("discount", negated, kR03).signals();
  ASSERT_EQ(neg.size(), 1u);
  EXPECT_EQ(neg[0].detail, "lower values correlate with residual (corr=-0.30)");

  EXPECT_TRUE(numeric_column("discount", kXLow, kRLow).signals().empty());
  // Constant values: no variance, r = 0.
  EXPECT_TRUE(numeric_column("flat", std::vector<double>(20, 7), kR03).signals().empty());
}

TEST(ResidualSignals, DateAndTimeNamesAndExcludedColumnsNeverSignal) {
  for (const char* name : {"lifetime_value", "Order_Date", "timestamp", "UPDATED_TIME"}) {
    EXPECT_TRUE(numeric_column(name, kX03, kR03).signals().empty()) << name;
  }
  EXPECT_TRUE(numeric_column("discount", kX03, kR03).signals({0}).empty());
}

// 20 non-empty sampled fields with 16 numbers make a numeric column (16/20 = 0.8): the text
// values then join no group. With 15 numbers it is grouped as text, and the text value whose
// rows carry a big residual is found.
TEST(ResidualSignals, NumericShareDecidesTheColumnKind) {
  for (int readable : {16, 15}) {
    Column c{{"code"}, {}, {}, nullptr};
    for (int i = 0; i < 20; ++i) {
      c.records.push_back({i < readable ? std::to_string(i % 2) : "X"});
      c.residuals.push_back(i < readable ? 0.0 : 5000.0);
    }
    c.records.push_back({""});  // empty fields count for neither
    c.residuals.push_back(0.0);
    auto got = c.signals();
    if (readable == 16) {
      // Numeric, and its numbers do not move with the residual: no signal, and "X" is no group.
      EXPECT_TRUE(got.empty()) << got[0].name;
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].name, "code = X");
      EXPECT_EQ(got[0].signal_type, "categorical");
      EXPECT_EQ(got[0].detail, "mean residual +5,000.00 (5 rows)");
      EXPECT_EQ(got[0].score, std::sqrt(5.0) * 5000.0);
    }
  }
}

TEST(ResidualSignals, CategoricalThresholds) {
  // region: " West" and "West" are one group (trimmed), "west" another. The West rows carry
  // a mean residual of exactly -1000, which is enough; "Big" has a huge residual on 2 rows only.
  Column c{{"region"}, {}, {}, nullptr};
  auto row = [&](const char* v, double r) {
    c.records.push_back({v});
    c.residuals.push_back(r);
  };
  row(" West", -1000);
  row("West", -1500);
  row("West ", -500);
  row("west", -900000);
  row("west", 0);
  row("Big", 1e9);
  row("Big", 1e9);
  auto got = c.signals();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "region = West");
  EXPECT_EQ(got[0].detail, "mean residual -1,000.00 (3 rows)");

  // Just under 1000 in magnitude gives nothing.
  c.residuals[0] = -999.0;
  EXPECT_TRUE(c.signals().empty());
}

TEST(ResidualSignals, CategoricalDetailFormat) {
  Column c{{"channel"}, std::vector<Record>(12, Record{"web"}), std::vector<double>(12, -2500.0), nullptr};
  auto got = c.signals();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].detail, "mean residual -2,500.00 (12 rows)");
  EXPECT_EQ(got[0].score, std::sqrt(12.0) * 2500.0);
}

TEST(ResidualSignals, BestCategoryNeedsThreeRows) {
  EXPECT_FALSE(best_residual_category({{"a", 1e9, 2}, {"b", 5.0, 1}}).has_value());
  auto best = best_residual_category({{"a", 1e9, 2}, {"b", 300.0, 3}, {"c", -400.0, 4}});
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->value, "c");
  EXPECT_EQ(best->mean, -100.0);
  EXPECT_EQ(best->count, 4u);
  EXPECT_EQ(best->score, 2.0 * 100.0);
}

TEST(ResidualSignals, RankingKeepsTheThreeStrongest) {
  std::vector<ResidualSignal> s = {
      {"zeta", "numeric", 0.9, ""},         {"alpha", "numeric", 0.9, ""}, {"mid", "numeric", 0.5, ""},
      {"seg = x", "categorical", 4000, ""}, {"low", "numeric", 0.31, ""},
  };
  sort_residual_signals(s);
  std::vector<std::string> names;
  for (const auto& x : s) names.push_back(x.name);
  EXPECT_EQ(names, (std::vector<std::string>{"seg = x", "alpha", "zeta", "mid", "low"}));

  // Through the search: five columns of which three survive, strongest first.
  Column all{{"a", "b", "c", "d", "e", "f"}, {}, {}, nullptr};
  for (size_t i = 0; i < kX03.size(); ++i) {
    auto num = [](double v) { return std::to_string(static_cast<long long>(v)); };
    all.records.push_back(
        {num(kX03[i]), num(-kX03[i]), num(kXLow[i]), i < 5 ? "hot" : "cold", num(kX03[i]), num(kX03[i])});
    all.residuals.push_back(kR03[i]);
  }
  auto got = all.signals();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "a");  // four signals of score 0.3: name order, the last one cut
  EXPECT_EQ(got[1].name, "b");
  EXPECT_EQ(got[2].name, "e");
}

TEST(ResidualSignals, NotANumberScoresSortLastWithoutBreakingTheSort) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<ResidualSignal> s = {{"n1", "categorical", nan, ""},
                                   {"b", "numeric", 0.5, ""},
                                   {"n0", "categorical", nan, ""},
                                   {"a", "numeric", 0.7, ""}};
  sort_residual_signals(s);
  EXPECT_EQ(s[0].name, "a");
  EXPECT_EQ(s[1].name, "b");
  EXPECT_EQ(s[2].name, "n0");
  EXPECT_EQ(s[3].name, "n1");
}

TEST(ResidualSignals, CategoricalWinnerIsTheSameWithFewOrManyDistinctValues) {
  // Whether a column has 50 or 40000 distinct values (one-byte or four-byte codes), the winner
  // is the same: of twenty groups with equal scores the one whose value appears first wins, a
  // group of 2 rows never wins however large its mean, and each mean is the group's own
  // residuals. A NaN residual in the first qualifying group makes its score NaN, which no later
  // group beats.
  for (size_t unique : {size_t{50}, size_t{40000}}) {
    auto build = [&](bool nan_first) {
      Column c{{"order_ref"}, {}, {}, nullptr};
      auto add = [&](const std::string& value, double residual) {
        c.records.push_back({value});
        c.residuals.push_back(residual);
      };
      add("late", 1e9);  // two rows only
      for (size_t i = 0; i < unique; ++i) {
        if (i % (unique / 25) == 1 && i / (unique / 25) < 20) {
          size_t k = i / (unique / 25);
          add("tie-" + std::to_string(19 - k), nan_first && k == 0 ? NAN : 3000.0);
        }
        add("u" + std::to_string(i), 50.0);
        if (i % 10 == 9) add("", 1e9);  // empty values form no group
      }
      for (int k = 0; k < 20; ++k) {
        for (int r = 0; r < 3; ++r) add("tie-" + std::to_string(k), 3000.0);
      }
      add("late", 1e9);
      return c.signals();
    };
    auto tie = build(false);
    ASSERT_EQ(tie.size(), 1u) << unique;
    EXPECT_EQ(tie[0], (ResidualSignal{"order_ref = tie-19", "categorical", 6000.0,
                                      "mean residual +3,000.00 (4 rows)"}))
        << unique;
    auto nan_first = build(true);
    ASSERT_EQ(nan_first.size(), 1u) << unique;
    EXPECT_EQ(nan_first[0].name, "order_ref = tie-19") << unique;
    EXPECT_TRUE(std::isnan(nan_first[0].score)) << unique;
  }
}

TEST(ResidualSignals, SparseNumberColumnIsGroupedByItsTexts) {
  // A column of many distinct amounts, kept as numbers, with only 17 values among the first 5000
  // rows: it is grouped like any text. "7.50" and "7.5" are two values (one written the column's
  // usual way, the other not), and the winner is shown as written.
  Column c{{"amount"}, {}, {}, nullptr};
  auto add = [&](const std::string& value, double residual) {
    c.records.push_back({value});
    c.residuals.push_back(residual);
  };
  for (int i = 0; i < 5000; ++i) add(i % 300 == 0 ? std::to_string(100 + i) + ".25" : "", 0.0);
  for (int i = 0; i < 300; ++i) add(std::to_string(1000 + i) + ".75", 10.0);
  for (int i = 0; i < 3; ++i) add("7.50", 5000.0);
  for (int i = 0; i < 4; ++i) add("7.5", 2000.0);
  c.cells = std::make_unique<TestTable>(c.header, c.records);
  ASSERT_EQ(c.cells->table().column(0)->kept(), (KeptColumn{CellsKind::Number, 2, true}));
  auto got = c.signals();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (ResidualSignal{"amount = 7.50", "categorical", std::sqrt(3.0) * 5000.0,
                                    "mean residual +5,000.00 (3 rows)"}));
}

TEST(ResidualSignals, EmptyPairsGiveNothing) {
  Header header{"a"};
  TestTable empty(header, {});
  EXPECT_TRUE(find_residual_signals(empty.rows(), ListedResiduals({}), {}).empty());
}

TEST(SegmentLabel, Forms) {
  EXPECT_EQ(segment_label("region = West"), "region = West");
  EXPECT_EQ(segment_label("a=b"), "a = b");
  EXPECT_EQ(segment_label("a=b=c"), "a = b=c");
  EXPECT_EQ(segment_label("discount"), "discount");
}

}  // namespace
}  // namespace tallowmere::drivers
