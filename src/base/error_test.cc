/*
 * Tests the failure report, the cause chain, `fmt` and the invariant exit. The layout cases call
 * the parts overload of `render_failure_report` directly, so no exception is needed there. The
 * chain tests throw `Error("C")` and wrap it twice with `rethrow_with_context`, then inspect the
 * outermost `Error` that is caught. The death tests run each failing call in a child process and
 * match its exit status and standard error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/check.h"
#include "base/fmt.h"

namespace tallowmere::base {
namespace {

TEST(FailureReport, Layouts) {
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> causes;
    std::optional<std::string> backtrace;
    std::string expected;
  };
  // Each case names itself so that a failing `EXPECT_EQ` reports which layout broke: a single
  // cause is indented four spaces with no index, and two or more causes are numbered from 0.
  const Case cases[] = {
      {"no cause",
       "only markdown format is supported in MVP",
       {},
       std::nullopt,
       "Error: only markdown format is supported in MVP\n"},
      {"one cause spanning two lines",
       "A",
       {"B line one\nB line two"},
       std::nullopt,
       "Error: A\n\nCaused by:\n    B line one\n    B line two\n"},
      {"two causes", "A", {"B", "C"}, std::nullopt, "Error: A\n\nCaused by:\n    0: B\n    1: C\n"},
      {"three causes, cause 1 on two lines",
       "A",
       {"B", "C1\nC2", "D"},
       std::nullopt,
       "Error: A\n\nCaused by:\n    0: B\n    1: C1\n       C2\n    2: D\n"},
      {"empty line in a single cause keeps its indentation",
       "A",
       {"x\n\ny"},
       std::nullopt,
       "Error: A\n\nCaused by:\n    x\n    \n    y\n"},
      {"backtrace gets a heading and loses trailing space",
       "A",
       {},
       std::string("  0: f\n  1: g\n\n"),
       "Error: A\n\nStack backtrace:\n  0: f\n  1: g\n"},
      {"backtrace that has its own heading",
       "A",
       {},
       std::string("stack backtrace:\n  0: f\n"),
       "Error: A\n\nStack backtrace:\n  0: f\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_failure_report(c.message, c.causes, c.backtrace), c.expected) << c.name;
  }
}

// The index is padded to five columns, so "9" gets four spaces and "10" three, and the ": " after
// each index stays in one column.
TEST(FailureReport, ElevenCausesAlignIndexes) {
  std::vector<std::string> causes;
  for (int i = 0; i < 11; ++i) causes.push_back("c");
  std::string report = render_failure_report("A", causes, std::nullopt);
  EXPECT_NE(report.find("\n    9: c\n   10: c\n"), std::string::npos) << report;
}

TEST(ErrorChain, NestedContextKeepsCauses) {
  try {
    try {
      try {
        throw Error("C");
      } catch (...) {
        rethrow_with_context("B");
      }
    } catch (...) {
      rethrow_with_context("A");
    }
  } catch (const Error& e) {
    // Outermost first: "A" was thrown last, and "C" is the deepest cause.
    EXPECT_EQ(error_chain(e), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(error_text(e), "A: B: C");
    EXPECT_EQ(render_failure_report(e), "Error: A\n\nCaused by:\n    0: B\n    1: C\n");
    return;
  }
  FAIL() << "nothing thrown";
}

TEST(FailureReport, EachMessageOfTheChainStaysOneLine) {
  // Outside text quoted in a message (a TOML value with a line feed, a terminal escape in a
  // child's standard error) is escaped per message; the report's own layout keeps its lines.
  try {
    try {
      try {
        // The trailing "\r\n\n" is stripped before escaping, so it leaves no mark, while ESC and
        // BEL come out as "\x1b" and "\x07".
        throw Error("boom\x1b]0;title\x07\r\n\n");
      } catch (...) {
        // The line feed inside this message is escaped to "\n" rather than starting a new report
        // line.
        rethrow_with_context("expected 'true', saw 't\n' at line 2, column 8");
      }
    } catch (...) {
      rethrow_with_context("failed to parse profile config 'p.toml'");
    }
  } catch (const Error& e) {
    EXPECT_EQ(render_failure_report(e),
              "Error: failed to parse profile config 'p.toml'\n\nCaused by:\n"
              "    0: expected 'true', saw 't\\n' at line 2, column 8\n"
              "    1: boom\\x1b]0;title\\x07\n");
    // The chain itself keeps the text as it came, for callers that fold it into a report.
    EXPECT_EQ(error_chain(e).back(), "boom\x1b]0;title\x07\r\n\n");
    return;
  }
  FAIL() << "nothing thrown";
}

TEST(Fmt, ReplacesPlaceholdersInOrder) {
  EXPECT_EQ(fmt("failed to read csv '{}': {}", std::string("a.csv"), "no such file"),
            "failed to read csv 'a.csv': no such file");
  EXPECT_EQ(fmt("{} of {}", 3, size_t{7}), "3 of 7");
  // "{{}}" gives a literal "{}" and consumes no argument.
  EXPECT_EQ(fmt("literal {{}} and {}", 'x'), "literal {} and x");
  EXPECT_EQ(fmt("no placeholders"), "no placeholders");
}

TEST(InvariantDeathTest, ExitsWith101AndNamesTheCondition) {
  // The expected text is a regular expression, hence the escaped "+".
  EXPECT_EXIT(TM_CHECK(1 + 1 == 3), ::testing::ExitedWithCode(101), "assertion failed: 1 \\+ 1 == 3");
  EXPECT_EXIT(fmt("{} {}", 1), ::testing::ExitedWithCode(101), "more placeholders than arguments");
}

}  // namespace
}  // namespace tallowmere::base
