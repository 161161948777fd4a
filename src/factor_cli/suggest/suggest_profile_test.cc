#include "factor_cli/suggest/suggest_profile.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/test_files.h"

namespace tallowmere::suggest {
namespace {

using options::SampleMode;

// A one-column file whose records are their own 1-based positions.
std::string numbered_csv(int records) {
  std::string text = "n\n";
  for (int i = 1; i <= records; ++i) text += std::to_string(i) + "\n";
  return text;
}

std::vector<std::string> first_fields(const SuggestSample& sample) {
  std::vector<std::string> out;
  for (const auto& r : sample.records) out.push_back(r.at(0));
  return out;
}

SuggestSample sample_of(std::string text, size_t rows, SampleMode mode, uint64_t seed = 42) {
  base::CsvReader reader = base::CsvReader::from_text(std::move(text));
  return draw_suggest_sample(reader, rows, mode, seed);
}

std::string error_of(std::string text, size_t rows, SampleMode mode) {
  return base::testing::error_of([&] {
    options::AnalyzeSuggestArgs args;
    args.sample_rows = rows;
    args.sample_mode = mode;
    build_suggest_report(sample_of(std::move(text), rows, mode), args);
  });
}

TEST(SuggestSample, ReservoirFollowsTheGenerator) {
  // Expected slots computed independently (Python big integers reduced modulo 2^64).
  struct Case {
    int records;
    size_t rows;
    uint64_t seed;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Record 3 draws j = 2 (discarded), record 4 j = 0, record 5 j = 1.
      {5, 2, 42, {"4", "5"}},
      {20, 3, 7, {"16", "2", "19"}},
      {40, 4, UINT64_MAX, {"1", "11", "35", "40"}},
  };
  for (const Case& c : cases) {
    SuggestSample s = sample_of(numbered_csv(c.records), c.rows, SampleMode::Random, c.seed);
    EXPECT_EQ(first_fields(s), c.expected) << c.records << " records, seed " << c.seed;
  }
}

TEST(SuggestSample, SmallFileGivesTheHeadSampleInBothModes) {
  for (size_t rows : {size_t{5}, size_t{6}, size_t{2000}}) {
    SuggestSample head = sample_of(numbered_csv(5), rows, SampleMode::Head);
    SuggestSample random = sample_of(numbered_csv(5), rows, SampleMode::Random, 99);
    EXPECT_EQ(first_fields(head), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(random.records, head.records) << rows;
  }
}

TEST(SuggestSample, HeadModeNeverReadsPastTheSample) {
  // The third record is malformed: head mode with two rows never sees it, random mode does.
  const std::string text = "a,b\n1,2\n3,4\n5\n";
  SuggestSample head = sample_of(text, 2, SampleMode::Head);
  EXPECT_EQ(head.records.size(), 2u);
  EXPECT_THROW(sample_of(text, 2, SampleMode::Random), base::Error);
  EXPECT_THROW(sample_of(text, 3, SampleMode::Head), base::Error);
}

TEST(SuggestSample, EmptyInputsFailInOrder) {
  struct Case {
    std::string text;
    size_t rows;
    std::string message;
  };
  const Case cases[] = {
      {"", 10, "input CSV has no columns"},
      {"\n\n", 10, "input CSV has no columns"},
      {"a,b\n", 10, "input CSV has no rows"},
      {"a,b\n1,2\n", 0, "input CSV has no rows"},
  };
  for (const Case& c : cases) {
    for (SampleMode mode : {SampleMode::Head, SampleMode::Random}) {
      EXPECT_EQ(error_of(c.text, c.rows, mode), c.message) << c.text;
    }
  }
}

// The report of a CSV text under default options (all records sampled unless `rows` says otherwise).
SuggestReport report_of(std::string text, options::AnalyzeSuggestArgs args = {}) {
  return build_suggest_report(sample_of(std::move(text), args.sample_rows, args.sample_mode), args);
}

const ColumnProfile& column(const SuggestReport& r, std::string_view name) {
  for (const ColumnProfile& c : r.columns) {
    if (c.name == name) return c;
  }
  throw std::runtime_error("no column " + std::string(name));
}

TEST(SuggestCounting, CellsAreTrimmedAndParsed) {
  // Quoted cells keep their spaces for the reader; the counting trims them (Unicode white space).
  const std::string text =
      "price,when,note\n"
      "\"$1,234.50\",2024-03-01,\"  \"\n"
      "\" 7 \",2024-03-02 10:00:00,x\n"
      "abc,\"\u00a0\",x\n"
      "\"\",not a date,y\n";
  SuggestReport r = report_of(text);
  const ColumnProfile& price = column(r, "price");
  EXPECT_EQ(price.non_empty, 3u);
  EXPECT_EQ(price.fill_pct, 75.0);
  EXPECT_DOUBLE_EQ(price.numeric_ratio, 2.0 / 3.0);
  EXPECT_EQ(price.date_ratio, 0.0);
  const ColumnProfile& when = column(r, "when");
  EXPECT_EQ(when.non_empty, 3u);
  EXPECT_DOUBLE_EQ(when.date_ratio, 2.0 / 3.0);
  const ColumnProfile& note = column(r, "note");
  EXPECT_EQ(note.non_empty, 3u);
  EXPECT_EQ(note.distinct_count, 2u);
  EXPECT_EQ(note.top_values, (std::vector<std::pair<std::string, uint64_t>>{{"x", 2}, {"y", 1}}));
  // " 7 " and "7" would be one text: trimming happens before the distinct set.
  EXPECT_EQ(price.top_values.size(), 3u);
  EXPECT_EQ(price.top_values[0].first, "$1,234.50");
}

// R writes a missing value NA, spreadsheets #N/A, databases NULL: such a cell is as empty as an
// empty one, so a numeric column with gaps so written is a filled-in-part metric, not text, and
// the markers are no values of a dimension. Markers are taken exactly: "na" and "Nan" are text.
TEST(SuggestCounting, MissingValueMarkersAreEmptyCells) {
  std::string text = "country,gdp,continent\n";
  const char* gaps[] = {"NA", "N/A", "n/a", "#N/A", "NULL", "null", "None", " NA "};
  for (const char* gap : gaps) text += std::string("X,\"") + gap + "\",\"" + gap + "\"\n";
  for (int i = 0; i < 12; ++i) text += "C" + std::to_string(i) + "," + std::to_string(1000 + i) + ",Europe\n";
  text += "Y,na,Asia\n";
  SuggestReport r = report_of(text);
  const ColumnProfile& gdp = column(r, "gdp");
  EXPECT_EQ(gdp.non_empty, 13u);
  EXPECT_DOUBLE_EQ(gdp.fill_pct, 13.0 / 21.0 * 100.0);
  EXPECT_DOUBLE_EQ(gdp.numeric_ratio, 12.0 / 13.0);  // "na" is no marker
  EXPECT_EQ(gdp.inferred_role, "metric");
  EXPECT_EQ(r.suggested_metrics, std::vector<std::string>{"gdp"});
  const ColumnProfile& continent = column(r, "continent");
  EXPECT_EQ(continent.non_empty, 13u);
  EXPECT_EQ(continent.distinct_count, 2u);
  EXPECT_EQ(continent.top_values,
            (std::vector<std::pair<std::string, uint64_t>>{{"Europe", 12}, {"Asia", 1}}));
}

TEST(SuggestCounting, CapsFreezeInSampleOrder) {
  // 2500 distinct texts, then a repeat of the 300th and of the 301st: only texts that entered
  // the value counts are counted again.
  std::string text = "v\n";
  for (int i = 0; i < 2500; ++i) text += "t" + std::to_string(i) + "\n";
  text += "t299\nt299\nt300\nt300\nt300\n";
  options::AnalyzeSuggestArgs args;
  args.sample_rows = 3000;
  SuggestReport r = report_of(text, args);
  const ColumnProfile& v = column(r, "v");
  EXPECT_EQ(v.distinct_count, 2000u);
  EXPECT_EQ(v.non_empty, 2505u);
  ASSERT_EQ(v.top_values.size(), 5u);
  EXPECT_EQ(v.top_values[0], (std::pair<std::string, uint64_t>{"t299", 3}));
  // Equal counts in byte order: "t0", "t1", "t10", "t100" (a prefix comes first).
  EXPECT_EQ(v.top_values[1].first, "t0");
  EXPECT_EQ(v.top_values[2].first, "t1");
  EXPECT_EQ(v.top_values[3].first, "t10");
  EXPECT_EQ(v.top_values[4].first, "t100");
}

TEST(SuggestRoles, InferColumnRole) {
  struct Case {
    std::string_view lname;
    double fill;
    uint64_t distinct;
    double numeric;
    double date;
    std::string_view role;
    ColumnTraits traits = {};
  };
  constexpr ColumnTraits kIdentifier{.identifier = true};
  constexpr ColumnTraits kKey{.key = true};
  constexpr ColumnTraits kCalendar{.calendar_part = true};
  const Case cases[] = {
      {"created", 100, 50, 0, 0.9, "date"},
      {"created", 100, 50, 0, 0.89, "dimension"},
      {"date", 100, 3, 1, 0, "date"},
      {"order_date", 100, 3, 0, 0, "date"},
      {"order date", 100, 3, 0, 0, "dimension"},
      {"xdate", 100, 300, 0, 0, "text_other"},
      {"created_timestamp", 100, 300, 0, 0, "date"},
      // Numeric codes with a categorical name, before the identifier rule.
      {"plan_id", 100, 5, 1, 0, "dimension", kIdentifier},
      {"plan_id", 100, 21, 1, 0, "numeric_other", kIdentifier},
      {"plan_id", 19.9, 5, 1, 0, "numeric_other", kIdentifier},
      {"status_code", 20, 10, 1, 0, "dimension"},
      {"status_code", 100, 10, 0.84, 0, "dimension"},  // rule 5 instead
      {"customer_id", 100, 500, 1, 0, "numeric_other", kIdentifier},
      {"customer_id", 100, 5, 0, 0, "text_other", kIdentifier},
      {"row_uuid", 100, 5, 0, 0, "text_other", kIdentifier},
      // A rank of 1..n is an identifier by its values: never a metric.
      {"rank", 100, 50, 1, 0, "numeric_other", kIdentifier},
      // "guid" is no word of "guidance": names are read by word.
      {"guidance", 100, 5, 0, 0, "dimension"},
      {"homepage_url", 100, 5, 0, 0, "text_other"},
      {"homepage_url", 100, 5, 1, 0, "numeric_other"},
      {"endpoint_uri", 100, 5, 0, 0, "text_other"},
      {"endpoint_uri", 100, 5, 1, 0, "numeric_other"},
      {"score", 100, 10, 1, 0, "metric"},
      {"score", 100, 10, 0.85, 0, "metric"},
      {"label", 100, 1, 0, 0, "text_other"},
      {"label", 100, 2, 0, 0, "dimension"},
      {"label", 20.0, 80, 0, 0, "dimension"},
      {"label", 100, 81, 0, 0, "text_other"},
      {"label", 19.99, 10, 0, 0, "text_other"},
      // One record per value: a key, no dimension (a state beside its region).
      {"state", 100, 51, 0, 0, "text_other", kKey},
      // A calendar part of whole numbers is no metric, and no dimension either; one that is not
      // numeric enough goes on to the dimension rule as any text column does.
      {"year", 100, 3, 1, 0, "numeric_other", kCalendar},
      {"fiscal_year", 100, 3, 0.85, 0, "numeric_other", kCalendar},
      {"month", 100, 12, 0.5, 0, "dimension", kCalendar},
      {"plan_year", 100, 3, 1, 0, "dimension", kCalendar},  // a numeric code with a categorical name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(infer_column_role(c.lname, c.fill, c.distinct, c.numeric, c.date, c.traits), c.role)
        << c.lname << " fill " << c.fill << " distinct " << c.distinct << " numeric " << c.numeric;
  }
}

TEST(SuggestRoles, NameIsLowerCasedFully) {
  // "ORDER_DATE" and a Greek capital name are lower-cased before the name rules.
  SuggestReport r = report_of("ORDER_DATE,ΠΛΑΝ_DATE\nx,y\n");
  EXPECT_EQ(r.columns[0].inferred_role, "date");
  EXPECT_EQ(r.columns[1].inferred_role, "date");
  EXPECT_EQ(r.suggested_date_column, "ΠΛΑΝ_DATE");  // equal fill: the later column
}

// Builds a CSV of `rows` records where column spec gives each column's cell for a record index.
struct ColumnSpec {
  std::string name;
  std::function<std::string(int)> cell;
};

std::string build_csv(const std::vector<ColumnSpec>& columns, int rows) {
  std::string text;
  for (size_t i = 0; i < columns.size(); ++i) text += (i ? "," : "") + columns[i].name;
  text += "\n";
  for (int r = 0; r < rows; ++r) {
    for (size_t i = 0; i < columns.size(); ++i) text += (i ? "," : "") + columns[i].cell(r);
    text += "\n";
  }
  return text;
}

std::function<std::string(int)> cycle(int distinct, int filled_every = 1) {
  return [=](int r) {
    return r % filled_every == 0 ? "v" + std::to_string((r / filled_every) % distinct) : std::string();
  };
}

TEST(SuggestSuggestions, GroupByClosestToTwelveThenFill) {
  // Dimensions with 10 and 14 values tie on the distance; the better filled comes first, and
  // equal fills keep header order. 12 values beat both.
  std::vector<ColumnSpec> cols = {
      {"ten_sparse", cycle(10, 2)}, {"fourteen", cycle(14)},   {"ten_full", cycle(10)},
      {"twelve", cycle(12)},        {"fourteen_b", cycle(14)},
  };
  options::AnalyzeSuggestArgs args;
  args.auto_group_k = 10;
  SuggestReport r = report_of(build_csv(cols, 100), args);
  EXPECT_EQ(r.suggested_group_by,
            (std::vector<std::string>{"twelve", "fourteen", "ten_full", "fourteen_b", "ten_sparse"}));
  args.auto_group_k = 2;
  EXPECT_EQ(report_of(build_csv(cols, 100), args).suggested_group_by,
            (std::vector<std::string>{"twelve", "fourteen"}));
}

// Two header fields of one name are profiled apart, but a profile can name only the first of
// them: the name is suggested once and the next candidate takes the second slot.
TEST(SuggestSuggestions, RepeatedHeaderNameSuggestedOnce) {
  std::vector<ColumnSpec> cols = {
      {"region", cycle(12)},
      {"revenue", [](int r) { return std::to_string(r); }},
      {"region", cycle(12)},
      {"revenue", [](int r) { return std::to_string(r * 2); }},
      {"cost", [](int r) { return std::to_string(r); }},
      {"channel", cycle(10)},
  };
  options::AnalyzeSuggestArgs args;
  args.auto_group_k = 2;
  args.max_metrics = 2;
  SuggestReport r = report_of(build_csv(cols, 40), args);
  EXPECT_EQ(r.columns.size(), 6u);
  EXPECT_EQ(r.suggested_group_by, (std::vector<std::string>{"region", "channel"}));
  EXPECT_EQ(r.suggested_metrics, (std::vector<std::string>{"revenue", "cost"}));
}

TEST(SuggestSuggestions, MetricsByNamePriorityThenFill) {
  std::vector<ColumnSpec> cols = {
      {"score", [](int r) { return std::to_string(r); }},
      {"qty", [](int r) { return r % 2 ? std::to_string(r) : ""; }},
      {"unit_cost", [](int r) { return r % 2 ? std::to_string(r) : ""; }},
      {"margin", [](int r) { return std::to_string(r); }},
      {"Revenue", [](int r) { return r % 4 ? std::to_string(r) : ""; }},
  };
  SuggestReport r = report_of(build_csv(cols, 40), {});
  EXPECT_EQ(r.suggested_metrics, (std::vector<std::string>{"Revenue", "margin", "unit_cost"}));
  EXPECT_EQ(r.suggested_rank_by, "Revenue");
  options::AnalyzeSuggestArgs args;
  args.max_metrics = 0;
  SuggestReport none = report_of(build_csv(cols, 40), args);
  EXPECT_TRUE(none.suggested_metrics.empty());
  EXPECT_FALSE(none.suggested_rank_by.has_value());
  EXPECT_EQ(none.warnings, (std::vector<std::string>{
                               "No strong dimension columns detected. Pass --group-by manually.",
                               "No strong metric columns detected. Pass --metrics manually.",
                           }));
}

// A penguins-like table: its year (three distinct whole numbers) and a fiscal quarter are when the
// records were taken, so neither is a metric, nor the ranking metric; a plural such as hours is a
// duration that sums, and a calendar word over fractions is no calendar part.
TEST(SuggestSuggestions, CalendarPartsAreNoMetrics) {
  std::vector<ColumnSpec> cols = {
      {"species", cycle(3)},
      {"year", [](int r) { return std::to_string(2007 + r % 3); }},
      {"body_mass_g", [](int r) { return std::to_string(3000 + 7 * r); }},
      {"FiscalQuarter", [](int r) { return std::to_string(1 + r % 4); }},
      {"hours", [](int r) { return std::to_string(r % 9); }},
      {"week_avg", [](int r) { return std::to_string(r) + ".5"; }},
  };
  options::AnalyzeSuggestArgs args;
  args.max_metrics = 5;
  SuggestReport r = report_of(build_csv(cols, 40), args);
  EXPECT_EQ(r.suggested_metrics, (std::vector<std::string>{"body_mass_g", "hours", "week_avg"}));
  EXPECT_EQ(r.suggested_rank_by, "body_mass_g");
  EXPECT_EQ(r.columns[1].inferred_role, "numeric_other");
  EXPECT_EQ(r.columns[3].inferred_role, "numeric_other");
  EXPECT_EQ(r.suggested_group_by, (std::vector<std::string>{"species"}));
}

TEST(SuggestSuggestions, DateColumnIsTheBestFilledLastOnTies) {
  std::vector<ColumnSpec> cols = {
      {"a_date", [](int r) { return r % 2 ? "2024-01-01" : ""; }},
      {"b_date", [](int) { return "2024-01-02"; }},
      {"c_date", [](int) { return "2024-01-03"; }},
      {"d_date", [](int r) { return r % 2 ? "2024-01-01" : ""; }},
  };
  EXPECT_EQ(report_of(build_csv(cols, 10), {}).suggested_date_column, "c_date");
  EXPECT_FALSE(report_of("a,b\nx,1\n", {}).suggested_date_column.has_value());
}

TEST(SuggestSuggestions, WarningsInOrder) {
  // plan_id: a numeric grouping that still draws the identifier warning; customer_id is never a
  // metric; region is a dimension filled at 25 %; sparse_id is below the 20 % fill bar.
  std::vector<ColumnSpec> cols = {
      {"region", [](int r) { return r % 4 == 0 ? "r" + std::to_string(r % 3) : ""; }},
      {"plan_id", [](int r) { return std::to_string(r % 5); }},
      {"customer_id", [](int r) { return std::to_string(1000 + r); }},
      {"sparse_id", [](int r) { return r < 3 ? "x" : ""; }},
      {"amount", [](int r) { return std::to_string(r); }},
  };
  options::AnalyzeSuggestArgs args;
  args.auto_group_k = 0;
  SuggestReport r = report_of(build_csv(cols, 20), args);
  EXPECT_EQ(column(r, "plan_id").inferred_role, "dimension");
  EXPECT_EQ(column(r, "customer_id").inferred_role, "numeric_other");
  EXPECT_EQ(column(r, "region").inferred_role, "dimension");
  EXPECT_TRUE(r.suggested_group_by.empty());
  EXPECT_EQ(r.suggested_metrics, (std::vector<std::string>{"amount"}));
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "No strong dimension columns detected. Pass --group-by manually.",
                            "Identifier-like column 'plan_id' was excluded from suggestions.",
                            "Identifier-like column 'customer_id' was excluded from suggestions.",
                            "Dimension 'region' has low fill rate (25.0%).",
                        }));
}

