/*
 * Checks clean_llm_bullets against a table of model replies, each row naming the rule it exercises
 * and the exact "\n"-joined bullets expected under its limit.
 */
#include "factor_cli/explain/explain_analyze.h"

#include <gtest/gtest.h>

namespace tallowmere::explain {
namespace {

// Worked example from the "too few letters" row: "OK [E1]" has 3 ASCII letters and "1. Margin
// [E2]" has 7, so both drop; "North up 12.5% [E1]" has exactly 8 and is kept.
TEST(CleanLlmBullets, Table) {
  // The name field only labels a failing row in the assertion message; it plays no part in the
  // check.
  struct Case {
    std::string name;
    std::string reply;
    size_t limit;
    std::string answer;
  };
  // In "a star after a blank stays", the leading "-" is stripped, but the star loop meets the
  // space first and stops, so the bullet keeps "* ".
  const Case cases[] = {
      {"prefixes and a repeat in other case",
       "Here is the summary:\n- **Revenue** grew 12% in North [E1]\n- revenue GREW 12% in north [E1]\n"
       "Summary: done",
       5, "- Revenue grew 12% in North [E1]"},
      {"a URL keeps its slashes", "see file:///tmp/report for details", 5,
       "- see file:///tmp/report for details"},
      {"stray slashes go", "growth // strong in North [E2]", 5, "- growth strong in North [E2]"},
      {"dash marker", "- Revenue is flat [E1]", 5, "- Revenue is flat [E1]"},
      {"star marker", "* Revenue is flat [E1]", 5, "- Revenue is flat [E1]"},
      {"a star after a blank stays", "- * Revenue is flat [E1]", 5, "- * Revenue is flat [E1]"},
      {"several markers", "--**Revenue is flat [E1]", 5, "- Revenue is flat [E1]"},
      {"too few letters", "OK [E1]\n1. Margin [E2]\nNorth up 12.5% [E1]", 5, "- North up 12.5% [E1]"},
      {"letters outside ASCII do not count", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 abcdefg", 5, ""},
      {"code fences and marks", "```markdown summary\nTotals `rose` in __North__ [E1]\n```", 5,
       "- markdown summary\n- Totals rose in North [E1]"},
      {"blanks collapse", "  Revenue\t\tgrew \xE3\x80\x80 fast [E1]  \r\nSecond line here [E2]\r\n", 5,
       "- Revenue grew fast [E1]\n- Second line here [E2]"},
      {"limit", "Line number one\nLine number two\nLine number three", 2,
       "- Line number one\n- Line number two"},
      {"after the last assistant",
       "user\nQuestion: x\nassistant\nignored line here\nassistant\n"
       "North leads revenue [E1]",
       5, "- North leads revenue [E1]"},
      {"an empty tail after assistant keeps the whole reply", "Whole reply stays here\nassistant  \n", 5,
       "- Whole reply stays here\n- assistant"},
      {"a capital Assistant is text", "Assistant: North leads revenue [E1]", 5,
       "- Assistant: North leads revenue [E1]"},
      {"prefixes ignore case", "QUESTION: what?\nAnalysis Context: abc\nHERE IS all of it\nkept line here", 5,
       "- kept line here"},
      {"nothing survives", "ok\n\n- \n", 5, ""},
  };
  // EXPECT_EQ lets every row run, so one test run reports all failing cases.
  for (const auto& c : cases) EXPECT_EQ(clean_llm_bullets(c.reply, c.limit), c.answer) << c.name;
}

}  // namespace
}  // namespace tallowmere::explain
