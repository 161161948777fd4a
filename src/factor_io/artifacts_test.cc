/*
 * Tests the artifact directory through its public write and read functions: the exact factors.json
 * text, CSV formatting, round trips, all-or-nothing replacement, and the wording of decode, shape
 * and system errors. The Artifacts fixture gives each test a scratch directory. read_error plants
 * any text as factors.json and returns the read's error message. factors_json_text renders a
 * summary through the real writer, so cases can be made by editing valid text. tiny builds
 * hand-chosen models whose values exercise number formatting and CSV quoting.
 */
#include "factor_io/artifacts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/test_files.h"
#include "factor_io/test_support.h"

namespace tallowmere::factor_io {
namespace {

namespace fs = std::filesystem;

using testing::day;
using testing::slurp;

// Every record ends in a line feed, so this counts records: a header and 25 rows give 26.
size_t line_count(const fs::path& path) {
  const std::string text = slurp(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A small model with hand-picked values (not a fit): `dates` days, tickers A and "B,C".
ArtifactSummary tiny(size_t dates = 3) {
  ArtifactSummary s;
  for (size_t t = 0; t < dates; ++t) s.model.dates.push_back(day(static_cast<int>(t)));
  s.model.tickers = {"A", "B,C"};
  s.model.k = 2;
  s.model.explained_variance_ratio = {0.75, 0.25};
  for (size_t t = 0; t < dates; ++t) {
    const double x = static_cast<double>(t) + 0.5;
    s.model.factor_returns.push_back({x, -x / 3.0});
    s.model.standardized_returns.push_back({x * 1e-7, 1e16 * x});
  }
  s.model.loadings = {{0.123456789, -0.5}, {1.0, 0.0}};
  // The outliers are listed by decreasing abs_residual, the order the header says is written.
  s.top_outliers = {{day(1), -0.3, 0.3}, {day(0), 0.2, 0.2}};
  return s;
}

// Every row is a copy of row, so the attribution header's width follows row's length.
Matrix contributions(size_t rows, std::vector<double> row) { return Matrix(rows, row); }

class Artifacts : public ::testing::Test {
 protected:
  // Writes the text unchecked and returns read_artifact_summary's error message, or <no error>
  // when the read succeeds.
  std::string read_error(const std::string& json) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "factors.json", std::ios::binary) << json;
    return base::testing::error_of([&] { read_artifact_summary(dir_); });
  }
  // The text of factors.json as write_factor_artifacts writes it for `s`, from a folder beside
  // dir_. factors.json is written first and alone depends on the whole model, so the shape tests
  // may hand in a model whose counts disagree.
  std::string factors_json_text(const ArtifactSummary& s) const {
    const fs::path dir = scratch_.path() / "json";
    // One contribution row of one value keeps write_attribution from throwing on empty input. The
    // CSV files are discarded with the folder.
    write_factor_artifacts(dir, s.model, contributions(1, {0.0}), s.top_outliers, s.weights);
    std::string text = slurp(dir / "factors.json");
    fs::remove_all(dir);
    return text;
  }
  base::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path() / "out";  // made by the test that needs it
};

TEST_F(Artifacts, FactorsJsonLayout) {
  ArtifactSummary s = tiny(1);
  // resize(1) keeps only the first outlier, day(1), which is why the date below is 2024-01-02.
  s.top_outliers.resize(1);
  // Floats use their shortest round-trip text but keep .0 on whole numbers, as in 1.0 and
  // 5000000000000000.0.
  EXPECT_EQ(factors_json_text(s),
            "{\n"
            "  \"model\": {\n"
            "    \"dates\": [\n"
            "      \"2024-01-01\"\n"
            "    ],\n"
            "    \"tickers\": [\n"
            "      \"A\",\n"
            "      \"B,C\"\n"
            "    ],\n"
            "    \"k\": 2,\n"
            "    \"explained_variance_ratio\": [\n"
            "      0.75,\n"
            "      0.25\n"
            "    ],\n"
            "    \"factor_returns\": [\n"
            "      [\n"
            "        0.5,\n"
            "        -0.16666666666666666\n"
            "      ]\n"
            "    ],\n"
            "    \"loadings\": [\n"
            "      [\n"
            "        0.123456789,\n"
            "        -0.5\n"
            "      ],\n"
            "      [\n"
            "        1.0,\n"
            "        0.0\n"
            "      ]\n"
            "    ],\n"
            "    \"standardized_returns\": [\n"
            "      [\n"
            "        5e-8,\n"
            "        5000000000000000.0\n"
            "      ]\n"
            "    ]\n"
            "  },\n"
            "  \"top_outliers\": [\n"
            "    {\n"
            "      \"date\": \"2024-01-02\",\n"
            "      \"residual\": -0.3,\n"
            "      \"abs_residual\": 0.3\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST_F(Artifacts, WriteThenReadGivesTheSameSummary) {
  const ArtifactSummary s = tiny(25);
  // Two levels of missing parents check that the writer creates them.
  write_factor_artifacts(dir_ / "a" / "b", s.model, contributions(25, {0.1, -0.1}), s.top_outliers);
  EXPECT_EQ(read_artifact_summary(dir_ / "a" / "b"), s);
  // The directory writer and the json-only helper must give the same bytes for equal weights.
  EXPECT_EQ(slurp(dir_ / "a" / "b" / "factors.json"), factors_json_text(s));
}

// The weights' source follows "top_outliers" only where weights were given: a file of equal
// weights is laid out as before the key existed, and such a file reads as equal weights.
TEST_F(Artifacts, WeightsSourceOnlyWhereWeightsWereGiven) {
  ArtifactSummary s = tiny(1);
  const std::string equal = factors_json_text(s);
  // Equal weights end with the outlier array's bracket and the object's brace, with no weights
  // key.
  EXPECT_TRUE(equal.ends_with("    }\n  ]\n}")) << equal;
  for (const auto& [source, name] :
       {std::pair{WeightsSource::Portfolio, "portfolio"}, std::pair{WeightsSource::Holdings, "holdings"}}) {
    s.weights = source;
    const std::string text = factors_json_text(s);
    // Dropping the final line feed and brace and appending the key gives the expected text, so the
    // key is the last field, after top_outliers.
    EXPECT_EQ(text, equal.substr(0, equal.size() - 2) + ",\n  \"weights\": \"" + name + "\"\n}");
    write_factor_artifacts(dir_, s.model, contributions(1, {0.0}), s.top_outliers, s.weights);
    EXPECT_EQ(read_artifact_summary(dir_), s) << name;
  }
  // The equal-weights text itself reads without error.
  EXPECT_EQ(read_error(equal), "<no error>");
  write_factor_artifacts(dir_, s.model, contributions(1, {0.0}), s.top_outliers);
  EXPECT_EQ(read_artifact_summary(dir_).weights, WeightsSource::Equal);
  const std::string file = (dir_ / "factors.json").string();
  EXPECT_EQ(
      read_error(equal.substr(0, equal.size() - 2) + ",\n  \"weights\": \"equal\"\n}"),
      "invalid factors.json '" + file +
          "': unknown weights 'equal', expected \"portfolio\" or \"holdings\" at line 50 column 20; run "
          "factors fit again to rewrite it");
  // A value of any length is quoted cut, with its length.
  EXPECT_EQ(read_error(equal.substr(0, equal.size() - 2) + ",\n  \"weights\": \"" + std::string(5000, 'w') +
                       "\"\n}"),
            "invalid factors.json '" + file + "': unknown weights '" + std::string(77, 'w') +
                "...' (5000 bytes in all), expected \"portfolio\" or \"holdings\" at line 50 column 5015; "
                "run factors "
                "fit again to rewrite it");
}

TEST_F(Artifacts, CsvFiles) {
  ArtifactSummary s = tiny(25);
  // Fifteen identical tiny outliers. Both values round to zero at eight decimals, and the residual
  // keeps its minus sign.
  std::vector<OutlierDay> fifteen(15, OutlierDay{day(3), -1e-9, 1e-9});
  Matrix c = contributions(25, {0.1, -0.1});
  // The second row's total, 0.123456788, rounds to 0.12345679.
  c[1] = {-0.000000001, 0.123456789};
  write_factor_artifacts(dir_, s.model, c, fifteen);
  EXPECT_EQ(slurp(dir_ / "exposures.csv"),
            "ticker,factor_1,factor_2\n"
            "A,0.12345679,-0.50000000\n"
            "\"B,C\",1.00000000,0.00000000\n");
  const std::string attribution = slurp(dir_ / "attribution.csv");
  // The first 150 characters are the header and the first two data lines: 60 + 45 + 45.
  EXPECT_EQ(attribution.substr(0, 150),
            "date,factor_1_contrib,factor_2_contrib,total_factor_contrib\n"
            "2024-01-01,0.10000000,-0.10000000,0.00000000\n"
            "2024-01-02,-0.00000000,0.12345679,0.12345679\n");
  EXPECT_EQ(line_count(dir_ / "attribution.csv"), 26u);
  EXPECT_EQ(line_count(dir_ / "outliers.csv"), 16u);
  // 65 characters are the 27-character header, one 34-character row, and the 2024 that starts the
  // next row.
  EXPECT_EQ(slurp(dir_ / "outliers.csv").substr(0, 65),
            "date,residual,abs_residual\n2024-01-04,-0.00000000,0.00000000\n2024");

  // Writing again replaces the files.
  write_factor_artifacts(dir_, s.model, contributions(2, {1.0}), {});
  EXPECT_EQ(slurp(dir_ / "outliers.csv"), "date,residual,abs_residual\n");
  EXPECT_EQ(slurp(dir_ / "attribution.csv"),
            "date,factor_1_contrib,total_factor_contrib\n2024-01-01,1.00000000,1.00000000\n"
            "2024-01-02,1.00000000,1.00000000\n");
}

// The four files are one model: a failure at the third (no contribution rows) replaces none of
// them, the two already complete included, and leaves no temporary file.
TEST_F(Artifacts, AFailurePartWayReplacesNoFile) {
  fs::create_directories(dir_);
  // Recognizable old contents show whether any file was replaced.
  for (const char* name : {"factors.json", "exposures.csv", "attribution.csv", "outliers.csv"})
    std::ofstream(dir_ / name) << "old " << name;
  const ArtifactSummary s = tiny();
  try {
    // An empty contributions matrix throws at the third file, attribution.csv.
    write_factor_artifacts(dir_, s.model, {}, s.top_outliers);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "empty contributions");
  }
  // Exactly the four old names remain, so no temporary file is left beside them.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"attribution.csv", "exposures.csv", "factors.json", "outliers.csv"}));
  for (const std::string& name : names) EXPECT_EQ(slurp(dir_ / name), "old " + name);
}

TEST_F(Artifacts, WriteFailuresAreTheSystemsText) {
  fs::create_directories(dir_);
  // dir_/file is a regular file, so making a directory beneath it fails with the system's text.
  std::ofstream(dir_ / "file") << "x";
  const ArtifactSummary s = tiny();
  try {
    write_factor_artifacts(dir_ / "file" / "out", s.model, contributions(3, {1.0}), {});
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "Not a directory");
  }
}

TEST_F(Artifacts, ReadErrors) {
  const std::string good = factors_json_text(tiny(1));
  ArtifactSummary with_nan = tiny(1);
  // NaN is written as null, which the reader refuses where a number is expected.
  with_nan.model.factor_returns[0][1] = std::numeric_limits<double>::quiet_NaN();
  std::string without_k = good;
  // 12 characters is the whole k line: four spaces, the quoted k, a colon, a space, 2, a comma and
  // a line feed.
  without_k.erase(without_k.find("    \"k\": 2,\n"), 12);
  std::string extra_key = good;
  // An unknown key with nested content is skipped without error.
  extra_key.insert(extra_key.find("    \"k\""), "    \"note\": {\"any\": [1, null]},\n");
  std::string twice_k = good;
  // A second k placed before the first is refused as a duplicate.
  twice_k.insert(twice_k.find("    \"k\""), "    \"k\": 3,\n");
  std::string bad_date = good;
  // Day 32 is still a string in date form, but the date parser refuses it as out of range.
  bad_date.replace(bad_date.find("2024-01-01"), 10, "2024-01-32");
  std::string number_date = good;
  // 12 characters are the quoted date with its quotes, so the date becomes a bare integer.
  number_date.replace(number_date.find("\"2024-01-01\""), 12, "20240101");
  struct Case {
    std::string name, text, message;
  };
  const Case cases[] = {
      {"good", good, "<no error>"},
      {"trailing blanks", good + "  \n\n", "<no error>"},
      {"extra key", extra_key, "<no error>"},
      {"NaN written as null", factors_json_text(with_nan),
       "invalid type: null, expected f64 at line 18 column 12"},
      {"no k", without_k, "missing field `k` at line 36 column 3"},
      {"k twice", twice_k, "duplicate field `k` at line 11 column 8"},
      {"second value", good + "\n{}", "trailing characters at line 51 column 1"},
      {"text after", good + " x", "trailing characters at line 50 column 3"},
      {"bad date", bad_date, "input is out of range at line 4 column 18"},
      {"number date", number_date,
       "invalid type: integer `20240101`, expected a formatted date string at line 5 column 0"},
      {"array", "[]", "invalid type: sequence, expected struct ArtifactSummary at line 1 column 1"},
      {"model null", "{\"model\": null}",
       "invalid type: null, expected struct FactorModel at line 1 column 14"},
      {"outlier number", "{\"top_outliers\": [1]}",
       "invalid type: integer `1`, expected struct OutlierDay at line 1 column 20"},
      {"no model", "{\"top_outliers\": []}", "missing field `model` at line 1 column 20"},
      {"not json", "model", "expected value at line 1 column 1"},
  };
  // The decoder's message names no file; the reader adds it, and a hint.
  const std::string file = (dir_ / "factors.json").string();
  for (const auto& c : cases) {
    const std::string want = c.message == "<no error>" ? c.message
                                                       : "invalid factors.json '" + file + "': " + c.message +
                                                             "; run factors fit again to rewrite it";
    EXPECT_EQ(read_error(c.text), want) << c.name;
  }
  // With the directory gone, the system's text passes through without the invalid factors.json
  // wording.
  fs::remove_all(dir_);
  try {
    read_artifact_summary(dir_);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "No such file or directory");
  }
}

