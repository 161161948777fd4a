// The line helpers escape what they print: every line a command prints, on standard output or
// on standard error, printed at once or held until the outputs are in place.
#include "base/output.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/test_files.h"

namespace tallowmere::base {
namespace {

// A terminal escape, a bell, a tab, a line feed and a right-to-left override: none reaches the
// terminal as it is, and the line stays one line.
constexpr std::string_view kHostile = "a\x1b[2Jb\a\tc\nd\u202e";
constexpr std::string_view kShown = "a\\x1b[2Jb\\x07\\tc\\nd\\u202e";

TEST(OutputLines, EveryHelperEscapesItsLine) {
  struct Case {
    const char* name;
    int fd;
    std::function<void()> print;
    std::string expected;
  };
  const std::string shown(kShown);
  const Case cases[] = {
      {"print_line", 1, [] { print_line(kHostile); }, shown + "\n"},
      {"print_stderr_line", 2, [] { print_stderr_line(kHostile); }, shown + "\n"},
      {"print_warning", 2, [] { print_warning(kHostile); }, "Warning: " + shown + "\n"},
      {"PendingLines::line", 1,
       [] {
         PendingLines lines;
         lines.line(kHostile);
         lines.print();
       },
       shown + "\n"},
      {"PendingLines::stderr_line", 2,
       [] {
         PendingLines lines;
         lines.stderr_line(kHostile);
         lines.print();
       },
       shown + "\n"},
      {"PendingLines::warning", 2,
       [] {
         PendingLines lines;
         lines.warning(kHostile);
         lines.print();
       },
       "Warning: " + shown + "\n"},
  };
  testing::ScratchDir scratch;
  for (const Case& c : cases) {
    testing::StreamCapture capture(c.fd, scratch.path() / "captured.txt");
    c.print();
    EXPECT_EQ(capture.take(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tallowmere::base
