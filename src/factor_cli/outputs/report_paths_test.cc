/*
 * Checks the path helpers against case tables: which side of the markdown/JSON pair keeps the
 * given path, how a default artifact name joins prefix and stem, how an option record's format
 * picks the extension, and, in a scratch directory, how parent folders are made or refused.
 */
#include "factor_cli/outputs/report_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/error.h"
#include "base/test_files.h"

namespace tallowmere::outputs {
namespace {

namespace fs = std::filesystem;

TEST(SplitReportPaths, ExtensionDecidesWhichSideKeepsThePath) {
  struct Case {
    const char* out;
    const char* markdown;
    const char* json;
  };
  // ".json" has no extension, so it is the markdown path and gains ".json"; the dot in the folder
  // "a.b" never counts, since only the file name's last dot does.
  const Case cases[] = {
      {"out/report.json", "out/report.md", "out/report.json"},
      {"out/report.JSON", "out/report.md", "out/report.JSON"},
      {"out/report.md", "out/report.md", "out/report.json"},
      {"out/report", "out/report", "out/report.json"},
      {"out/report.html", "out/report.html", "out/report.json"},
      {".json", ".json", ".json.json"},
      {"a.b/report.v2.json", "a.b/report.v2.md", "a.b/report.v2.json"},
  };
  for (const auto& c : cases) {
    ReportPaths got = split_report_paths(c.out);
    EXPECT_EQ(got.markdown.string(), c.markdown) << c.out;
    EXPECT_EQ(got.json.string(), c.json) << c.out;
  }
}

TEST(DefaultArtifactPath, StemPrefixAndExtension) {
  struct Case {
    bool drivers;
    const char* input;
    bool json;
    const char* expected;
  };
  // Cases cover the prefix kept in any case, a stem equal to the prefix's letters without its
  // underscore, a blank stem, a dotted stem losing its last part, and an empty input.
  const Case cases[] = {
      {false, "data/orders.csv", false, "artifacts/investigate_orders.md"},
      {false, "data/orders.csv", true, "artifacts/investigate_orders.json"},
      {false, "data/Investigate_Q1.csv", false, "artifacts/Investigate_Q1.md"},
      {false, "data/investigate.csv", false, "artifacts/investigate_investigate.md"},
      {false, "data/   .csv", false, "artifacts/investigate_analysis.md"},
      {false, "data/sales.v2.csv", false, "artifacts/investigate_sales.md"},
      {true, "data/Drivers_March.csv", true, "artifacts/Drivers_March.json"},
      {true, "sales.csv", false, "artifacts/drivers_sales.md"},
      {true, "sales.csv", true, "artifacts/drivers_sales.json"},
      {true, "", false, "artifacts/drivers_analysis.md"},
      // A name in a legacy encoding is kept readable: the stray byte becomes U+FFFD.
      {true, "data/caf\xE9.csv", false, "artifacts/drivers_caf\xEF\xBF\xBD.md"},
  };
  for (const auto& c : cases) {
    fs::path got =
        c.drivers ? drivers_artifact_path(c.input, c.json) : investigate_artifact_path(c.input, c.json);
    EXPECT_EQ(got.string(), c.expected) << c.input;
  }
}

TEST(DefaultArtifactPath, FromOptionRecords) {
  // A record left at its default format gives the markdown path like Md; only Json switches to
  // .json.
  options::AnalyzeDriversArgs d;
  d.input = "data/sales.csv";
  EXPECT_EQ(drivers_artifact_path(d).string(), "artifacts/drivers_sales.md");
  d.output_format = options::OutputFormat::Md;
  EXPECT_EQ(drivers_artifact_path(d).string(), "artifacts/drivers_sales.md");
  d.output_format = options::OutputFormat::Json;
  EXPECT_EQ(drivers_artifact_path(d).string(), "artifacts/drivers_sales.json");
  options::AnalyzeInvestigateArgs i;
  i.input = "data/orders.csv";
  i.output_format = options::OutputFormat::Json;
  EXPECT_EQ(investigate_artifact_path(i).string(), "artifacts/investigate_orders.json");
}

class EnsureParentDirTest : public ::testing::Test {
 protected:
  base::testing::ScratchDir scratch_;
  const fs::path root_ = scratch_.path();
};

TEST_F(EnsureParentDirTest, CreatesMissingAncestors) {
  ensure_parent_dir("report.md");  // a bare file name: nothing to create
  ensure_parent_dir(root_ / "a/b/c/report.md");
  EXPECT_TRUE(fs::is_directory(root_ / "a/b/c"));
  ensure_parent_dir(root_ / "a/b/c/report.md");  // existing directories are fine
}

TEST_F(EnsureParentDirTest, FileInTheWayFailsNamingTheFolder) {
  // A regular file "a" stands where a folder must go, so creating "a/b" fails with ENOTDIR, and
  // the message names "a/b", the folder asked for, not the file.
  std::ofstream(root_ / "a") << "x";
  try {
    ensure_parent_dir(root_ / "a/b/report.md");
    // Reached only if ensure_parent_dir returned without throwing.
    FAIL() << "expected an error";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot create report folder '" + (root_ / "a/b").string() + "': Not a directory");
  }
}

}  // namespace
}  // namespace tallowmere::outputs
