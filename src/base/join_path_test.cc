// join_path, made to run out of memory at each of its allocations in turn (the test programs'
// operator new fails the one chosen: test_files.h).
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/test_files.h"

namespace tallowmere::base {
namespace {

namespace fs = std::filesystem;
// One separator between folder and name unless the folder ends in one, nothing before a name in
// an empty folder, an absolute name alone; dots and doubled separators are kept as written.
TEST(JoinPath, JoinsWithOneSeparatorAndAnAbsoluteNameStandsAlone) {
  struct Case {
    const char* dir;
    const char* name;
    const char* joined;
  };
  const Case cases[] = {
      {"out", "regression.json", "out/regression.json"},
      {"out/", "regression_residuals.csv", "out/regression_residuals.csv"},
      {"", "r.json", "r.json"},
      {"/", "x", "/x"},
      {"a//", "x", "a//x"},
      {"out/.", "x", "out/./x"},
      {"out/..", "x", "out/../x"},
      {"out", "/abs/x", "/abs/x"},
      {"out", "", "out/"},
      {"/tmp/a/b", "c.d.tmp", "/tmp/a/b/c.d.tmp"},
      {"a b/c", "d e", "a b/c/d e"},
  };
  for (const Case& c : cases) {
    const fs::path joined = join_path(c.dir, c.name);
    EXPECT_EQ(joined.native(), c.joined) << "'" << c.dir << "' and '" << c.name << "'";
    // The same path as the library's own join, components and all.
    EXPECT_EQ(joined, fs::path(c.dir) / c.name) << "'" << c.dir << "' and '" << c.name << "'";
  }
}

// Memory that runs out inside a join is a std::bad_alloc like any other, wherever it runs out,
// and leaves nothing behind that cannot be freed. The first case is where the path's own
// operator/ of GCC 12's library fails that way: a folder ending in a separator and a name too long
// to be held inside a path's own text leave a path whose destructor crashes.
TEST(JoinPath, RunningOutOfMemoryIsABadAllocAtEveryAllocation) {
  const std::pair<const char*, const char*> cases[] = {
      {"regress/", "regression_residuals.csv"},
      {"regress", "regression_residuals.csv"},
      {"/tmp/tallowmere/out/", "a_report_of_many_letters.md"},
      {"out/", "/an/absolute/path/of/some/length.md"},
  };
  for (const auto& [dir, name] : cases) {
    SCOPED_TRACE(std::string("'") + dir + "' and '" + name + "'");
    const fs::path folder(dir);
    const std::string expected = (fs::path(dir) / name).native();
    std::string joined;
    testing::with_each_allocation_failing([&] { joined = join_path(folder, name).native(); });
    EXPECT_EQ(joined, expected);
  }
}

}  // namespace
}  // namespace tallowmere::base
