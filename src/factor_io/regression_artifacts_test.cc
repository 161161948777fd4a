/*
 * Checks write_regression_artifacts byte for byte against a hand-built RegressionFit. It covers
 * key order, escaping and number layout in the JSON, decimals and record order in the CSV,
 * replacement on a second write, non-finite values, repeated factor names, and the bare
 * operating-system text of failures. The fixture gives each test a fresh scratch directory; slurp
 * reads a whole file back.
 */
#include "factor_io/regression_artifacts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/error.h"
#include "base/test_files.h"
#include "factor_io/test_support.h"

namespace tallowmere::factor_io {
namespace {

namespace fs = std::filesystem;
using factor_core::RegressionFit;

using base::testing::kInf;
using base::testing::kNaN;

using testing::day;
using testing::slurp;

// A fit with hand-picked values (not a solve).
RegressionFit tiny_fit() {
  // Values are chosen to exercise formatting, not taken from a solve: a repeated date, a name that
  // needs JSON escapes, a tiny beta, a negative-zero fitted value and a residual_std large enough
  // for exponent form.
  RegressionFit fit;
  fit.dates = {day(3), day(1), day(3)};
  fit.factor_names = {"SMB", "MKT", "a \"q\" \\ b"};
  fit.betas = {-0.5, 1.25, 3e-7};
  fit.portfolio_returns = {0.1, -0.00001234567891, 0.0};
  fit.fitted_returns = {0.123456789012345, 2.0, -0.0};
  fit.residuals = {0.1 - 0.123456789012345, -2.00001234567891, 0.0};
  fit.alpha = 0.001;
  fit.r2 = 0.75;
  fit.residual_std = 1e16;
  fit.observations = 3;
  return fit;
}

class RegressionArtifacts : public ::testing::Test {
 protected:
  // dir_ is declared after scratch_, so scratch_ is built first and its path exists when dir_ is
  // initialised; the declaration order matters.
  base::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
};

// Keys sorted at both levels, names escaped, numbers in the shortest round-trip layout, no line
// feed at the end; the rows keep the fit's date order, repeats included.
TEST_F(RegressionArtifacts, WritesBothFilesIntoNewParents) {
  // Neither level exists yet, so the write has to create the missing parents.
  const fs::path out = dir_ / "a" / "b";
  write_regression_artifacts(out, tiny_fit());
  // Keys compare by bytes, so MKT and SMB come before the lowercase escaped name; 3e-7 and 1e16
  // print in shortest form as 3e-7 and 1e+16.
  EXPECT_EQ(slurp(out / "regression.json"),
            "{\n"
            "  \"alpha\": 0.001,\n"
            "  \"beta\": {\n"
            "    \"MKT\": 1.25,\n"
            "    \"SMB\": -0.5,\n"
            "    \"a \\\"q\\\" \\\\ b\": 3e-7\n"
            "  },\n"
            "  \"method\": \"ols_known_factor_regression\",\n"
            "  \"observations\": 3,\n"
            "  \"r2\": 0.75,\n"
            "  \"residual_std\": 1e+16\n"
            "}");
  // -0.00001234567891 rounds at ten decimals to -0.0000123457, and the negative-zero fitted value
  // keeps its sign as -0.0000000000.
  EXPECT_EQ(slurp(out / "regression_residuals.csv"),
            "date,portfolio_return,fitted_return,residual\n"
            "2024-01-04,0.1000000000,0.1234567890,-0.0234567890\n"
            "2024-01-02,-0.0000123457,2.0000000000,-2.0000123457\n"
            "2024-01-04,0.0000000000,-0.0000000000,0.0000000000\n");

  // A second write replaces both files.
  RegressionFit fewer = tiny_fit();
  // Only observations and alpha change, yet the expected CSV has just its first record, so the
  // record count follows observations rather than the vectors' length.
  fewer.observations = 1;
  fewer.alpha = 2.0;
  write_regression_artifacts(out, fewer);
  EXPECT_NE(slurp(out / "regression.json").find("\"alpha\": 2.0,"), std::string::npos);
  EXPECT_EQ(slurp(out / "regression_residuals.csv"),
            "date,portfolio_return,fitted_return,residual\n"
            "2024-01-04,0.1000000000,0.1234567890,-0.0234567890\n");
}

TEST_F(RegressionArtifacts, NonFiniteValuesAndRepeatedNames) {
  RegressionFit fit = tiny_fit();
  // F occurs twice and its later beta, NaN, is the one kept; like NaN, G's infinity is written as
  // null.
  fit.factor_names = {"F", "G", "F"};
  fit.betas = {1.0, kInf, kNaN};
  fit.alpha = kNaN;
  fit.portfolio_returns = {kNaN, kInf, -kInf};
  write_regression_artifacts(dir_, fit);
  // The later column of a repeated name keeps its beta.
  EXPECT_EQ(slurp(dir_ / "regression.json"),
            "{\n"
            "  \"alpha\": null,\n"
            "  \"beta\": {\n"
            "    \"F\": null,\n"
            "    \"G\": null\n"
            "  },\n"
            "  \"method\": \"ols_known_factor_regression\",\n"
            "  \"observations\": 3,\n"
            "  \"r2\": 0.75,\n"
            "  \"residual_std\": 1e+16\n"
            "}");
  const std::string csv = slurp(dir_ / "regression_residuals.csv");
  EXPECT_NE(csv.find("\n2024-01-04,NaN,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n2024-01-02,inf,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n2024-01-04,-inf,"), std::string::npos) << csv;
}

TEST_F(RegressionArtifacts, FailuresCarryTheSystemText) {
  // A plain file stands where a parent directory must go, so creating the directories fails; the
  // expected message is the system text alone, with no path added.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  try {
    write_regression_artifacts(dir_ / "file" / "out", tiny_fit());
    ADD_FAILURE() << "expected a failure";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "Not a directory");
  }
  // regression.json that is a directory: the JSON file cannot be created, the CSV is untouched.
  fs::create_directories(dir_ / "out" / "regression.json");
  try {
    write_regression_artifacts(dir_ / "out", tiny_fit());
    ADD_FAILURE() << "expected a failure";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "Is a directory");
  }
  EXPECT_FALSE(fs::exists(dir_ / "out" / "regression_residuals.csv"));
}

}  // namespace
}  // namespace tallowmere::factor_io
