#include "factor_cli/analysis/compare_command.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/error.h"

namespace tallowmere::analysis {
namespace {

namespace fs = std::filesystem;

class RunAnalyzeCompareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tm_compare_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// The output directories are created before the inputs are read, so they exist after a read
// failure while no report does.
TEST_F(RunAnalyzeCompareTest, OutputDirectoryExistsAfterAReadFailure) {
  options::AnalyzeCompareArgs args;
  args.base = (root_ / "missing.json").string();
  args.new_ = (root_ / "also_missing.json").string();
  args.out = (root_ / "a/b/cmp.md").string();
  try {
    run_analyze_compare(args);
    FAIL() << "expected an error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "failed to read base json '" + args.base + "': No such file or directory");
  }
  EXPECT_TRUE(fs::is_directory(root_ / "a/b"));
  EXPECT_FALSE(fs::exists(root_ / "a/b/cmp.md"));
}

}  // namespace
}  // namespace tallowmere::analysis
