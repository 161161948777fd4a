#include "factor_cli/grounding/number_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/test_files.h"

namespace tallowmere::grounding {
namespace {

using base::testing::kInf;

TEST(ExtractNumbers, Table) {
  struct Case {
    std::string_view text;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"1,234.50 and -3", {1234.5, -3}},
      {"on 2024-01-15", {2024, -1, -15}},
      {"1_000 units", {1000}},
      {"see [E12]", {12}},
      {"version 2.0.1", {}},
      {"a - b", {}},
      {"-.", {}},
      {"x -. y", {}},
      {"5.", {5}},
      {"-.5", {-0.5}},
      {"--5", {-5}},  // the first hyphen is a token of its own and is skipped
      {"3-4", {3, -4}},
      {"-,5", {-5}},  // separators inside a token vanish
      {"12,,3__4", {1234}},
      {"€5 und 7½", {5, 7}},  // only ASCII characters take part
      {"0.1+0.2", {0.1, 0.2}},
      {"1e5", {1, 5}},  // no exponents: "e" ends the token
      {"no digits here", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_numbers(c.text), c.expected) << "'" << c.text << "'";
  }
}

TEST(ExtractNumbers, HugeNumbersBecomeInfinityInsteadOfVanishing) {
  std::string huge(400, '9');
  EXPECT_EQ(extract_numbers("x " + huge), std::vector<double>{kInf});
  EXPECT_EQ(extract_numbers("-" + huge + ".5"), std::vector<double>{-kInf});
  // An infinity matches no fact, not even an infinite one, so the answer is not grounded.
  EXPECT_FALSE(numbers_grounded_in_facts("value " + huge, {1.0, kInf}));
}

TEST(HasMoreThanTwoDecimals, Table) {
  struct Case {
    std::string_view text;
    bool expected;
  };
  const Case cases[] = {
      {"3.141", true},   {"growth of 12.3456", true}, {"3.14", false},
      {"x .123", false}, {"1.23.456", false},         {"12.", false},
      {"7", false},      {"1.5 and 2.001", true},     {"v1.2.3456", false},
      {"-0.125", true},  {"1,234.567", true},         {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_more_than_two_decimals(c.text), c.expected) << "'" << c.text << "'";
  }
}

TEST(NumbersGroundedInFacts, Table) {
  struct Case {
    std::string_view text;
    std::vector<double> facts;
    bool expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"1234.4", {1234}, true},
      {"1234.6", {1234}, false},
      {"5.04", {5}, true},
      {"5.06", {5}, false},
      {"2000000.9", {2000000}, true},
      {"2000001.1", {2000000}, false},
      {"1000.3", {999.9}, true},  // the larger magnitude picks the 0.5 tolerance
      {"999.9", {1000.3}, true},
      {"-3 and 7", {7, -3.02}, true},
      {"-3", {3}, false},  // sign matters
      {"no digits", {1}, true},
      {"42 and 4711", {}, true},  // no facts: nothing to test against
      {"4", {nan}, false},        // a NaN fact matches nothing
      {"4", {nan, 4.01}, true},
      {"12.5 [E2]", {12.48, 1, 2, 3}, true},
      {"12.5 [E2]", {12.6, 1, 2, 3}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numbers_grounded_in_facts(c.text, c.facts), c.expected) << "'" << c.text << "'";
  }
}

TEST(UngroundedNumbers, NamedAsWrittenInTextOrder) {
  // Grouping marks stay; a "," or "." after the last digit is punctuation and goes.
  EXPECT_EQ(ungrounded_numbers("rose 109.7% from 3,462,034 to 7_259_985., then 12,", {1}),
            (std::vector<std::string>{"109.7", "3,462,034", "7_259_985", "12"}));
  EXPECT_EQ(ungrounded_numbers("rose 109.7% from 3,462,034 to -5.", {109.71, 3462034.4}),
            std::vector<std::string>{"-5"});
  EXPECT_TRUE(ungrounded_numbers("42 and 4711", {}).empty());  // no facts, nothing to test against
  EXPECT_EQ(named_numbers({"1"}), "1");
  EXPECT_EQ(named_numbers({"1", "2,000", "3"}), "1, 2,000, 3");
  EXPECT_EQ(named_numbers({"1", "2", "3", "4", "5"}), "1, 2, 3 and 2 more");
}

TEST(Tolerance, StepsAtOneThousandAndOneMillion) {
  EXPECT_EQ(grounding_tolerance(999.999), 0.05);
  EXPECT_EQ(grounding_tolerance(1000), 0.5);
  EXPECT_EQ(grounding_tolerance(999999.9), 0.5);
  EXPECT_EQ(grounding_tolerance(1000000), 1.0);
  EXPECT_FALSE(number_matches_fact(kInf, kInf));
  EXPECT_FALSE(number_matches_fact(std::nan(""), 1));
}

TEST(CountCharacters, LettersAndJsonPunctuation) {
  EXPECT_EQ(count_json_punctuation(R"({"a": [1, 2]})"), 8u);
  EXPECT_EQ(count_ascii_letters(R"({"a": [1, 2]})"), 1u);
  EXPECT_EQ(count_ascii_letters("Zürich AZaz"), 9u);  // ü is not counted
  EXPECT_EQ(count_json_punctuation("no punctuation; here."), 0u);
}

}  // namespace
}  // namespace tallowmere::grounding
