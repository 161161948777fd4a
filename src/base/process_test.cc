#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/huge_pages.h"
#include "base/output.h"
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

// A closed pipe on standard output (`| head -1` that has read its line) stops the printing, never
// the work: a file the body writes after its first line still comes into being, and only then
// does the run end by SIGPIPE, with nothing on standard error. A body that fails after the pipe
// closed ends with its failure report, as any failure does.
TEST(RunProcessDeathTest, AClosedStandardOutputStopsThePrintingNotTheWork) {
  char arg0[] = "tallowmere";
  char* argv[] = {arg0, nullptr};
  testing::ScratchDir dir;
  const std::filesystem::path report = dir.path() / "report.md";
  // Standard output becomes a pipe whose reading end is already closed.
  const auto close_stdout = [] {
    int ends[2];
    if (::pipe(ends) != 0 || ::dup2(ends[1], 1) != 1) std::abort();
    ::close(ends[0]);
    ::close(ends[1]);
  };
  EXPECT_EXIT(
      {
        close_stdout();
        std::exit(run_process(1, argv, [&](int, char**) {
          print_line("summary");
          PendingLines after;
          after.line("written");
          std::ofstream(report) << "# Report\n";
          after.print();
          print_line("more");
          return 0;
        }));
      },
      ::testing::KilledBySignal(SIGPIPE), "^$");
  EXPECT_EQ(read_file(report), "# Report\n");

  EXPECT_EXIT(
      {
        close_stdout();
        std::exit(run_process(1, argv, [](int, char**) -> int {
          print_line("summary");
          throw Error("boom");
        }));
      },
      ::testing::ExitedWithCode(1), "^Error: boom\n$");
}

}  // namespace
}  // namespace tallowmere::base
