/*
 * Checks the contracts the command-line text helpers promise. It covers similar_names' threshold
 * and ordering, and lossy_utf8's single replacement for each maximal invalid prefix. It also
 * covers how color_enabled decides from a terminal flag and an environment lookup passed in, and
 * that StyledText's ansi() only adds escapes around styled runs.
 */
#include "factor_cli/cli/text_match.h"

#include <gtest/gtest.h>

#include "factor_cli/cli/color.h"
#include "factor_cli/cli/styled_text.h"

namespace tallowmere::cli {
namespace {

TEST(SimilarNames, OrderedLeastToMostSimilarAndTiesKeepDeclarationOrder) {
  const std::vector<std::string> names = {"p50", "p90"};
  // Equal similarity: both kept in declaration order, so the last (p90) is the one suggestion.
  EXPECT_EQ(similar_names("p", names), names);
  // A longer text and an empty text each produce no suggestion for these names.
  EXPECT_TRUE(similar_names("p75", names).empty());
  EXPECT_TRUE(similar_names("", names).empty());

  const std::vector<std::string> subcommands = {"factors",
                                                "explain",
                                                "explain-analyze",
                                                "report",
                                                "analyze",
                                                "analyze-period",
                                                "analyze-validate",
                                                "analyze-investigate",
                                                "analyze-drivers",
                                                "analyze-suggest",
                                                "analyze-compare",
                                                "investigate",
                                                "help"};
  // Least to most similar, so "analyze" comes last and is the one suggestion for "analyse". None
  // of the names outside the analyze family passes the threshold.
  const std::vector<std::string> expected = {
      "analyze-investigate", "analyze-validate", "analyze-drivers", "analyze-compare",
      "analyze-period",      "analyze-suggest",  "analyze"};
  EXPECT_EQ(similar_names("analyse", subcommands), expected);
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // Each case pairs raw bytes with the expected output; `r` is the encoded replacement character.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},      // truncated two-byte sequence
      {"\xE2\x82", r},  // truncated three-byte sequence: one replacement
      {"\xE2\x82"
       "x",
       r + "x"},
      {"\xED\xA0\x80", r + r + r},  // surrogate: the lead cannot start a valid prefix
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},  // overlong form
      {"\xFF\xFE", r + r},
  };
  // Streaming `c.in` names the failing input in the test output.
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(Color, PlainUnlessATerminalThenEnvironmentConventions) {
  struct Case {
    bool tty;
    std::vector<std::pair<const char*, const char*>> env;
    bool expected;
  };
  // The expectations set the order of precedence. Without a terminal the output is always plain. A
  // non-empty NO_COLOR beats CLICOLOR_FORCE=1, which beats TERM=dumb. CLICOLOR=0 disables colour
  // even with a usable TERM. CI or CLICOLOR=1 enable it, and with nothing set the output is plain.
  const Case cases[] = {
      {false, {{"CLICOLOR_FORCE", "1"}, {"TERM", "xterm"}}, false},  // files and pipes: always plain
      {true, {{"TERM", "xterm-256color"}}, true},
      {true, {{"TERM", "dumb"}}, false},
      {true, {}, false},
      {true, {{"CI", "true"}}, true},
      {true, {{"CLICOLOR", "1"}}, true},
      {true, {{"TERM", "xterm"}, {"CLICOLOR", "0"}}, false},
      {true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
      {true, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, true},  // empty NO_COLOR does not count
      {true, {{"TERM", "dumb"}, {"CLICOLOR_FORCE", "1"}}, true},
      {true, {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, false},
      {true, {{"TERM", "dumb"}, {"CLICOLOR_FORCE", "0"}}, false},
  };
  for (const Case& c : cases) {
    // Reads only the case's own table, returning null for names it lacks, so the process
    // environment cannot change the results.
    auto getenv = [&](const char* name) -> const char* {
      for (const auto& [k, v] : c.env) {
        if (std::string_view(k) == name) return v;
      }
      return nullptr;
    };
    // The case's index in the table identifies a failure.
    EXPECT_EQ(color_enabled(c.tty, getenv), c.expected) << "case " << (&c - cases);
  }
}

TEST(StyledText, AnsiOnlyAddsEscapesAroundStyledRuns) {
  StyledText t;
  // The unstyled runs, newlines included, must come out of ansi() unchanged.
  t.add("error:", Style::Error).add(" bad\n").add("Usage:", Style::Header).add(" x\n");
  EXPECT_EQ(t.plain(), "error: bad\nUsage: x\n");
  EXPECT_EQ(t.ansi(), "\x1b[1m\x1b[31merror:\x1b[0m bad\n\x1b[1m\x1b[4mUsage:\x1b[0m x\n");
}

}  // namespace
}  // namespace tallowmere::cli
