#include "factor_cli/drivers/driver_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "factor_cli/drivers/analyze_investigate_test_table.h"
#include "factor_cli/drivers/test_support.h"

namespace tallowmere::drivers {
namespace {

using testing::labels_of;
using testing::names_of;
using testing::Record;
using testing::TestTable;

TEST(SelectIdDriverColumns, NamesOnly) {
  struct Case {
    Header header;
    size_t metric;
    size_t n;
    std::vector<std::string> expected;
  };
  const size_t none = 99;
  const Case cases[] = {
      {{"order_id", "order_uuid"}, none, 3, {"order_id"}},
      {{"order_uuid"}, none, 3, {"order_uuid"}},
      {{"USER_ID", "user_uuid"}, 0, 3, {}},  // the twin counts even as the metric
      {{"x_uuid_uuid", "X_Id"}, none, 3, {"X_Id"}},
      {{"account_id", "Customer_ID", "id"}, none, 3, {"Customer_ID", "account_id", "id"}},
      {{"account_id", "Customer_ID", "id"}, none, 2, {"Customer_ID", "account_id"}},
      {{"account_id", "Customer_ID", "id"}, none, 0, {}},
      // One identifier rule: every ending, and the same names as words of a name.
      {{"customer_key", "row_hash", "device_guid", "identifier", "paid"},
       none,
       5,
       {"customer_key", "device_guid", "identifier", "row_hash"}},
      {{"movieId", "userId", "rating", "year"}, none, 3, {"movieId", "userId"}},
      // Of one key spelled twice only the "_id" spelling is counted, whichever word it ends in.
      {{"order_key", "order_id", "order_hash"}, none, 3, {"order_id"}},
      {{"Order_GUID", "order_identifier", "ORDER_ID"}, none, 3, {"ORDER_ID"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        names_of(select_id_driver_columns(c.header, c.metric, none, c.n, lowercase_header_set(c.header))),
        c.expected)
        << c.header[0];
  }
}

TEST(LabelDrivers, RatioLikeNamesAverage) {
  EXPECT_EQ(label_numeric_driver({"avg_price", 4}), (DriverSpec{4, "avg(avg_price)", DriverFunction::Avg}));
  EXPECT_EQ(label_numeric_driver({"conversion_rate", 1}),
            (DriverSpec{1, "avg(conversion_rate)", DriverFunction::Avg}));
  EXPECT_EQ(label_numeric_driver({"Revenue", 2}), (DriverSpec{2, "sum(Revenue)", DriverFunction::Sum}));
  EXPECT_EQ(label_distinct_driver({"Region", 3}),
            (DriverSpec{3, "count_distinct(Region)", DriverFunction::CountDistinct}));
}

// Forty dated rows. Identifier columns: customer_id (7 values), order_id (all distinct), user_id
// (3 values); categorical: region; mixed_status is 70% numbers with 6 distinct values, so it is
// both a categorical candidate (score -22) and the second numeric candidate after units.
std::unique_ptr<TestTable> selection_table() {
  Header header = {"day",   "revenue",      "customer_id", "order_id", "user_id", "region",
                   "units", "mixed_status", "avg_price",   "extra_a",  "extra_b", "extra_c"};
  std::vector<Record> records;
  for (int i = 0; i < 40; ++i) {
    auto n = [](int v) { return std::to_string(v); };
    records.push_back({"2024-01-" + std::string(i % 28 < 9 ? "0" : "") + n(i % 28 + 1), n(10 * i),
                       "c" + n(i % 7), "o" + n(i), "u" + n(i % 3), "r" + n(i % 4), n(i),
                       i % 10 < 3 ? "k" : n(i / 8), n((i * 7) % 13 + 10), n((i * 5) % 11), n((i * 3) % 17),
                       n((i * 11) % 19)});
  }
  return std::make_unique<TestTable>(header, records);
}

DriverSelectionOptions options(size_t id, size_t cat, size_t num) {
  DriverSelectionOptions o;
  o.max_id_drivers = id;
  o.max_cat_drivers = cat;
  o.max_num_drivers = num;
  o.dedup_drivers = false;  // mixed_status is a near-duplicate of units (|r| 0.97)
  return o;
}

TEST(AutoSelectDrivers, DeterministicStages) {
  auto t = selection_table();
  const DriverRows& rows = t->rows();
  struct Case {
    DriverSelectionOptions o;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Defaults: three identifiers, two categorical, and the numeric stage yields one driver fewer
      // because mixed_status is already a distinct count. top_drivers does not limit the list.
      // The records come first, whatever the limits.
      {options(3, 2, 2),
       {"count(*)", "count_distinct(customer_id)", "count_distinct(order_id)", "count_distinct(user_id)",
        "count_distinct(region)", "count_distinct(mixed_status)", "sum(units)"}},
      // Identifier columns not taken as identifiers can become categorical drivers.
      {options(1, 2, 2),
       {"count(*)", "count_distinct(customer_id)", "count_distinct(region)", "count_distinct(user_id)",
        "sum(units)", "sum(mixed_status)"}},
      // A limit of 0 switches its stage off.
      {options(3, 0, 2),
       {"count(*)", "count_distinct(customer_id)", "count_distinct(order_id)", "count_distinct(user_id)",
        "sum(units)", "sum(mixed_status)"}},
      {options(0, 0, 0), {"count(*)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(labels_of(auto_select_drivers(c.o, rows, 1, 0)), c.expected);
}

TEST(AutoSelectDrivers, NumericCorrTakesTopDriversNumericColumns) {
  auto t = selection_table();
  DriverSelectionOptions o = options(3, 2, 2);
  o.auto_drivers = options::AutoDriverMode::NumericCorr;
  o.top_drivers = 3;
  std::vector<std::string> expected = {"count(*)", "sum(units)", "sum(mixed_status)", "sum(extra_b)"};
  EXPECT_EQ(labels_of(auto_select_drivers(o, t->rows(), 1, 0)), expected);
  // The preset mixed selects exactly what the mode of --auto-drivers selects.
  EXPECT_EQ(labels_of(preset_drivers(o, options::DriverPreset::Mixed, t->rows(), 1, 0)), expected);
  o.auto_drivers = options::AutoDriverMode::Deterministic;
  EXPECT_EQ(preset_drivers(o, options::DriverPreset::Mixed, t->rows(), 1, 0),
            auto_select_drivers(o, t->rows(), 1, 0));
}

TEST(PresetDrivers, LimitIsTheLargerOfTopDriversAndTheStageLimit) {
  auto t = selection_table();
  DriverSelectionOptions o = options(3, 2, 2);
  o.top_drivers = 5;
  EXPECT_EQ(labels_of(preset_drivers(o, options::DriverPreset::Amount, t->rows(), 1, 0)),
            (std::vector<std::string>{"sum(units)", "sum(mixed_status)", "sum(extra_b)", "avg(avg_price)",
                                      "sum(extra_a)"}));
  o.top_drivers = 1;
  EXPECT_EQ(labels_of(preset_drivers(o, options::DriverPreset::Amount, t->rows(), 1, 0)),
            (std::vector<std::string>{"sum(units)", "sum(mixed_status)"}));
  EXPECT_EQ(labels_of(preset_drivers(o, options::DriverPreset::Id, t->rows(), 1, 0)),
            (std::vector<std::string>{"count_distinct(customer_id)", "count_distinct(order_id)",
                                      "count_distinct(user_id)"}));
  // The category preset excludes no identifier column.
  o.top_drivers = 3;
  EXPECT_EQ(labels_of(preset_drivers(o, options::DriverPreset::Category, t->rows(), 1, 0)),
            (std::vector<std::string>{"count_distinct(region)", "count_distinct(customer_id)",
                                      "count_distinct(user_id)"}));
}

}  // namespace
}  // namespace tallowmere::drivers