// A company ranking: rank runs 1..n (an identifier by its values), name and ticker hold one record
// per value (keys). Neither is proposed: the metrics are the amounts, the rank column the first of
// them, the grouping the sector; the rank draws the identifier warning as a named id does.
TEST(SuggestSuggestions, RanksAndKeysAreNotProposed) {
  std::vector<ColumnSpec> cols = {
      {"rank", [](int r) { return std::to_string(r + 1); }},
      {"name", [](int r) { return "Company " + std::to_string(r); }},
      {"ticker", [](int r) { return "T" + std::to_string(r * 7); }},
      {"sector", [](int r) { return r % 3 == 0   ? "Banking"
                                    : r % 3 == 1 ? "Retail"
                                                 : "Energy"; }},
      {"revenues", [](int r) { return std::to_string(500000 - r * 1000); }},
      {"employees", [](int r) { return std::to_string(1000 + (r * 37) % 500); }},
  };
  SuggestReport r = report_of(build_csv(cols, 30));
  EXPECT_EQ(column(r, "rank").inferred_role, "numeric_other");
  EXPECT_EQ(column(r, "name").inferred_role, "text_other");
  EXPECT_EQ(column(r, "ticker").inferred_role, "text_other");
  EXPECT_EQ(r.suggested_metrics, (std::vector<std::string>{"revenues", "employees"}));
  EXPECT_EQ(r.suggested_rank_by, "revenues");
  EXPECT_EQ(r.suggested_group_by, std::vector<std::string>{"sector"});
  EXPECT_EQ(r.warnings,
            std::vector<std::string>{"Identifier-like column 'rank' was excluded from suggestions."});
  // Over 9 records a run of 1..9 is no identifier yet, nor are 9 distinct names a key.
  SuggestReport few = report_of(build_csv(cols, 9));
  EXPECT_EQ(column(few, "rank").inferred_role, "metric");
  EXPECT_EQ(column(few, "name").inferred_role, "dimension");
}

TEST(SuggestReportFields, OptionsAndDisplayedInput) {
  options::AnalyzeSuggestArgs args;
  args.input = "dir/\xff.csv";
  args.profile_name = "weekly review";
  args.sample_mode = SampleMode::Random;
  args.sample_seed = 0;
  SuggestReport r = report_of("a\n1\n2\n", args);
  EXPECT_EQ(r.input, "dir/\xef\xbf\xbd.csv");
  EXPECT_EQ(r.sampled_rows, 2u);
  EXPECT_EQ(r.sample_mode, "random");
  EXPECT_EQ(r.sample_seed, 0u);
  EXPECT_EQ(r.profile_name, "weekly review");
  EXPECT_EQ(r.columns.at(0).name, "a");
}

}  // namespace
}  // namespace tallowmere::suggest
