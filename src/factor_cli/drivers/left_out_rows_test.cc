#include "factor_cli/drivers/left_out_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "factor_cli/drivers/snapshots_test_table.h"

namespace tallowmere::drivers {
namespace {

using testing::add;

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// gdp = population * gdp_per_capita, the columns in that order.
IdentityCandidate gdp_identity() {
  IdentityCandidate id;
  id.metric = "gdp";
  id.left = "population";
  id.right = "gdp_per_capita";
  id.left_index = 1;
  id.right_index = 2;
  return id;
}

// What the tests compare of a group: its line, which holds the side, the columns, the rows and
// the amount.
std::vector<std::string> lines_of(const std::vector<LeftOutGroup>& groups) {
  std::vector<std::string> out;
  for (const LeftOutGroup& g : groups) out.push_back(left_out_line(g, "gdp"));
  return out;
}

// Every way a cell holds no number (empty, blanks, a missing-value marker, text) leaves its row
// out, grouped by the columns the row lacks; the groups come in their fixed order whatever order
// the rows come in, each side apart, with the metric the rows hold where they hold it.
TEST(LeftOutRows, GroupsTheRowsBySideAndEmptyColumns) {
  testing::Snapshots t{{"country", "population", "gdp_per_capita", "gdp"}, {}, {}, {}};
  add(t.base, 20, {"A", "2", "10", "20"});
  add(t.new_, 20, {"A", "3", "10", "30"});
  // Base: listed against the fixed order, all three columns first.
  t.base.push_back({"B", "NA", "", "n/a"});
  t.base.push_back({"C", "2", " ", "1,000"});
  t.base.push_back({"D", "NULL", "10", "$250.50"});
  t.base.push_back({"E", "None", "10", "49.5"});
  t.base.push_back({"F", "2", "10", ""});
  // New: one row lacking the metric and the right term, one a term written as text.
  t.new_.push_back({"G", "3", "#N/A", "null"});
  t.new_.push_back({"H", "three", "10", "-12.5"});
  DriverRows rows = t.rows();

  const std::vector<LeftOutGroup> groups = left_out_rows(rows, 3, gdp_identity());
  EXPECT_EQ(lines_of(groups), (std::vector<std::string>{
                                  "- rows without gdp: 1 base row, modeled at 20.00 gdp",
                                  "- rows without population: 2 base rows, 300.00 gdp",
                                  "- rows without gdp_per_capita: 1 base row, 1,000.00 gdp",
                                  "- rows without gdp, population and gdp_per_capita: 1 base row",
                                  "- rows without population: 1 new row, -12.50 gdp",
                                  "- rows without gdp and gdp_per_capita: 1 new row",
                              }));
  ASSERT_EQ(groups.size(), 6u);
  EXPECT_EQ(groups[1].side, Side::Base);
  EXPECT_EQ(groups[1].without, std::vector<std::string>{"population"});
  EXPECT_EQ(groups[1].metric_amount, 300.0);
  EXPECT_TRUE(std::isnan(groups[1].modeled_amount));
  EXPECT_TRUE(std::isnan(groups[0].metric_amount));
  EXPECT_EQ(groups[0].modeled_amount, 20.0);
  EXPECT_TRUE(std::isnan(groups[5].metric_amount) && std::isnan(groups[5].modeled_amount));
  EXPECT_EQ(groups[4].side, Side::New);
  EXPECT_EQ(groups[4].rows, 1u);
}

TEST(LeftOutRows, CompleteRowsLeaveNothingOut) {
  testing::Snapshots t{{"country", "population", "gdp_per_capita", "gdp"}, {}, {}, {}};
  add(t.base, 20, {"A", "2", "10", "20"});
  // A zero is a number: the row is whole, whatever the identity makes of it.
  add(t.new_, 20, {"A", "0", "10", "0"});
  DriverRows rows = t.rows();
  EXPECT_TRUE(left_out_rows(rows, 3, gdp_identity()).empty());
}

// A group becomes a signal when the metric it holds alone reaches the residual's threshold
// (10,000 or 0.5% of the metric's base, not below 0.05%); rows without the metric hold none.
TEST(LeftOutRows, SignalsOfTheGroupsThatReachTheThreshold) {
  struct Case {
    double amount;
    double metric_base;
    bool signal;
  };
  const Case cases[] = {
      {10000.0, 1e7, true},   // the amount alone (0.1%)
      {9999.99, 1e7, false},  // below both
      {-10000.0, 1e7, true},  // a negative amount by its size
      {5000.0, 1e6, true},    // 0.5% of the base
      {4999.0, 1e6, false},   // 0.4999%
      {20000.0, 1e8, false},  // 0.02%: rounding noise of a large total
      {20.0, 0.0, false},     // no base: judged by the amount
      {20000.0, 0.0, true},   //
      {kNone, 1e3, false},    // rows without the metric
  };
  for (const Case& c : cases) {
    LeftOutGroup group{Side::Base, {"population"}, 4, c.amount};
    const std::vector<ResidualSignal> signals = left_out_signals({group}, "cases", c.metric_base);
    EXPECT_EQ(signals.size(), c.signal ? 1u : 0u) << c.amount << " of " << c.metric_base;
  }
  const LeftOutGroup disease{Side::Base, {"population"}, 4, 5540.0};
  EXPECT_EQ(left_out_signals({disease}, "cases", 370000.0),
            (std::vector<ResidualSignal>{
                {"rows without population", "left_out", 2770.0, "4 base rows, 5,540.00 cases"}}));
  // Rows without the metric leave what the identity makes of them in the residual.
  LeftOutGroup lost{Side::New, {"gdp"}, 1};
  lost.modeled_amount = 93275.0;
  EXPECT_EQ(left_out_signals({lost}, "gdp", 1319739.9),
            (std::vector<ResidualSignal>{
                {"rows without gdp", "left_out", 93275.0, "1 new row, modeled at 93,275.00 gdp"}}));
}

// Known parts of the residual come before what only lines up with it, and take no place of the
// search's own signals.
TEST(LeftOutRows, LeftOutSignalsComeFirst) {
  const std::vector<LeftOutGroup> groups = {
      {Side::Base, {"population"}, 1, 20000.0},
      {Side::New, {"population"}, 4, 90000.0},
  };
  const std::vector<ResidualSignal> searched = {
      {"region = West", "categorical", 1e9, "mean residual +1,000,000.00 (1000000 rows)"},
      {"coupons", "numeric", 0.9, "higher values correlate with residual (corr=+0.90)"},
  };
  std::vector<std::string> names;
  for (const ResidualSignal& s : listed_signals(left_out_signals(groups, "cases", 1e6), searched))
    names.push_back(s.name + ": " + s.detail);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "rows without population: 4 new rows, 90,000.00 cases",  // 45,000 a row
                       "rows without population: 1 base row, 20,000.00 cases",
                       "region = West: mean residual +1,000,000.00 (1000000 rows)",
                       "coupons: higher values correlate with residual (corr=+0.90)",
                   }));
}