// Counts that disagree are refused when the file is read, naming the file and the field, before
// report or explain size anything by them (a k of 2^64 - 1 once had explain allocate labels
// until memory ran out).
TEST_F(Artifacts, ShapeErrors) {
  // Edits a consistent model and renders it through the writer, which writes the counts as given.
  auto with = [this](auto change) {
    ArtifactSummary s = tiny(3);
    change(s.model);
    return factors_json_text(s);
  };
  std::string huge_k = factors_json_text(tiny(3));
  // The 6 characters "k": 2 become the largest unsigned 64-bit value. It decodes as an integer and
  // must then fail the range check.
  huge_k.replace(huge_k.find("\"k\": 2"), 6, "\"k\": 18446744073709551615");
  struct Case {
    std::string name, text, message;
  };
  const Case cases[] = {
      {"k of 2^64 - 1", huge_k,
       "`model.k` is 18446744073709551615 but must lie between 1 and the length of `model.tickers` (2)"},
      {"k of 0", with([](FactorModel& m) { m.k = 0; }),
       "`model.k` is 0 but must lie between 1 and the length of `model.tickers` (2)"},
      {"k above the tickers", with([](FactorModel& m) { m.k = 3; }),
       "`model.k` is 3 but must lie between 1 and the length of `model.tickers` (2)"},
      {"a ratio too many", with([](FactorModel& m) { m.explained_variance_ratio.push_back(0.0); }),
       "the length of `model.explained_variance_ratio` is 3 but `model.k` is 2"},
      {"a date without factor returns", with([](FactorModel& m) { m.factor_returns.pop_back(); }),
       "the row count of `model.factor_returns` is 2 but `model.dates` has 3 entries"},
      {"a factor return too many", with([](FactorModel& m) { m.factor_returns[1].push_back(0.0); }),
       "the length of row 2 of `model.factor_returns` is 3 but `model.k` is 2"},
      {"a ticker without loadings", with([](FactorModel& m) { m.loadings.pop_back(); }),
       "the row count of `model.loadings` is 1 but `model.tickers` has 2 entries"},
      {"a short loading row", with([](FactorModel& m) { m.loadings[0].pop_back(); }),
       "the length of row 1 of `model.loadings` is 1 but `model.k` is 2"},
      {"no z-scores", with([](FactorModel& m) { m.standardized_returns.clear(); }),
       "the row count of `model.standardized_returns` is 0 but `model.dates` has 3 entries"},
      {"a z-score too many", with([](FactorModel& m) { m.standardized_returns[2].push_back(0.0); }),
       "the length of row 3 of `model.standardized_returns` is 3 but `model.tickers` has 2 entries"},
  };
  const std::string file = (dir_ / "factors.json").string();
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.text), "inconsistent factors.json '" + file + "': " + c.message +
                                      "; run factors fit again to rewrite it")
        << c.name;
  }
}

TEST(ArtifactPaths, FixedOrder) {
  // The order is fixed, and join_path adds no second separator after out/.
  EXPECT_EQ(list_artifact_paths("out"), (std::vector<fs::path>{"out/factors.json", "out/exposures.csv",
                                                               "out/attribution.csv", "out/outliers.csv"}));
  EXPECT_EQ(list_artifact_paths("out/")[0], fs::path("out/factors.json"));
}

}  // namespace
}  // namespace tallowmere::factor_io
