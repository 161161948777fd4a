#include "base/strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace tallowmere::base {
namespace {

TEST(Join, SeparatorOnlyBetweenParts) {
  struct Case {
    std::vector<std::string> parts;
    std::string separator;
    std::string joined;
  };
  const Case cases[] = {
      {{}, ", ", ""},         {{"only"}, ", ", "only"}, {{"a", "b", "c"}, ", ", "a, b, c"},
      {{"", ""}, "|", "|"},  // empty parts still get their separator
      {{"x", "y"}, "", "xy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join(c.parts, c.separator), c.joined) << c.joined;
  }
  const std::vector<std::string> names = {"a", "b", "c"};
  EXPECT_EQ(join(std::span<const std::string>(names).first(2), "/"), "a/b");
}

TEST(Jaro, KnownValues) {
  EXPECT_NEAR(jaro_similarity("analyse", "analyze"), (6.0 / 7 + 6.0 / 7 + 1) / 3, 1e-12);
  EXPECT_NEAR(jaro_similarity("analyse", "analyze-investigate"), 0.742, 0.001);
  // "daily" is too far from "day" for a tip, "monthly" close enough to "month".
  EXPECT_LT(jaro_similarity("daily", "day"), 0.7);
  EXPECT_GT(jaro_similarity("monthly", "month"), 0.7);
  // Case-sensitive: no character of "MD" occurs in "md".
  EXPECT_EQ(jaro_similarity("MD", "md"), 0.0);
  EXPECT_EQ(jaro_similarity("", "sum"), 0.0);
  EXPECT_EQ(jaro_similarity("sum", "sum"), 1.0);
  // Transpositions are halved with the remainder dropped.
  EXPECT_NEAR(jaro_similarity("ab", "ba"), 0.0, 1e-12);
  EXPECT_NEAR(jaro_similarity("martha", "marhta"), 0.944444, 1e-6);
}

TEST(Jaro, WorksOnCharactersNotBytes) {
  // One two-byte character against one: a full match, not two half matches.
  EXPECT_EQ(jaro_similarity("\xC3\xA9", "\xC3\xA9"), 1.0);
  EXPECT_NEAR(jaro_similarity("caf\xC3\xA9", "cafe"), (3.0 / 4 + 3.0 / 4 + 1) / 3, 1e-12);
}

// The definition as written: each character of the text takes the first unmatched equal one of
// the name within the window, then the transpositions are counted in order. Quadratic, as the
// program's own is not.
double jaro_by_definition(const std::u32string& a, const std::u32string& b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  size_t window = std::max(a.size(), b.size()) / 2;
  window = window > 0 ? window - 1 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = i > window ? i - window : 0; j < std::min(b.size(), i + window + 1); ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  size_t mismatched = 0;
  for (size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j++]) ++mismatched;
  }
  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(mismatched / 2)) / m) /
         3.0;
}

