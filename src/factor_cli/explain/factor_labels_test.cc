/*
 * Tests the explain helpers that name factor columns and pick the worst attribution day.
 * default_factor_labels turns each of a model's k factors into a factor_N_contrib key, with a
 * label naming the tickers with the highest and lowest loadings. parse_factor_labels reads user
 * labels from text into the same keys, and read_factor_labels does so from a file.
 * find_worst_attribution_day scans an attribution CSV for the row with the lowest total and
 * returns the contribution columns asked for. WorstDayTest writes each CSV to a scratch file, so
 * the tests check the error messages a caller sees when reading files.
 */
#include "factor_cli/explain/factor_labels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "base/test_files.h"

namespace tallowmere::explain {
namespace {

namespace fs = std::filesystem;
using report::FactorLabels;
using report::WorstAttributionDay;

// Fills only tickers, k and loadings. Loading rows line up with tickers by index, and a row may be
// shorter than k or missing.
factor_io::FactorModel model_of(std::vector<std::string> tickers, size_t k, factor_io::Matrix loadings) {
  factor_io::FactorModel model;
  model.tickers = std::move(tickers);
  model.k = k;
  model.loadings = std::move(loadings);
  return model;
}

TEST(DefaultFactorLabels, HighAndLowTickers) {
  // Factor 2 has equal loadings for BBB and CCC: the stable sort keeps ticker order.
  const auto model = model_of({"AAA", "BBB", "CCC", "DDD", "EEE"}, 2,
                              {{0.9, 0.1}, {0.2, 0.3}, {0.5, 0.3}, {-0.4, 0.7}, {0.1, -0.2}});
  // Trace of factor 2 in ascending stable order: EEE -0.2, AAA 0.1, BBB 0.3, CCC 0.3, DDD 0.7. Low
  // takes the first two (EEE, AAA). High takes the last two from the top (DDD, then CCC), so of
  // the tied pair the later ticker is the one named high.
  const FactorLabels expected = {
      {"factor_1_contrib", "Primary Shared Move (high: AAA/CCC; low: DDD/EEE)"},
      {"factor_2_contrib", "Secondary Shared Move (high: DDD/CCC; low: EEE/AAA)"},
  };
  EXPECT_EQ(default_factor_labels(model), expected);
}

TEST(DefaultFactorLabels, FewTickersAndShortRows) {
  // With two tickers both go to low, so high has none and reads n/a. Low is filled before high.
  EXPECT_EQ(default_factor_labels(model_of({"BBB", "AAA"}, 1, {{0.4}, {0.6}})),
            (FactorLabels{{"factor_1_contrib", "Primary Shared Move (high: n/a; low: BBB/AAA)"}}));
  // Low takes AAA 0.4 and CCC 0.5, which leaves only BBB 0.6 for high.
  EXPECT_EQ(default_factor_labels(model_of({"AAA", "BBB", "CCC"}, 1, {{0.4}, {0.6}, {0.5}})),
            (FactorLabels{{"factor_1_contrib", "Primary Shared Move (high: BBB; low: AAA/CCC)"}}));
  // A missing loading counts as 0: CCC has no row, BBB's row is too short for factor 2.
  EXPECT_EQ(default_factor_labels(model_of({"AAA", "BBB", "CCC"}, 2, {{0.4, -0.1}, {0.6}})),
            (FactorLabels{{"factor_1_contrib", "Primary Shared Move (high: BBB; low: CCC/AAA)"},
                          {"factor_2_contrib", "Secondary Shared Move (high: CCC; low: AAA/BBB)"}}));
  // A k of 0 gives no labels at all, whatever the tickers are.
  EXPECT_TRUE(default_factor_labels(model_of({"AAA", "BBB"}, 0, {})).empty());
  // With no tickers there is still one label per factor, with high n/a and an empty low list.
  EXPECT_EQ(default_factor_labels(model_of({}, 1, {})),
            (FactorLabels{{"factor_1_contrib", "Primary Shared Move (high: n/a; low: )"}}));
}

TEST(ParseFactorLabels, Entries) {
  // Only the first comma or tab splits a line, so later commas stay in the label. A bare number
  // becomes the factor_N_contrib key.
  EXPECT_EQ(parse_factor_labels("factor,label\n1,Market\n2,Size, value tilt\n3\tRates\n"),
            (FactorLabels{{"factor_1_contrib", "Market"},
                          {"factor_2_contrib", "Size, value tilt"},
                          {"factor_3_contrib", "Rates"}}));
  // Header in any letter case, CRLF endings, blank and comment lines, a later entry replacing an
  // earlier one, names already in key form, blanks around both sides.
  EXPECT_EQ(parse_factor_labels("Factor_Name,Label\r\n\r\n# comment\r\n  factor_1 , Market \r\n"
                                "factor_1_contrib,Beta\r\n\t4\t Momentum\t\r\n"),
            (FactorLabels{{"factor_1_contrib", "Beta"}, {"factor_4_contrib", "Momentum"}}));
  // A header text after line 1 is an entry; so is one that follows a comment.
  EXPECT_EQ(parse_factor_labels("# labels\nfactor,label\n"),
            (FactorLabels{{"factor_factor_contrib", "label"}}));
  // The header is skipped only as the very first line, so header text on a later line becomes an
  // entry keyed factor_name_contrib.
  EXPECT_EQ(parse_factor_labels("1,A\nfactor_name,label"),
            (FactorLabels{{"factor_1_contrib", "A"}, {"factor_name_contrib", "label"}}));
  EXPECT_TRUE(parse_factor_labels("").empty());
  // Text holding only the header gives no labels, as does empty text.
  EXPECT_TRUE(parse_factor_labels("factor,label").empty());
  // A label in CSV quotes is shown without them, as a CSV writer or a spreadsheet writes it.
  EXPECT_EQ(
      parse_factor_labels("2,\"Size, value tilt\"\n\"3\", \"The \"\"Q\"\" factor\" \n4,\"Open, to the end\n"
                          "5,Say \"hi\"\n"),
      (FactorLabels{{"factor_2_contrib", "Size, value tilt"},
                    {"factor_3_contrib", "The \"Q\" factor"},
                    {"factor_4_contrib", "Open, to the end"},
                    {"factor_5_contrib", "Say \"hi\""}}));
}

TEST(ParseFactorLabels, Errors) {
  // A line whose trimmed text has no separator is refused as not factor,label. A line with a
  // separator but an empty side, including an empty quoted label, is refused as missing factor or
  // label. "3\t\t" trims to "3", so it falls in the first kind.
  const std::pair<std::string, std::string> cases[] = {
      {"1,Market\n4\n5,Value\n", "invalid factor label line '4'; expected factor,label"},
      {"  momentum  \n", "invalid factor label line 'momentum'; expected factor,label"},
      {",Rates\n", "invalid factor label line ',Rates'; factor and label are required"},
      {"3, \n", "invalid factor label line '3,'; factor and label are required"},
      {"3\t\t\n", "invalid factor label line '3'; expected factor,label"},
      {"3,\"\"\n", "invalid factor label line '3,\"\"'; factor and label are required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::testing::error_of([&] { parse_factor_labels(c.first); }), c.second) << c.first;
  }
}

class WorstDayTest : public ::testing::Test {
 protected:
  // Each call writes the same file name, so it overwrites the CSV of the step before.
  fs::path write(const std::string& text) { return scratch_.write("attribution.csv", text); }

  // An empty focus returns every factor contribution column, sorted by name, as the first day test
  // shows.
  std::optional<WorstAttributionDay> worst(const std::string& text, std::vector<std::string> focus = {}) {
    return find_worst_attribution_day(write(text), focus);
  }

  std::string error_of(const std::string& text) {
    return base::testing::error_of([&] { worst(text); });
  }

  base::testing::ScratchDir scratch_;
};

TEST_F(WorstDayTest, LowestTotalWithSortedContributions) {
  // Columns may come in any order, and other columns such as note are ignored. Of the totals 0.5,
  // -0.4 and -0.1, -0.4 is lowest, so its date is returned with its blanks kept.
  const auto day = worst(
      "total_factor_contrib,factor_2_contrib,date,factor_1_contrib,note\n"
      "0.5,0.2,2024-01-02,0.3,x\n"
      "-0.4,0.1, 2024-01-03 ,-0.5,y\n"
      "-0.1,-0.05,2024-01-04,-0.05,z\n");
  ASSERT_TRUE(day);
  EXPECT_EQ(*day, (WorstAttributionDay{
                      " 2024-01-03 ", {{"factor_1_contrib", -0.5}, {"factor_2_contrib", 0.1}}, -0.4}));
}

TEST_F(WorstDayTest, TotalsThatDoNotRead) {
  struct Case {
    std::string name;
    std::string rows;
    std::optional<std::string> date;
  };
  // The first of equal totals wins. Empty cells and n/a read as 0, NaN rows are skipped, and -inf
  // is a number. A blank before the sign stops " -0.5" from reading as -0.5.
  const Case cases[] = {
      {"the first of equal totals", "a,-1\nb,-1\nc,2\n", "a"},
      {"an empty total counts as 0", "a,1\nb,\nc,2\n", "b"},
      {"a blank before the sign does not read", "a,-0.1\nb, -0.5\n", "a"},
      {"n/a counts as 0", "a,0.5\nb,n/a\n", "b"},
      {"exponent notation reads", "a,-1e-4\nb,-1e-3\n", "b"},
      {"a NaN first row is passed over", "a,NaN\nb,0.5\nc,0.7\n", "b"},
      {"a NaN later row is passed over", "a,0.5\nb,nan\nc,0.7\n", "a"},
      {"only NaN totals give no worst day", "a,NaN\nb,NaN\n", std::nullopt},
      {"negative infinity is a number", "a,-5\nb,-inf\n", "b"},
      {"no data rows", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto day = worst("date,total_factor_contrib\n" + c.rows);
    EXPECT_EQ(day ? std::optional<std::string>(day->date) : std::nullopt, c.date) << c.name;
    if (day) {
      // With only date and total columns there are no contribution columns to return.
      EXPECT_TRUE(day->contributions.empty()) << c.name;
    }
  }
}

TEST_F(WorstDayTest, FocusKeysPickTheColumns) {
  const std::string text =
      "date,factor_1_contrib,factor_2_contrib,factor_3_contrib,total_factor_contrib\n"
      "2024-01-02,-0.3,x,0.2,-0.1\n";
  EXPECT_EQ(worst(text, {"factor_1_contrib", "factor_3_contrib"})->contributions,
            (std::vector<report::NamedValue>{{"factor_1_contrib", -0.3}, {"factor_3_contrib", 0.2}}));
  // A focus cell that is not a number, here x, comes back as 0.
  EXPECT_EQ(worst(text, {"factor_2_contrib"})->contributions,
            (std::vector<report::NamedValue>{{"factor_2_contrib", 0.0}}));
  // A focus key with no column is dropped rather than refused.
  EXPECT_TRUE(worst(text, {"factor_9_contrib"})->contributions.empty());
}

TEST_F(WorstDayTest, Errors) {
  EXPECT_EQ(error_of("factor_1_contrib\n1\n"), "attribution.csv missing total_factor_contrib column");
  // Column names are matched with exact case, so Date is not the date column.
  EXPECT_EQ(error_of("Date,total_factor_contrib\n"), "attribution.csv missing date column");
  // CSV reader errors pass through unchanged, naming the record, line and byte.
  EXPECT_EQ(error_of("date,total_factor_contrib\n2024-01-02,1,2\n"),
            "CSV error: record 1 (line: 2, byte: 26): found record with 3 fields, but the previous "
            "record has 2 fields");
  EXPECT_EQ(error_of("date,total_factor_contrib\n2024-01-02,\xff\n"),
            "CSV parse error: record 1 (line 2, field: 1, byte: 26): invalid utf-8: invalid UTF-8 in "
            "field 1 near byte index 0");
}

TEST_F(WorstDayTest, LabelsFileReadErrors) {
  EXPECT_EQ(read_factor_labels(write("1,Market\n")), (FactorLabels{{"factor_1_contrib", "Market"}}));
  // A labels file must be valid UTF-8, so a single stray byte fails the whole read.
  EXPECT_EQ(base::testing::error_of([&] { read_factor_labels(write("1,M\xe4rket\n")); }),
            "stream did not contain valid UTF-8");
  // A missing file gives the system's message, without the path.
  EXPECT_EQ(base::testing::error_of([&] { read_factor_labels(scratch_.path() / "missing.csv"); }),
            "No such file or directory");
}

}  // namespace
}  // namespace tallowmere::explain
