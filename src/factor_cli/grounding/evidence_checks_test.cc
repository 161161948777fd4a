/*
 * Pins the numbering, the bullet slicing and the strict-facts outcomes with table tests, each row
 * naming the case it checks. The tolerance rows rely on the magnitude steps of the number checks,
 * and the failure rows pin the exact clauses and the way the numbers are named.
 */
#include "factor_cli/grounding/evidence_checks.h"

#include <gtest/gtest.h>

namespace tallowmere::grounding {
namespace {

TEST(EvidenceLines, NumberedFromOne) {
  const std::vector<std::string> evidence = {"revenue rose 12.48%", "North leads", "3 alerts"};
  EXPECT_EQ(format_evidence_lines(evidence),
            (std::vector<std::string>{"[E1] revenue rose 12.48%", "[E2] North leads", "[E3] 3 alerts"}));
  EXPECT_EQ(format_evidence_bullets(evidence, 2),
            (std::vector<std::string>{"- revenue rose 12.48% [E1]", "- North leads [E2]"}));
  // Empty evidence gives an empty list.
  EXPECT_TRUE(format_evidence_lines({}).empty());
}

TEST(PassesStrictFacts, Table) {
  // The two lists differ only in the growth figure: the answer's 12.5 is 0.02 from 12.48 and
  // passes, but 0.1 from 12.6 and fails.
  const std::vector<std::string> near = {"North share 40.0%", "growth 12.48 pp", "total 1,500"};
  const std::vector<std::string> far = {"North share 40.0%", "growth 12.6 pp", "total 1,500"};
  struct Case {
    std::string name;
    std::string answer;
    std::vector<std::string> evidence;
    bool expected;
  };
  // "1,500.4" passes because a magnitude of 1,000 or more allows 0.5. "12.345" fails even when
  // copied because the decimal check runs first. The date yields 2024, -1 and -15 in both texts,
  // and 400 nines read as infinity, which matches nothing.
  const Case cases[] = {
      {"number within tolerance", "- Growth was 12.5 pp [E2]", near, true},
      {"number outside tolerance", "- Growth was 12.5 pp [E2]", far, false},
      {"citation beyond the evidence", "- Growth was 12.5 pp [E2]\n- North leads [E7]", near, false},
      {"thousands within the wider tolerance", "- Total near 1,500.4 [E3]", near, true},
      {"more than two decimals even when copied", "- Growth 12.345 [E2]", {"growth 12.345"}, false},
      {"no citation", "- Growth was 12.5 pp", near, false},
      {"lower-case citation is no citation", "- Growth was 12.5 pp [e2]", near, false},
      {"blank answer", " \n\t ", near, false},
      {"unicode blanks only", "\xe3\x80\x80\xc2\xa0", {}, false},
      {"date splits into negative numbers", "- On 2024-01-15 [E1]", {"on 2024-01-15"}, true},
      {"date not in the evidence", "- On 2024-01-15 [E1]", near, false},
      {"no evidence, cited and tidy", "- Nothing to report [E1] 42", {}, true},
      {"no evidence still checks decimals", "- 4.125 [E1]", {}, false},
      {"absurdly large number", "- " + std::string(400, '9') + " [E1]", near, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passes_strict_facts(c.answer, c.evidence), c.expected) << c.name;
  }
}

TEST(StrictFactsFailure, SaysWhy) {
  // The figures of a period comparison as the evidence writes them, quoted as the brief prints
  // them (a percentage, thousands grouped by ",") pass; a figure of no evidence text is named.
  const std::vector<std::string> period = {
      "period_change date_column='date' cost up 109.7% (3_462_034.00 -> 7_259_985.00, delta=3_797_951.00)"};
  struct Case {
    std::string answer;
    std::vector<std::string> evidence;
    std::optional<std::string> expected;
  };
  // In the evidence, "3_462_034.00" loses its "_" and equals 3,462,034. "-> " gives a lone "-",
  // which is skipped, and "%" ends 109.7. In the second row, 7,269,985 is 10,000 off and 2000
  // matches nothing; both are named as written, in text order.
  const Case cases[] = {
      {"- Cost rose 109.7% from 3,462,034 to 7,259,985 [E1]", period, std::nullopt},
      {"- Cost rose 109.7% from 3,462,034 to 7,269,985 in 2000 [E1]", period,
       "numbers not found in the evidence: 7,269,985, 2000"},
      {"", period, "it is empty"},
      {"- Cost rose 109.712% [E1]", period, "it writes a number with more than two decimals"},
      {"- Cost rose 109.7%", period, "it cites no evidence such as [E1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(strict_facts_failure(c.answer, c.evidence), c.expected) << c.answer;
}

// Limits of 5 and 2 show that the count caps the bullets without padding.
TEST(FallbackEvidenceAnswer, BulletsOrTheUnableLine) {
  const std::vector<std::string> evidence = {"a 1", "b 2", "c 3"};
  EXPECT_EQ(fallback_evidence_answer(evidence, 5), "- a 1 [E1]\n- b 2 [E2]\n- c 3 [E3]");
  EXPECT_EQ(fallback_evidence_answer(evidence, 2), "- a 1 [E1]\n- b 2 [E2]");
  EXPECT_EQ(fallback_evidence_answer({}, 3),
            "- Unable to provide a grounded summary from the provided analysis context.");
  // Built from tidy evidence, the fallback passes the same check.
  EXPECT_TRUE(passes_strict_facts(fallback_evidence_answer(evidence, 3), evidence));
}

}  // namespace
}  // namespace tallowmere::grounding
