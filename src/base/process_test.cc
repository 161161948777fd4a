#include "base/process.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/huge_pages.h"
#include "base/signals.h"
#include "base/test_files.h"
#include "base/threads.h"

namespace tallowmere::base {
namespace {

TEST(RunProcessDeathTest, ExitStatuses) {
  char arg0[] = "tallowmere";
  char* argv[] = {arg0, nullptr};
  EXPECT_EXIT(std::exit(run_process(1, argv, [](int, char**) { return 0; })), ::testing::ExitedWithCode(0),
              "^$");
  EXPECT_EXIT(std::exit(run_process(1, argv, [](int, char**) -> int { throw Error("boom"); })),
              ::testing::ExitedWithCode(1), "^Error: boom\n$");
  // An exception that is not an Error is a bug: status 101 with the runtime diagnostic.
  EXPECT_EXIT(std::exit(run_process(1, argv,
                                    [](int, char**) -> int {
                                      std::vector<int> v;
                                      return v.at(3);
                                    })),
              ::testing::ExitedWithCode(101), "thread 'main' panicked at .*uncaught exception");
}

// Running out of memory is a limit the user can act on, not a bug: status 1 and one "Error:"
// line naming what was being done where that is known, whether the allocation failed on the main
// thread, on another thread whose failure the main thread throws again (the record pass), in the
// large-array allocator, or where nothing could catch it (then the termination hooks still remove
// the temporary files).
TEST(RunProcessDeathTest, OutOfMemoryIsAnErrorNotABug) {
  char arg0[] = "tallowmere";
  char* argv[] = {arg0, nullptr};
  const std::string hint =
      "; free some memory or raise the limit on the tool's memory \\(ulimit -v\\), then run again\n$";
  EXPECT_EXIT(std::exit(run_process(1, argv, [](int, char**) -> int { throw std::bad_alloc(); })),
              ::testing::ExitedWithCode(1), "^Error: out of memory" + hint);
  EXPECT_EXIT(std::exit(run_process(1, argv,
                                    [](int, char**) {
                                      run_on_threads(3, [] { throw std::bad_alloc(); });
                                      return 0;
                                    })),
              ::testing::ExitedWithCode(1), "^Error: out of memory" + hint);
  EXPECT_EXIT(std::exit(run_process(1, argv,
                                    [](int, char**) {
                                      naming_out_of_memory(
                                          [] { return std::string("reading 'in.csv'"); },
                                          [] { allocate_large(std::size_t{1} << 62, kHugePage); });
                                      return 0;
                                    })),
              ::testing::ExitedWithCode(1), "^Error: out of memory while reading 'in.csv'" + hint);

  testing::ScratchDir dir;
  const std::filesystem::path temporary = dir.write(".r.md.tmp", "half a report");
  EXPECT_EXIT(std::exit(run_process(1, argv,
                                    [&](int, char**) {
                                      RemoveOnSignal guard(temporary.native());
                                      std::thread([] { throw std::bad_alloc(); }).join();
                                      return 0;
                                    })),
              ::testing::ExitedWithCode(1), "^Error: out of memory" + hint);
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

}  // namespace
}  // namespace tallowmere::base
