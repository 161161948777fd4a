#include "factor_cli/inputs/toml_values.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "base/test_files.h"

namespace tallowmere::inputs {
namespace {

// `count` copies of `part` joined by `sep`.
std::string repeat(std::string_view part, size_t count, std::string_view sep = "") {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += sep;
    out += part;
  }
  return out;
}

std::string toml_outcome(const std::string& text) {
  return base::testing::error_of([&] { parse_toml_document(text); });
}

std::string too_deep(int line, int column) {
  return "keys, tables and arrays nest more than 64 levels deep at line " + std::to_string(line) +
         ", column " + std::to_string(column);
}

// The library recurses once per level of a document; nesting is refused before it sees the text,
// at the first key segment, array or inline table past 64 levels.
TEST(ParseTomlDocument, RefusesNestingDeeperThan64Levels) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // Dotted keys: 64 segments pass; the 65th segment is named (each "a." is two columns).
      {repeat("a", 64, ".") + " = 1\n", "<no error>"},
      {repeat("a", 65, ".") + " = 1\n", too_deep(1, 129)},
      {"x = 1\n" + repeat("a", 40000, ".") + " = 1\n", too_deep(2, 129)},
      // Table headers, and keys below them.
      {"[" + repeat("a", 64, ".") + "]\n", "<no error>"},
      {"[profiles.p]\n[" + repeat("a", 40000, ".") + "]\n", too_deep(2, 130)},
      {"[" + repeat("a", 60, ".") + "]\n" + repeat("b", 4, ".") + " = 1\n", "<no error>"},
      {"[" + repeat("a", 60, ".") + "]\n" + repeat("b", 5, ".") + " = 1\n", too_deep(2, 9)},
      // An array of tables counts one level more than its segments; quoted segments count too.
      {"[[" + repeat("a", 63, ".") + "]]\n", "<no error>"},
      {"[[" + repeat("a", 64, ".") + "]]\n", too_deep(1, 129)},
      {"[ " + repeat("\"k\"", 65, " . ") + " ]\n", too_deep(1, 387)},
      // Arrays and inline tables inside a value, and the keys inside those.
      {"x = " + repeat("[", 64) + repeat("]", 64) + "\n", "<no error>"},
      {"x = " + repeat("[", 65) + repeat("]", 65) + "\n", too_deep(1, 69)},
      {"x = " + repeat("{ a = ", 63) + "1" + repeat(" }", 63) + "\n", "<no error>"},
      {"x = " + repeat("{ a = ", 64) + "1" + repeat(" }", 64) + "\n", too_deep(1, 385)},
      {"x = [\n  { " + repeat("a", 62, ".") + " = 1 },\n]\n", "<no error>"},
      {"x = [\n  { " + repeat("a", 63, ".") + " = 1 },\n]\n", too_deep(2, 129)},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_outcome(c.text), c.want) << c.text.substr(0, 80);
}

// Dots and brackets that are not structure (in strings, values and comments) count nothing, so
// no real file is refused; a multi-line string can hold anything.
TEST(ParseTomlDocument, CountsOnlyStructure) {
  const std::string deep_text = repeat("a", 100, ".");
  const std::string texts[] = {
      "\xEF\xBB\xBF[profiles.p]\ngroup_by = [\"region\"]\n",
      "\"" + deep_text + "\" = 1\n'" + repeat("b", 100, ".") + "' = 2\n",
      "x = \"" + deep_text + "\" # [" + deep_text + "]\n",
      "x = [" + repeat("1.5", 200, ", ") + "]\nt = 1979-05-27 07:32:00.999Z\n",
      "x = \"\"\"\n[" + deep_text + "]\n\\\"\"\"\n" + deep_text + " = 1\"\"\"\ny = 1\n",
      "x = '''\n[" + deep_text + "]\n'''''\ny = 1\n",
      "x = \"[{\\\"\" \ny = ['\\', \"]\"]\n",
      "# [" + deep_text + "]\n[a]\nb = 1\n",
  };
  for (const auto& text : texts) EXPECT_EQ(toml_outcome(text), "<no error>") << text.substr(0, 80);
}

// Text the scan cannot follow is left to the library, which names the syntax error.
TEST(ParseTomlDocument, SyntaxErrorsStayTheLibrarys) {
  for (const std::string text : {"x = \"open\n", "[a\nb = 1\n", "x = [1 2]\n", "a. = 1\n", "= 1\n"}) {
    const std::string message = toml_outcome(text);
    EXPECT_NE(message, "<no error>") << text;
    EXPECT_EQ(message.find("nest more than"), std::string::npos) << text;
  }
  // Past a line it cannot follow, the scan goes on: a deep key below is still refused.
  EXPECT_EQ(toml_outcome("x = [1 2]\n" + repeat("a", 65, ".") + " = 1\n"), too_deep(2, 129));
}

}  // namespace
}  // namespace tallowmere::inputs
