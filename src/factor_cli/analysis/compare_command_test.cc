// Starts threads: run_analyze_compare reads the two reports side by side.
#include "factor_cli/analysis/compare_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "factor_cli/analysis/test_files.h"

namespace tallowmere::analysis {
namespace {

namespace fs = std::filesystem;

// The output directories are created before the inputs are read, so they exist after a read
// failure while no report does.
TEST(RunAnalyzeCompare, OutputDirectoryExistsAfterAReadFailure) {
  testing::ScratchDir dir;
  const fs::path& root = dir.path();
  options::AnalyzeCompareArgs args;
  args.base = (root / "missing.json").string();
  args.new_ = (root / "also_missing.json").string();
  args.out = (root / "a/b/cmp.md").string();
  EXPECT_EQ(testing::error_of([&] { run_analyze_compare(args); }),
            "failed to read base json '" + args.base + "': No such file or directory");
  EXPECT_TRUE(fs::is_directory(root / "a/b"));
  EXPECT_FALSE(fs::exists(root / "a/b/cmp.md"));
}

}  // namespace
}  // namespace tallowmere::analysis
