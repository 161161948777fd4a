#include "factor_cli/drivers/column_ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "factor_cli/drivers/analyze_investigate_test_table.h"
#include "factor_cli/drivers/test_support.h"

namespace tallowmere::drivers {
namespace {

using testing::names_of;
using testing::Record;
using testing::TestTable;

// A table of n rows whose columns are given as functions of the row number.
struct ColumnDef {
  std::string name;
  std::function<std::string(int)> cell;
};

std::unique_ptr<TestTable> make_table(int n, const std::vector<ColumnDef>& columns) {
  Header header;
  for (const auto& c : columns) header.push_back(c.name);
  std::vector<Record> records;
  for (int i = 0; i < n; ++i) {
    Record r;
    for (const auto& c : columns) r.push_back(c.cell(i));
    records.push_back(std::move(r));
  }
  return std::make_unique<TestTable>(header, records);
}

std::string num(long long v) { return std::to_string(v); }

TEST(DistinctValueCount, TrimsFoldsAsciiCaseAndSkipsBlanks) {
  auto t = make_table(
      6,
      {{"v", [](int i) { return std::vector<std::string>{"West", " west", "WEST ", "", "  ", "East"}[i]; }}});
  DistinctValues d = distinct_value_count(t->rows(), 0);
  EXPECT_EQ(d.distinct, 2u);
  EXPECT_EQ(d.non_empty, 4u);
}

// Thirty rows; the metric is the row number. Every candidate below moves exactly with it
// (|r| = 1), so the order among those that are ranked is by name.
std::vector<ColumnDef> name_test_columns() {
  auto same = [](int i) { return num(i); };
  return {
      {"day", [](int i) { return "2024-01-" + std::string(i < 9 ? "0" : "") + num(i + 1); }},
      {"revenue", same},
      {"shipping_cost", same},  // contains "ip"
      {"hourly_rate", same},    // contains "url"
      {"last_updated", same},   // contains "date"
      {"lifetime", same},       // contains "time"
      {"Customer_ID", same},
      {"count_items", same},
      {"items_count", same},
      {"a_count_b", same},
      {"Email_Opens", same},
      {"has_rating", [](int i) { return num(i % 5); }},  // flag-like with 5 values
      {"plan_amount", same},                             // flag-like name, many values
      {"is_big", [](int i) { return num(i % 12); }},     // flag-like with 12 values: ranked
      {"three_values", [](int i) { return num(i % 3); }},
      {"beta", same},
      {"alpha", same},
      {"ÜBER_id", same},  // lower-cased fully: "über_id" ends in "_id"
  };
}

TEST(RankNumericDriverColumns, NameTestsAndTies) {
  auto t = make_table(30, name_test_columns());
  auto ranked = rank_numeric_driver_columns(t->rows(), 1, 0, 10, false);
  EXPECT_EQ(names_of(ranked), (std::vector<std::string>{"alpha", "beta", "plan_amount", "is_big"}));
  EXPECT_EQ(ranked[0].second, 16u);
  EXPECT_TRUE(rank_numeric_driver_columns(t->rows(), 1, 0, 0, false).empty());
  EXPECT_EQ(names_of(rank_numeric_driver_columns(t->rows(), 1, 0, 2, false)),
            (std::vector<std::string>{"alpha", "beta"}));
}

// Film ratings: every column below moves with the rating, but an identifier (movieId, by the
// words of its name; position, whole numbers running 1..n) numbers things and a release year says
// when a film came out, so no sum of theirs is a driver. A year over fractions and numbers with a
// repeat are amounts and rank.
TEST(RankNumericDriverColumns, IdentifiersAndCalendarPartsAreNoDrivers) {
  auto t = make_table(30, {
                              {"rating", [](int i) { return num(i); }},
                              {"movieId", [](int i) { return num(1000 + 3 * i); }},
                              {"position", [](int i) { return num(i + 1); }},
                              {"year", [](int i) { return num(1980 + i); }},
                              {"year_share", [](int i) { return num(i) + ".5"; }},
                              {"votes", [](int i) { return num(i / 2 + 1); }},
                          });
  std::vector<std::string> ranked = names_of(rank_numeric_driver_columns(t->rows(), 0, 99, 10, false));
  std::sort(ranked.begin(), ranked.end());
  EXPECT_EQ(ranked, (std::vector<std::string>{"votes", "year_share"}));
}

TEST(RankNumericDriverColumns, ConstantMetricRanksEverythingAtZeroByName) {
  auto t = make_table(30, {{"metric", [](int) { return std::string("5"); }},
                           {"zeta", [](int i) { return num(i); }},
                           {"eta", [](int i) { return num(i * i); }},
                           {"day", [](int) { return std::string("2024-01-01"); }}});
  EXPECT_EQ(names_of(rank_numeric_driver_columns(t->rows(), 0, 3, 5, false)),
            (std::vector<std::string>{"eta", "zeta"}));
}

TEST(RankNumericDriverColumns, DedupDropsNearDuplicatesOfKeptColumns) {
  auto t =
      make_table(30, {
                         {"y", [](int i) { return num(i); }},
                         {"a", [](int i) { return num(i); }},
                         {"b", [](int i) { return num(3 * i + 7); }},           // a multiple of a: |r| = 1
                         {"c", [](int i) { return num(i % 2 == 0 ? i : 0); }},  // weaker, not a duplicate
                         {"zzz", [](int i) { return num(-i); }},                // |r| = 1 with a
                     });
  EXPECT_EQ(names_of(rank_numeric_driver_columns(t->rows(), 0, 99, 2, false)),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names_of(rank_numeric_driver_columns(t->rows(), 0, 99, 2, true)),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(names_of(rank_numeric_driver_columns(t->rows(), 0, 99, 5, true)),
            (std::vector<std::string>{"a", "c"}));
}

TEST(RankNumericDriverColumns, NumericShareAndMoneyCells) {
  // 50 non-empty cells: 30 numbers (share 0.6) is enough, 29 is not; "$1,049"-style cells count.
  auto t =
      make_table(50, {
                         {"y", [](int i) { return num(i); }},
                         {"share60", [](int i) { return i < 30 ? num(i) : "n/a" + num(i); }},
                         {"share58", [](int i) { return i < 29 ? num(i) : "n/a" + num(i); }},
                         {"money", [](int i) { return "$1," + std::string(i < 10 ? "00" : "0") + num(i); }},
                     });
  EXPECT_EQ(names_of(rank_numeric_driver_columns(t->rows(), 0, 99, 5, false)),
            (std::vector<std::string>{"money", "share60"}));
}

TEST(RankCategoricalColumns, ScoresBoundsAndOrder) {
  const int n = 240;
  auto t = make_table(
      n, {
             {"revenue", [](int i) { return num(i); }},
             {"order_date", [](int i) { return num(i % 3); }},
             {"plan_type", [](int i) { return "p" + num(i % 3); }},                 // +30 +8
             {"account_name_type", [](int i) { return "t" + num(i % 3); }},         // +30 -25 +8
             {"status", [](int i) { return "s" + num(i % 2); }},                    // -30 +8
             {"mid_band", [](int i) { return "m" + num(i % 40); }},                 // +4
             {"high_band", [](int i) { return "h" + num(i % 81); }},                // -5
             {"edge84", [](int i) { return "e" + num(i % 84); }},                   // 84/240 = 0.35: -5
             {"wide85", [](int i) { return "w" + num(i % 85); }},                   // above 0.35
             {"sparse", [](int i) { return i < 19 ? "x" + num(i % 2) : ""; }},      // 19 non-empty
             {"one_value", [](int) { return std::string("same"); }},                // 1 distinct
             {"codes", [](int i) { return i % 5 == 0 ? "k" : num(i % 7); }},        // 80% numbers
             {"mostly_text", [](int i) { return i % 4 == 0 ? "k" : num(i % 7); }},  // 75% numbers: +8
             {"lifetime_tier", [](int i) { return "l" + num(i % 3); }},             // "time"
         });
  auto ranked = rank_categorical_columns(t->rows(), 0, 1, 20, {});
  EXPECT_EQ(names_of(ranked), (std::vector<std::string>{"plan_type", "account_name_type", "mostly_text",
                                                        "mid_band", "edge84", "high_band", "status"}));
  EXPECT_EQ(names_of(rank_categorical_columns(t->rows(), 0, 1, 2, {2})),
            (std::vector<std::string>{"account_name_type", "mostly_text"}));
  EXPECT_TRUE(rank_categorical_columns(t->rows(), 0, 1, 0, {}).empty());
}

TEST(RankCategoricalColumns, DistinctShareBoundaryAtForty) {
  // 40 non-empty cells: 14 distinct values is a share of exactly 0.35 and ranks; 15 does not.
  auto t = make_table(40, {{"m", [](int i) { return num(i); }},
                           {"fourteen", [](int i) { return "v" + num(i % 14); }},
                           {"fifteen", [](int i) { return "v" + num(i % 15); }}});
  EXPECT_EQ(names_of(rank_categorical_columns(t->rows(), 0, 99, 5, {})),
            (std::vector<std::string>{"fourteen"}));
}

}  // namespace
}  // namespace tallowmere::drivers
