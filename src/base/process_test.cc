#include "base/process.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "base/error.h"

namespace tallowmere::base {
namespace {

TEST(RunProcessDeathTest, ExitStatuses) {
  char arg0[] = "tallowmere";
  char* argv[] = {arg0, nullptr};
  EXPECT_EXIT(std::exit(run_process(1, argv, [](int, char**) { return 0; })), testing::ExitedWithCode(0),
              "^$");
  EXPECT_EXIT(std::exit(run_process(1, argv, [](int, char**) -> int { throw Error("boom"); })),
              testing::ExitedWithCode(1), "^Error: boom\n$");
  // An exception that is not an Error is a bug: status 101 with the runtime diagnostic.
  EXPECT_EXIT(std::exit(run_process(1, argv,
                                    [](int, char**) -> int {
                                      std::vector<int> v;
                                      return v.at(3);
                                    })),
              testing::ExitedWithCode(101), "thread 'main' panicked at .*uncaught exception");
}

}  // namespace
}  // namespace tallowmere::base
