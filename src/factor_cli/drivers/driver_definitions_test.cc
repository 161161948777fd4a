/*
 * Tests driver token parsing, the name(argument) split, include/exclude filtering and dedupe, each
 * as a table of cases checked against a fixed header or a fixed spec list. Failure cases compare
 * the whole error text, including the list of available columns, so any change to error wording
 * shows up here.
 */
#include "factor_cli/drivers/driver_definitions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/test_files.h"
#include "factor_cli/drivers/test_support.h"

namespace tallowmere::drivers {
namespace {

using testing::labels_of;

// The header is built to reach edge cases. "**" makes "count(**)" resolve to position 3, because
// only an empty argument or "*" gives the record count. "spend (usd)" splits as a call to "spend".
// The two "dup" fields show that the first position wins.
const std::vector<std::string> kDefinitionsHeader = {"day",         "revenue",     "Units", "**",
                                                     "customer_id", "spend (usd)", "dup",   "dup"};

// One row of the Forms table: a token, and the column, label and function expected back for it.
struct TokenCase {
  const char* token;
  std::optional<size_t> column;
  const char* label;
  DriverFunction function;
};

// Labels keep the header's own case ("avg(Units)" for "avg(units)") and the canonical function
// name ("avg" for "Mean"). The function name itself is matched in any ASCII case.
TEST(ParseDriverToken, Forms) {
  const TokenCase cases[] = {
      {"revenue", 1, "revenue", DriverFunction::Sum},
      {"  REVENUE ", 1, "revenue", DriverFunction::Sum},  // the header's own text
      {"sum(revenue)", 1, "sum(revenue)", DriverFunction::Sum},
      {"Mean( Revenue )", 1, "avg(revenue)", DriverFunction::Avg},
      {"avg(units)", 2, "avg(Units)", DriverFunction::Avg},
      {"count(units)", 2, "count(Units)", DriverFunction::Count},
      {"count()", std::nullopt, "count(*)", DriverFunction::Count},
      {"count(*)", std::nullopt, "count(*)", DriverFunction::Count},
      {"COUNT( * )", std::nullopt, "count(*)", DriverFunction::Count},
      {"count(**)", 3, "count(**)", DriverFunction::Count},
      {"count_distinct(customer_id)", 4, "count_distinct(customer_id)", DriverFunction::CountDistinct},
      {"distinct_count(customer_id)", 4, "count_distinct(customer_id)", DriverFunction::CountDistinct},
      {"N_Distinct(CUSTOMER_ID)", 4, "count_distinct(customer_id)", DriverFunction::CountDistinct},
      {"dup", 6, "dup", DriverFunction::Sum},  // the first of two equal fields
  };
  // The whole spec is compared, column included, so a wrong position fails as well as a wrong
  // label; the token is streamed so the failing case is named.
  for (const auto& c : cases) {
    DriverSpec spec = parse_driver_token(c.token, kDefinitionsHeader);
    EXPECT_EQ(spec, (DriverSpec{c.column, c.label, c.function})) << c.token;
  }
}

// "sum()" reaches column resolution with an empty argument, because only count treats an empty
// argument as the record count. "(usd)" starts with "(", so it is a bare name rather than a call.
TEST(ParseDriverToken, Failures) {
  const std::string columns =
      " not found. Available columns: day, revenue, Units, **, customer_id, spend (usd), dup, dup";
  const std::pair<std::string, std::string> cases[] = {
      {"   ", "empty driver token"},
      {"", "empty driver token"},
      {"spend (usd)", "unsupported driver function 'spend'; use sum, avg/mean, count, count_distinct"},
      {"MEDIAN(revenue)", "unsupported driver function 'median'; use sum, avg/mean, count, count_distinct"},
      {"(usd)", "driver column '(usd)'" + columns},  // "(" first: a bare column name
      {"sum()", "driver column ''" + columns},
      {"count(***)", "driver column '***'" + columns},
      {"sum(a", "driver column 'sum(a'" + columns},  // what "sum(a,b)" becomes after the split at ","
      {"nope", "driver column 'nope'" + columns},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::testing::error_of([&] { parse_driver_token(c.first, kDefinitionsHeader); }), c.second)
        << c.first;
  }
}

// "Sum( a (b) )" shows that the argument runs to the final ")" and keeps its inner parentheses.
// "f(x) " fails because the last character is checked before any trimming.
TEST(SplitFunctionCall, Shapes) {
  using Call = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(split_function_call("Sum( a (b) )"), (Call{{"sum", "a (b)"}}));
  EXPECT_EQ(split_function_call(" f ()"), (Call{{"f", ""}}));
  EXPECT_EQ(split_function_call("(x)"), Call{});
  EXPECT_EQ(split_function_call("  (x)"), Call{});  // blank name
  EXPECT_EQ(split_function_call("f(x"), Call{});
  EXPECT_EQ(split_function_call("f(x) "), Call{});  // must end in ")"
  EXPECT_EQ(split_function_call("plain"), Call{});
}

// Two labels over column 1 with Sum, an average whose label capitalises "Revenue", the record
// count without a column, and one distinct count. Since filters ignore case, "Revenue" names all
// three revenue drivers.
std::vector<DriverSpec> sample_specs() {
  return {
      {1, "revenue", DriverFunction::Sum},
      {1, "sum(revenue)", DriverFunction::Sum},
      {2, "avg(Revenue)", DriverFunction::Avg},
      {std::nullopt, "count(*)", DriverFunction::Count},
      {4, "count_distinct(customer_id)", DriverFunction::CountDistinct},
  };
}

// Include runs before exclude, so "revenue" then "avg(revenue)" leaves the two sum forms. A list
// of blanks filters nothing. "*" drops count(*) through its argument. A driver named by both lists
// is dropped.
TEST(FilterDriverSpecs, IncludeThenExclude) {
  using Names = std::vector<std::string>;
  struct Case {
    Names include;
    Names exclude;
    Names expected;
  };
  const Case cases[] = {
      {{}, {}, {"revenue", "sum(revenue)", "avg(Revenue)", "count(*)", "count_distinct(customer_id)"}},
      {{" ", ""}, {}, {"revenue", "sum(revenue)", "avg(Revenue)", "count(*)", "count_distinct(customer_id)"}},
      {{"Revenue"}, {}, {"revenue", "sum(revenue)", "avg(Revenue)"}},
      {{"SUM(revenue)"}, {}, {"sum(revenue)"}},
      {{}, {"*"}, {"revenue", "sum(revenue)", "avg(Revenue)", "count_distinct(customer_id)"}},
      {{"customer_id", " count(*) "}, {}, {"count(*)", "count_distinct(customer_id)"}},
      {{"revenue"}, {"avg(revenue)"}, {"revenue", "sum(revenue)"}},
      {{"count(*)"}, {"count(*)"}, {}},  // named by both: dropped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(labels_of(filter_driver_specs(sample_specs(), c.include, c.exclude)), c.expected);
  }
}

// The first driver of a label stays (spec_labels compare case-sensitively), and so does the first of
// a column and function: "x" and "sum(x)" over one column are one driver, whichever comes
// first, while another function of the column is another driver.
TEST(DedupeDriverSpecs, FirstLabelAndFirstAggregationWin) {
  // (2, Avg) passes the column check but loses on its repeated label "avg(x)". "avg(X)" differs in
  // case and stays. "sum(x)" and "z" have new labels but repeat a (column, function) pair. The
  // second count(*) has no column and falls to the label check.
  std::vector<DriverSpec> specs = {
      {1, "avg(x)", DriverFunction::Avg},
      {1, "x", DriverFunction::Sum},
      {2, "avg(x)", DriverFunction::Avg},  // a second header field "x": same label
      {3, "avg(X)", DriverFunction::Avg},
      {1, "sum(x)", DriverFunction::Sum},  // repeats "x"
      {std::nullopt, "count(*)", DriverFunction::Count},
      {std::nullopt, "count(*)", DriverFunction::Count},
      {1, "count(x)", DriverFunction::Count},
      {4, "sum(z)", DriverFunction::Sum},
      {4, "z", DriverFunction::Sum},  // repeats "sum(z)"
  };
  auto out = dedupe_driver_specs(specs);
  // Beyond the labels, the first kept spec must equal the first input spec, with its column and
  // function unchanged.
  EXPECT_EQ(out[0], specs[0]);
  EXPECT_EQ(labels_of(out),
            (std::vector<std::string>{"avg(x)", "x", "avg(X)", "count(*)", "count(x)", "sum(z)"}));
}

}  // namespace
}  // namespace tallowmere::drivers