std::string utf8_of(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

// The same bits as the definition, for texts of few distinct characters (many candidates in each
// window, many transpositions), of equal and very different lengths, ASCII and not, each text
// reused against many names.
TEST(Jaro, SameValuesAsTheDefinition) {
  std::mt19937 random(7);
  const char32_t alphabet[] = {U'a', U'b', U'c', U'd', U'\u00e9', U'\u4e2d'};
  auto text_of = [&](size_t length, size_t letters) {
    std::u32string t;
    for (size_t i = 0; i < length; ++i) t.push_back(alphabet[random() % letters]);
    return t;
  };
  for (int round = 0; round < 300; ++round) {
    const size_t letters = 1 + random() % std::size(alphabet);
    const std::u32string text = text_of(random() % 40, letters);
    JaroSimilarity similarity(utf8_of(text));
    for (int k = 0; k < 10; ++k) {
      const std::u32string name = text_of(k % 3 == 0 ? random() % 200 : random() % 40, letters);
      const double expected = jaro_by_definition(text, name);
      EXPECT_EQ(similarity(utf8_of(name)), expected) << utf8_of(text) << " / " << utf8_of(name);
      EXPECT_EQ(jaro_similarity(utf8_of(text), utf8_of(name)), expected);
    }
  }
}

// A name of a megabyte against one of half as much: as quick as reading them (the definition
// takes minutes), and still the definition's value (all matched, two transpositions).
TEST(Jaro, LongTextsCostAboutTheirLength) {
  std::string text(1 << 20, 'x');
  std::string name(1 << 19, 'x');
  text[0] = 'a';
  text[1] = 'b';
  name[0] = 'b';
  name[1] = 'a';
  const double m = static_cast<double>(name.size());
  EXPECT_EQ(jaro_similarity(text, name), (m / static_cast<double>(text.size()) + 1.0 + (m - 1) / m) / 3.0);
}

TEST(EscapeControl, ControlCharactersBecomeVisibleEscapes) {
  struct Case {
    std::string text;
    std::string escaped;     // escape_control
    std::string keep_lines;  // escape_control_keep_lines
    std::string report;      // one_line_escaped
  };
  const Case cases[] = {
      {"plain 'text' \\ C:\\dir", "plain 'text' \\ C:\\dir", "plain 'text' \\ C:\\dir",
       "plain 'text' \\ C:\\dir"},
      {"", "", "", ""},
      {"saw 't\n' at line 2", "saw 't\\n' at line 2", "saw 't\n' at line 2", "saw 't ' at line 2"},
      {"a\r\nb\rc\td", "a\\r\\nb\\rc\\td", "a\r\nb\\rc\td", "a b c\td"},
      // A terminal title and screen clear hidden in a CSV header.
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J",
       "\\x1b]0;owned\\x07\\x1b[2J"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f", "nul\\x00del\\x7f", "nul\\x00del\\x7f"},
      // C1 controls are characters U+0080..U+009F (two bytes in UTF-8); a lone 0x9b byte is not
      // UTF-8 and becomes U+FFFD.
      {"csi \xc2\x9b nel \xc2\x85 \xc2\x80\xc2\x9f", "csi \\u009b nel \\u0085 \\u0080\\u009f",
       "csi \\u009b nel \\u0085 \\u0080\\u009f", "csi \\u009b nel \\u0085 \\u0080\\u009f"},
      {"raw \x9b[2J", "raw \xef\xbf\xbd[2J", "raw \xef\xbf\xbd[2J", "raw \xef\xbf\xbd[2J"},
      // A right-to-left override makes "in_txt.csv" of "in_<RLO>vsc.txt" on the screen.
      {"in_\u202evsc.txt", "in_\\u202evsc.txt", "in_\\u202evsc.txt", "in_\\u202evsc.txt"},
      // Every bidirectional control, embeddings, overrides, isolates and marks alike.
      {"\u202a\u202b\u202c\u202d\u202e|\u2066\u2067\u2068\u2069|\u200e\u200f\u061c",
       "\\u202a\\u202b\\u202c\\u202d\\u202e|\\u2066\\u2067\\u2068\\u2069|\\u200e\\u200f\\u061c",
       "\\u202a\\u202b\\u202c\\u202d\\u202e|\\u2066\\u2067\\u2068\\u2069|\\u200e\\u200f\\u061c",
       "\\u202a\\u202b\\u202c\\u202d\\u202e|\\u2066\\u2067\\u2068\\u2069|\\u200e\\u200f\\u061c"},
      // Their neighbours are ordinary characters: a zero-width joiner, U+2029, U+206A, Arabic.
      {"\u200d\u2029\u206a\u061b\u061d", "\u200d\u2029\u206a\u061b\u061d", "\u200d\u2029\u206a\u061b\u061d",
       "\u200d\u2029\u206a\u061b\u061d"},
      // Other UTF-8 text stays as it is.
      {"Zürich — 東京 \xc2\xa0", "Zürich — 東京 \xc2\xa0", "Zürich — 東京 \xc2\xa0",
       "Zürich — 東京 \xc2\xa0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_control(c.text), c.escaped) << c.text;
    EXPECT_EQ(escape_control_keep_lines(c.text), c.keep_lines) << c.text;
    EXPECT_EQ(one_line_escaped(c.text), c.report) << c.text;
    // Escaped text is escaped already: a second pass (a message escaped by its command, then by
    // the line it is printed on) changes nothing.
    EXPECT_EQ(escape_control(c.escaped), c.escaped) << c.text;
  }
}

TEST(OneLine, LineBreaksBecomeOneSpaceEach) {
  EXPECT_EQ(one_line("a\nb\r\nc\rd\n\ne"), "a b c d  e");
  EXPECT_EQ(one_line("no breaks | *x*"), "no breaks | *x*");
  EXPECT_EQ(one_line(""), "");
}

TEST(CutWithEllipsis, KeepsShortTextAndCutsLongTextOnACharacterBoundary) {
  EXPECT_EQ(cut_with_ellipsis("abcdef", 6), "abcdef");
  EXPECT_EQ(cut_with_ellipsis("abcdefg", 6), "abc...");
  // "é" is two bytes: a cut after "ab" and the first of them would split it.
  EXPECT_EQ(cut_with_ellipsis("ab\xc3\xa9"
                              "defgh",
                              6),
            "ab...");
}

TEST(MissingMarkers, ExactTextsOnly) {
  for (const char* yes : {"NA", "N/A", "n/a", "#N/A", "NULL", "null", "None"}) {
    EXPECT_TRUE(is_missing_marker(yes)) << yes;
    EXPECT_TRUE(is_missing_cell(yes)) << yes;
  }
  for (const char* no : {"na", "Na", "N/a", "nan", "NaN", "none", "NONE", "Null", "#NA", "NA ", " NA", "-",
                         "0", "n/a/", "NULLS", ""}) {
    EXPECT_FALSE(is_missing_marker(no)) << no;
  }
  EXPECT_TRUE(is_missing_cell(""));
}

}  // namespace
}  // namespace tallowmere::base