// Column names reach the markdown report as written, in the list and as the unit of the amount.
TEST(LeftOutRows, MarkdownLineShowsNamesAsWritten) {
  const LeftOutGroup group{Side::New, {"*pop*", "gdp|pc"}, 2, 7.0};
  EXPECT_EQ(left_out_markdown_line(group, "`gdp`"),
            "- rows without \\*pop\\* and gdp\\|pc: 2 new rows, 7.00 \\`gdp\\`");
  EXPECT_EQ(left_out_line(group, "`gdp`"), "- rows without *pop* and gdp|pc: 2 new rows, 7.00 `gdp`");
}

TEST(LeftOutRows, Json) {
  const std::vector<LeftOutGroup> groups = {
      {Side::Base, {"population"}, 4, 5540.0},
      {Side::New, {"gdp", "gdp_per_capita"}, 3, kNone},
  };
  base::JsonWriter json(base::JsonStyle::Compact);
  serialize_left_out(json, groups);
  EXPECT_EQ(json.take(),
            "[{\"metric_amount\":5540.0,\"modeled_amount\":null,\"rows\":4,\"side\":\"base\","
            "\"without\":[\"population\"]},"
            "{\"metric_amount\":null,\"modeled_amount\":null,\"rows\":3,\"side\":\"new\","
            "\"without\":[\"gdp\",\"gdp_per_capita\"]}]");
}

}  // namespace
}  // namespace tallowmere::drivers
