/*
 * Tests the final summary piece by piece and then end to end: which figures count as facts, how
 * the grounding and quality checks judge summaries against those facts, how a raw reply is
 * cleaned, and how a scripted fake client drives the whole call. The fake client hands out its
 * queued replies and failures one per call, in order, so each call to
 * summarize_investigation_with_llm in a test consumes the next one. The last test shows that
 * bounding long labels in the prompt also narrows which numbers count as facts.
 */
#include "factor_cli/investigate/final_summary.h"

#include <gtest/gtest.h>

#include "factor_cli/investigate/coverage.h"
#include "factor_cli/investigate/test_support.h"
#include "llm/fake_client.h"

namespace tallowmere::investigate {
namespace {

using llm::FakeLlmClient;
using testing::make_mover;

// One top-level comparison: North's revenue fell from 1200.5 to 900 (-300.5), its share by 2.5 pp.
std::vector<DimensionComparison> one_step() {
  // A hand-made step with no totals, no depth and no top-5 concentration set, so those figures
  // stay zero in the fact list below.
  DimensionComparison c;
  c.dimension = "region";
  c.primary_metric = "revenue";
  c.base_records = 40;
  c.new_records = 38;
  c.segment_count = 4;
  c.top1_concentration_base_pct = 30;
  c.top1_concentration_new_pct = 27.5;
  c.top1_concentration_delta_pp = -2.5;
  SegmentDelta m;
  m.segment = "North";
  m.base_records = 12;
  m.new_records = 10;
  m.base_share_pct = 30;
  m.new_share_pct = 26.32;
  m.delta_share_pp = -3.68;
  m.base_primary_metric_value = 1200.5;
  m.new_primary_metric_value = 900;
  m.delta_primary_metric_value = -300.5;
  c.movers = {m};
  return {c};
}

// With no step the stop reason "reached max depth" holds no number, so only the constants 1 and 5
// remain.
TEST(FinalSummary, FactNumbers) {
  EXPECT_EQ(collect_investigation_fact_numbers({}, {}, "reached max depth"), (std::vector<double>{1, 5}));
  // The step's figures, its mover's and the sizes of its changes; the top-level finding's (one
  // listed mover, its totals, the concentration of segments this hand-made step has no totals
  // of); the report's (empty here); the stop reason's 2; 1 and 5.
  EXPECT_EQ(collect_investigation_fact_numbers(one_step(), {}, "reached max depth 2"),
            (std::vector<double>{0,   40,     38,    4,     0,      0,   0,      30,    27.5, -2.5, 12,
                                 10,  30,     26.32, -3.68, 1200.5, 900, -300.5, 300.5, 3.68, 1,    1200.5,
                                 900, -300.5, 0,     0,     0,      0,   0,      0,     0,    0,    0,
                                 0,   0,      0,     0,     0,      0,   2,      1,     5}));
}

TEST(FinalSummary, EveryFigureTheReportsPrintIsAFact) {
  // Repair costs by flight phase, 1999 against 2000: the movers list two of the three phases, and
  // the reports print the total over all three (3,797,951), the listed movers' subtotal
  // (3,794,685), shares, the coverage and the strongest mover of another dimension.
  DimensionComparison top =
      testing::comparison("phase", {},
                          {make_mover("Climb").records(4, 5).shares(40, 50).values(100000, 3854685),
                           make_mover("Approach").records(4, 3).shares(40, 30).values(500000, 540000),
                           make_mover("Landing Roll").records(2, 2).shares(20, 20).values(200000, 203266)});
  // The comparison keeps totals over all three phases while the movers list only Climb and
  // Approach. The listed subtotal is (3854685-100000)+(540000-500000) = 3794685, and the total
  // adds Landing Roll's 3266 to reach 3797951.
  top.movers.resize(2);
  const std::vector<DimensionComparison> steps = {top};
  // Built from the steps the way the run builds it, plus one mover of another dimension whose
  // -125000, -4.5 and 125000 become facts.
  const ReportFigures report{
      build_coverage(steps),
      build_branch_graph(steps, options::InvestigateMode::ChangeDrivers),
      {DimensionTopMover{"aircraft", "Widebody", "Cost Total $", -125000, -4.5, 125000}}};
  // The stop reason contributes 1, which also grounds "1 share point" in a case below.
  const std::vector<double> facts = collect_investigation_fact_numbers(steps, report, "reached max depth 1");
  const std::string not_found = "numbers not found among the investigation's figures: ";
  // Worked figures: 43266 = 3797951 - 3754685 is left unexplained by Climb, and 98.86% = 3754685 /
  // 3797951. Climb's metric share moves from 100000 / 800000 = 12.5% to 3854685 / 4597951 =
  // 83.84%. Landing Roll's 3,266 fails because its mover is not listed, and 3797000 is not close
  // enough to 3797951.
  const struct {
    std::string summary;
    std::optional<std::string> failure;
  } cases[] = {
      {"Repair costs rose by 3797951.00 mainly in Climb (+3754685.00)", std::nullopt},
      {"Costs went from 800,000 to 4,597,951 in total.", std::nullopt},
      {"The two phases listed rose by 3,794,685 together.", std::nullopt},
      {"Climb explains 98.86% of the total change, leaving 43,266 unexplained.", std::nullopt},
      {"Climb now holds 83.84% of costs, up 71.34 pp from 12.5%.", std::nullopt},
      {"The widebody fleet fell by 125,000 (-4.5 pp).", std::nullopt},
      {"Approach fell 1 share point while Landing Roll added 3,266.", not_found + "3,266"},
      {"Repair costs rose by 3797000 overall.", not_found + "3797000"},
  };
  // Streaming the summary names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(summary_check_failure(c.summary, facts), c.failure) << c.summary;
}

// Each case isolates one cleaning rule, and the question is passed so that a line echoing it is
// dropped.
TEST(FinalSummary, CleaningTheReply) {
  const std::string question = "Why did revenue fall?";
  const struct {
    const char* name;
    std::string reply;
    std::string expected;
  } cases[] = {
      {"only the part after the last assistant",
       "[USER]\nProvide 2-4 short lines.\nassistant\nNorth revenue fell the most.\nassistant\nRevenue fell "
       "in North.",
       "Revenue fell in North."},
      {"an empty part after assistant falls back to the whole reply",
       "North revenue fell by 300.5 overall.\nassistant", "North revenue fell by 300.5 overall."},
      {"dashes and trailing bars go, rows that begin with a bar are dropped",
       "- North revenue fell.\n-- South was flat overall.\n| North | -300.5 |\nWeb orders dropped sharply |",
       "North revenue fell.\nSouth was flat overall.\nWeb orders dropped sharply"},
      {"short lines, JSON and echoes are dropped",
       "Fell.\n{\"question\": \"x\"}\n[1, 2]\n\"steps\": [],\nNote: these are facts\nWhy did revenue fall?\n"
       "Here is a concise summary:\n$ cargo run --release\nrun python3 x.py now please\ncat f.json | jq "
       ".steps\n"
       "a:b,c:d,e:f,g:h,i:j,k:l,\nNorth explains most of the drop.",
       "North explains most of the drop."},
      {"duplicates ignoring case, and lines that agree in their first 64 characters",
       "North revenue fell the most.\nNORTH REVENUE FELL THE MOST.\n"
       "The North region accounts for most of the revenue decline this period, mainly web.\n"
       "The   north region accounts for most of the revenue decline this period, mainly stores.",
       "North revenue fell the most.\n"
       "The North region accounts for most of the revenue decline this period, mainly web."},
      {"at most four lines",
       "Line one is about North.\r\nLine two is about South.\nLine three is about East.\nLine four is about "
       "West.\n"
       "Line five is about Web.\nLine six is about Stores.",
       "Line one is about North.\nLine two is about South.\nLine three is about East.\nLine four is about "
       "West."},
  };
  // The case name is streamed so a mismatch shows which rule failed.
  for (const auto& c : cases) EXPECT_EQ(clean_summary_reply(c.reply, question), c.expected) << c.name;
}

// Uses the one_step facts, so 300.5, 1200.5, 900, -3.68, the stop reason's 2, and 1 and 5 are
// grounded.
TEST(FinalSummary, QualityChecks) {
  const std::vector<double> facts = collect_investigation_fact_numbers(one_step(), {}, "reached max depth 2");
  const std::string cut_off = "its last line looks cut off";
  const std::string echo = "it echoes the prompt, code or a command";
  const std::string not_found = "numbers not found among the investigation's figures: ";
  // "-3.7" passes as close to -3.68. "North fell 2" has only 9 letters before its digit, one short
  // of the 10 that mark a cut-off line. The trailing bar is stripped before the cut-off check, so
  // the line with it ends at its period. The four-number case shows that at most three are named,
  // with the rest counted.
  const struct {
    std::string summary;
    std::optional<std::string> failure;
  } cases[] = {
      {"North revenue went from 1200.5 to 900.", std::nullopt},
      {"North share moved -3.7 pp; the top 5 segments hold all rows.", std::nullopt},
      {"North revenue fell by 300.5 and the decline conti", cut_off},  // cut off inside a word
      {"Revenue fell in North and the decline continued", cut_off},
      {"North fell 2", std::nullopt},  // fewer than ten letters before the final digit
      {"Web stayed flat.\nNorth revenue fell sharply. |", std::nullopt},
      {"North revenue fell by 300.512.", "it writes a number with more than two decimals"},
      {"North revenue fell by 310.", not_found + "310"},
      {"North revenue fell in 2024.", not_found + "2024"},
      // Named as written, grouping marks kept, in text order; the first three only.
      {"North went from 1,200.5 to 880, then 870, 860 and 850 (-300.5).",
       not_found + "880, 870, 860 and 1 more"},
      {"[USER] North revenue fell.", echo},
      {"North revenue fell.\n```", echo},
      {"The final answer is that North fell.", echo},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_check_failure(c.summary, facts), c.failure) << c.summary;
}

// The queue gives four outcomes in order: a reply that cleans to two lines, one that cleans to
// nothing, one citing 301.25 (not 300.5), and a client failure.
TEST(FinalSummary, AsksTheModelAndChecksTheAnswer) {
  DecisionTraceEntry entry{
      0, "analyze_compare", "planner selected top-level comparison", {}, "reached max depth 1"};
  FakeLlmClient client;
  client.reply("Revenue fell most in North (-300.5).\n\n- North share moved by -3.68 pp.\n")
      .reply("{}\n[]")
      .reply("Revenue fell most in North by 301.25 overall.")
      .fail("bedrock converse failed: throttled");
  EXPECT_EQ(summarize_investigation_with_llm(client, "Why?", one_step(), {entry}, {}, "reached max depth 1"),
            "Revenue fell most in North (-300.5).\nNorth share moved by -3.68 pp.");
  // The error's message, and the reason of a rejected reply.
  const auto error = [&] {
    try {
      summarize_investigation_with_llm(client, "Why?", one_step(), {entry}, {}, "reached max depth 1");
    } catch (const SummaryRejected& e) {
      return e.message() + " / " + e.reason();
    } catch (const base::Error& e) {
      return e.message();
    }
    return std::string("accepted");
  };
  EXPECT_EQ(error(), "llm final summary was empty / no line of it survived cleaning");
  EXPECT_EQ(error(),
            "llm final summary failed quality checks / numbers not found among the investigation's figures: "
            "301.25");
  // A client failure passes through unchanged rather than as a SummaryRejected.
  EXPECT_EQ(error(), "bedrock converse failed: throttled");

  // Four calls for four summaries: a rejected reply is never retried.
  ASSERT_EQ(client.calls().size(), 4u);
  EXPECT_EQ(client.calls()[0].system, kSummarySystemPrompt);
  const std::string& user = client.calls()[0].user;
  // The instruction line comes first, then the pretty JSON. Its keys are sorted, which is why
  // question, steps, stop_reason and trace appear in that order and the trace entry's keys run
  // alphabetically.
  EXPECT_TRUE(
      user.starts_with("Provide 2-4 short lines. Keep it concise and grounded. Do not output JSON.\n{\n"
                       "  \"question\": \"Why?\",\n  \"steps\": [\n"))
      << user;
  EXPECT_TRUE(
      user.ends_with("  \"stop_reason\": \"reached max depth 1\",\n  \"trace\": [\n    {\n"
                     "      \"action\": \"analyze_compare\",\n"
                     "      \"decision\": \"planner selected top-level comparison\",\n"
                     "      \"depth\": 0,\n      \"scope\": [],\n"
                     "      \"stopping_reason\": \"reached max depth 1\"\n    }\n  ]\n}"))
      << user;
}

// The facts document bounds the labels of the data, the decisions quoting them and the stop
// reason, so that the prompt reaches the model program; a number of a part left out was never
// shown, and a summary that writes it is no longer grounded.
TEST(FinalSummary, FactsBoundTheLabelsAndWhatIsLeftOutIsNoFact) {
  // The label is far too long for a prompt. Its shown form is 512 bytes of it followed by a marker
  // and its total size.
  const std::string label(140'000, 'N');
  const std::string shown = std::string(512, 'N') + "\xE2\x80\xA6 (140000 bytes in all)";
  std::vector<DimensionComparison> steps = one_step();
  steps[0].movers[0].segment = label;
  DecisionTraceEntry entry{
      0, "drill_down", "fallback drill on region='" + label + "'", {{"region", label}}, std::nullopt};
  // The 4242 lies beyond the bounded part of the stop reason, so the model never sees it and it is
  // no fact. The second reply cites it and is rejected.
  const std::string stop = "stopped " + std::string(600, 'x') + " after 4242 checks";
  FakeLlmClient client;
  client.reply("Revenue fell most in North (-300.5).").reply("The run stopped after 4242 checks.");
  EXPECT_EQ(summarize_investigation_with_llm(client, "Why?", steps, {entry}, {}, stop),
            "Revenue fell most in North (-300.5).");
  try {
    summarize_investigation_with_llm(client, "Why?", steps, {entry}, {}, stop);
    ADD_FAILURE() << "a number left out of the stop reason was taken as a fact";
  } catch (const SummaryRejected& e) {
    EXPECT_EQ(e.reason(), "numbers not found among the investigation's figures: 4242");
  }
  const std::string& user = client.calls()[0].user;
  // The full label appears nowhere in the prompt, neither in the segment nor in the decision
  // quoting it.
  EXPECT_EQ(user.find(label), std::string::npos);
  // Each text keeps 512 bytes before its marker. "fallback drill on region='" is 26 bytes, leaving
  // 486 N's, and "stopped " is 8 bytes, leaving 504 x's.
  for (const std::string& part : {"\"segment\": \"" + shown + "\"",
                                  "\"decision\": \"fallback drill on region='" + std::string(486, 'N'),
                                  "\"stop_reason\": \"stopped " + std::string(504, 'x') + "\xE2\x80\xA6 (" +
                                      std::to_string(stop.size()) + " bytes in all)\""}) {
    // Only the first 60 characters are printed, to keep a failure message readable.
    EXPECT_NE(user.find(part), std::string::npos) << part.substr(0, 60);
  }
}

}  // namespace
}  // namespace tallowmere::investigate
