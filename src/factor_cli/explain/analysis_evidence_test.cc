/*
 * Pins down, with GoogleTest, the exact evidence lines and context that build_analysis_evidence
 * and build_analysis_context make from report JSON, and uses grounding::passes_strict_facts and
 * strict_facts_failure to show that the answer checks take their numbers from those lines. Reports
 * are written inline or built by small helpers: period_mover and period_report for a period
 * comparison, median_report for figures of no value, and mover for investigation steps. Where a
 * test checks the context, it passes in the evidence the builder returned for the same report,
 * because the context numbers those same lines as [E1], [E2] and so on.
 */
#include "factor_cli/explain/analysis_evidence.h"

#include <gtest/gtest.h>

#include "factor_cli/grounding/evidence_checks.h"

namespace tallowmere::explain {
namespace {

using nlohmann::json;

// Ten groups are built but only the first eight become lines, so g8 and g9 never appear; the
// alerts 3 and null are not strings and are dropped, which leaves two alert lines at the end.
TEST(AnalysisEvidence, GroupLinesThenAlerts) {
  json groups = json::array();
  for (int i = 0; i < 10; ++i) {
    groups.push_back(
        {{"group", "g" + std::to_string(i)}, {"count", i}, {"count_share_pct", 10.0}, {"revenue", 1.0 * i}});
  }
  // Amounts are written with two decimals and underscores between thousands, so 1234567.891
  // becomes 1_234_567.89, while the share 33.333 takes one decimal and becomes 33.3.
  groups[0] = {
      {"group", "North | Web"}, {"count", 12}, {"count_share_pct", 33.333}, {"revenue", 1234567.891}};
  // Every field here is of the wrong kind: the numeric label becomes (unknown), the count 12.0 is
  // written with a fraction and so reads 0, and the text share becomes none; the negative revenue
  // is still a number and is kept as -1_000.00.
  groups[1] = {{"group", 7}, {"count", 12.0}, {"count_share_pct", "x"}, {"revenue", -1000}};
  // An array in place of a row object leaves every field at its default, so even the revenue is
  // none rather than 0.
  groups[2] = json::array();
  const json report = {{"primary_metric", "revenue"},
                       {"groups", groups},
                       {"alerts", {"top5 share 80.0% above 70.0%", 3, nullptr, "blank share high"}}};
  EXPECT_EQ(build_analysis_evidence(report),
            (AnalysisEvidence{
                "group='North | Web' records=12 record_share_pct=33.3 revenue=1_234_567.89",
                // A figure the row leaves out, or holds as anything but a number, is none.
                "group='(unknown)' records=0 record_share_pct=none revenue=-1_000.00",
                "group='(unknown)' records=0 record_share_pct=none revenue=none",
                "group='g3' records=3 record_share_pct=10.0 revenue=3.00",
                "group='g4' records=4 record_share_pct=10.0 revenue=4.00",
                "group='g5' records=5 record_share_pct=10.0 revenue=5.00",
                "group='g6' records=6 record_share_pct=10.0 revenue=6.00",
                "group='g7' records=7 record_share_pct=10.0 revenue=7.00",
                "alert='top5 share 80.0% above 70.0%'",
                "alert='blank share high'",
            }));
}

// Every text of the report is written as a prompt carries data: control characters escaped and a
// long text shortened to its first 512 bytes and its length. The answer checks read their facts
// from these texts, so a number of a part left out is no fact, while one of the part shown is.
TEST(AnalysisEvidence, TextsOfTheReportInThePromptForm) {
  // The label below is 600 bytes plus " 777", 604 bytes in all; only its first 512 bytes are kept,
  // followed by the marker bytes and the full length.
  const std::string shown_long = std::string(512, 'A') + "\xE2\x80\xA6 (604 bytes in all)";
  // Control characters sit in the metric name, a group_by column, a label and an alert, so every
  // place that copies report text into the evidence or the context is checked for escaping.
  const json report = {{"primary_metric", "rev\tenue"},
                       {"group_by", {"region\nzone"}},
                       {"metrics", {"rev\tenue"}},
                       {"groups",
                        {{{"group", std::string("No\0rth", 6)}, {"count", 1}, {"rev\tenue", 10.0}},
                         {{"group", std::string(600, 'A') + " 777"}, {"count", 2}, {"rev\tenue", 5.0}}}},
                       {"alerts", {std::string("\x1b[31mred")}}};
  const AnalysisEvidence evidence = build_analysis_evidence(report);
  // The label is built with an explicit length of 6 so its NUL byte survives, since a std::string
  // made from the literal alone would stop at the NUL; the evidence writes it as \x00 and the tab
  // in the metric name as \t.
  EXPECT_EQ(evidence, (AnalysisEvidence{
                          "group='No\\x00rth' records=1 record_share_pct=none rev\\tenue=10.00",
                          "group='" + shown_long + "' records=2 record_share_pct=none rev\\tenue=5.00",
                          "alert='\\x1b[31mred'",
                      }));
  // The report has no records or segments keys, so both read 0; the escaped column, metric and
  // alert appear in the context ahead of the evidence list.
  EXPECT_TRUE(build_analysis_context(report, evidence)
                  .starts_with("records=0 | segments=0 | group_by=region\\nzone | metrics=rev\\tenue\n"
                               "alerts=\\x1b[31mred\nevidence:\n[E1] group='No\\x00rth'"));

  // A scope is an array of column and value pairs; its value here is the same 604-byte text, so
  // the follow-up line shortens it exactly as it shortens a group label.
  const json scope = json::array({json::array({"region", std::string(600, 'A') + " 777"})});
  // The second step has no depth, so it reads 0, and no share change, so that is none; with no
  // stop reason or next question in the report, its follow-up line is the last evidence line.
  const json investigation = {
      {"steps",
       {{{"dimension", "region"}},
        {{"dimension", "channel"},
         {"scope", scope},
         {"movers", {{{"segment", std::string("W\0eb", 4)}, {"delta_primary_metric_value", 5.0}}}}}}}};
  EXPECT_EQ(build_analysis_evidence(investigation).back(),
            "follow_up depth=0 scope='region=" + shown_long +
                "' grouped_by='channel' strongest='W\\x00eb' delta_primary_metric=5.00 delta_share_pp=none");

  struct Case {
    std::string answer;
    bool passes;
  };
  // A number passes when it is found in the evidence: 5.00 is the group's value and 604 is the
  // length written in the shortened label, but 777 lies past the 512 bytes kept.
  const Case cases[] = {
      {"- The long group holds revenue of 5.00 [E2]", true},
      {"- The long group has 604 bytes [E2]", true},
      {"- The long group ends in 777 [E2]", false},  // left out of the label shown
  };
  for (const Case& c : cases)
    EXPECT_EQ(grounding::passes_strict_facts(c.answer, evidence), c.passes) << c.answer;
}

// A count of -3 is not a non-negative integer, so group b reads records=0, and it has no value, so
// it reads primary_metric=none.
TEST(AnalysisEvidence, WithoutPrimaryMetric) {
  // The values are then read under the key "primary_metric" itself.
  const json report = {
      {"primary_metric", nullptr},
      {"groups", {{{"group", "a"}, {"count", 1}, {"primary_metric", 2.5}}, {{"group", "b"}, {"count", -3}}}}};
  EXPECT_EQ(build_analysis_evidence(report),
            (AnalysisEvidence{"group='a' records=1 record_share_pct=none primary_metric=2.50",
                              "group='b' records=0 record_share_pct=none primary_metric=none"}));
}

// The record change goes through int64_t so that a fall such as 2 -> 0 gives -2 rather than
// wrapping as an unsigned difference; the metric change is current minus previous.
json period_mover(std::string group, uint64_t previous_records, uint64_t current_records, double previous,
                  double current) {
  return {{"group", std::move(group)},
          {"previous_records", previous_records},
          {"current_records", current_records},
          {"previous_primary_metric_value", previous},
          {"current_primary_metric_value", current},
          {"delta_primary_metric_value", current - previous},
          {"delta_records", static_cast<int64_t>(current_records) - static_cast<int64_t>(previous_records)}};
}

// A period comparison as analyze writes it: movers ascending by their change.
json period_report(const json& primary_metric) {
  // The seven movers run ascending by change: East -2000, West -1300, South -60, Zero 0, Tie +60,
  // Mid +100 and Up +1037.5. The total falls by 2262.5.
  return {{"primary_metric", primary_metric},
          {"groups", {{{"group", "North"}, {"count", 9}, {"count_share_pct", 45.0}, {"cost", 5000.0}}}},
          {"alerts", {"cost fell"}},
          {"period_compare",
           {{"date_column", "day"},
            {"current_start", "2000-01-01"},
            {"current_end", "2000-12-31"},
            {"current_records", 5},
            {"current_primary_metric_value", 1500.0},
            {"previous_start", "1999-01-01"},
            {"previous_end", "1999-12-31"},
            {"previous_records", 7},
            {"previous_primary_metric_value", 3762.5},
            {"delta_primary_metric_value", -2262.5},
            {"delta_primary_metric_pct", -60.13289036544851},
            {"movers",
             {period_mover("East", 2, 0, 2000, 0), period_mover("West", 1, 1, 1500, 200),
              period_mover("South", 1, 1, 60, 0), period_mover("Zero", 0, 0, 0, 0),
              period_mover("Tie", 1, 2, 0, 60), period_mover("Mid", 1, 0, 0, 100),
              period_mover("Up", 1, 2, 102.5, 1140)}}}}};
}

// The expected list is ten lines: two windows, one change, the first five movers, one group and
// one alert, so Mid and Up are left out. West's -86.7% is -1300 over its previous 1500, and Zero,
// going from 0 to 0, shows +0.0% rather than n/a.
TEST(AnalysisEvidence, PeriodComparisonAheadOfTheGroups) {
  // The windows, the change (a decline as "down" and its size, as the brief prints it) and the
  // movers the brief lists as its group drivers: largest decline first, equal changes in the
  // report's order, the first five. A rise from 0 has no percentage.
  EXPECT_EQ(build_analysis_evidence(period_report("cost")),
            (AnalysisEvidence{
                "period_window='current' start=2000-01-01 end=2000-12-31 records=5 cost=1_500.00",
                "period_window='previous' start=1999-01-01 end=1999-12-31 records=7 cost=3_762.50",
                "period_change date_column='day' cost down 60.1% (3_762.50 -> 1_500.00, delta=-2_262.50) "
                "records 7 -> 5 (delta=-2)",
                "period_mover group='East' cost 2_000.00 -> 0.00 (delta=-2_000.00, -100.0%) records 2 -> 0 "
                "(delta=-2)",
                "period_mover group='West' cost 1_500.00 -> 200.00 (delta=-1_300.00, -86.7%) records 1 -> 1 "
                "(delta=+0)",
                "period_mover group='South' cost 60.00 -> 0.00 (delta=-60.00, -100.0%) records 1 -> 1 "
                "(delta=+0)",
                "period_mover group='Zero' cost 0.00 -> 0.00 (delta=0.00, +0.0%) records 0 -> 0 (delta=+0)",
                "period_mover group='Tie' cost 0.00 -> 60.00 (delta=60.00, n/a (from 0)) records 1 -> 2 "
                "(delta=+1)",
                "group='North' records=9 record_share_pct=45.0 cost=5_000.00",
                "alert='cost fell'",
            }));

  // Without a primary metric (a count-only run) only the records are figures; the movers are
  // then the largest record changes.
  const AnalysisEvidence counts = build_analysis_evidence(period_report(nullptr));
  // The same ten lines appear without the metric parts. East's record change of -2 leads; West,
  // which has no change, is the fifth mover, behind three movers whose records changed by 1.
  ASSERT_EQ(counts.size(), 10u);
  EXPECT_EQ(counts[0], "period_window='current' start=2000-01-01 end=2000-12-31 records=5");
  EXPECT_EQ(counts[2], "period_change date_column='day' records 7 -> 5 (delta=-2)");
  EXPECT_EQ(counts[3], "period_mover group='East' records 2 -> 0 (delta=-2)");
  EXPECT_EQ(counts[4], "period_mover group='Tie' records 1 -> 2 (delta=+1)");
  EXPECT_EQ(counts[7], "period_mover group='West' records 1 -> 1 (delta=+0)");

  // A report without a period comparison (null, as analyze writes it then) has none of these.
  json report = period_report("cost");
  report["period_compare"] = nullptr;
  // Only the group line and the alert line remain.
  EXPECT_EQ(build_analysis_evidence(report).size(), 2u);
}

TEST(AnalysisEvidence, TotalThatRoseListsTheRisesFirstAndNoChangePointsNowhere) {
  // Where the total rose, the brief lists the groups that rose most ahead of the declines, so the
  // evidence does too: Up, Mid and Tie rose (largest first), then the first five others.
  json rose = period_report("cost");
  // Setting the current total to 5000 makes the change +1237.5. The line then shows up 32.9%,
  // which is 1237.5 over the previous 3762.5, although the report's delta_primary_metric_pct still
  // holds -60.13.
  rose["period_compare"]["current_primary_metric_value"] = 5000.0;
  rose["period_compare"]["delta_primary_metric_value"] = 1237.5;
  const AnalysisEvidence evidence = build_analysis_evidence(rose);
  // Twelve lines: three for the windows and the change, seven movers, one group and one alert. The
  // three rises come first, then the other four, fewer than the five allowed.
  ASSERT_EQ(evidence.size(), 12u);
  EXPECT_EQ(
      evidence[2],
      "period_change date_column='day' cost up 32.9% (3_762.50 -> 5_000.00, delta=1_237.50) records 7 -> 5 "
      "(delta=-2)");
  std::vector<std::string> groups;
  // Cutting each line at "' " keeps only the prefix and the group name, so the test compares the
  // order alone.
  for (std::size_t i = 3; i < 10; ++i) groups.push_back(evidence[i].substr(0, evidence[i].find("' ")));
  EXPECT_EQ(groups, (std::vector<std::string>{"period_mover group='Up", "period_mover group='Mid",
                                              "period_mover group='Tie", "period_mover group='East",
                                              "period_mover group='West", "period_mover group='South",
                                              "period_mover group='Zero"}));

  // Equal rises keep the report's order (equal changes in byte order of their groups), as the brief
  // lists them: Also before Tie, both +60.
  json tied = rose;
  json& movers = tied["period_compare"]["movers"];
  // Also is inserted at index 4, after Zero and before Tie, so the two equal +60 rises keep that
  // order and sit at positions 5 and 6, behind Up and Mid.
  movers.insert(movers.begin() + 4, period_mover("Also", 1, 1, 0, 60));
  const AnalysisEvidence with_tie = build_analysis_evidence(tied);
  ASSERT_GE(with_tie.size(), 7u);
  EXPECT_EQ(with_tie[5].substr(0, with_tie[5].find("' ")), "period_mover group='Also");
  EXPECT_EQ(with_tie[6].substr(0, with_tie[6].find("' ")), "period_mover group='Tie");

  // A total that held has no direction: neither "up" nor "down".
  json held = period_report("cost");
  // A change of 0 is written as 0.0% with no direction word, while the records still show their
  // own change, 7 -> 5.
  held["period_compare"]["current_primary_metric_value"] = 3762.5;
  held["period_compare"]["delta_primary_metric_value"] = 0.0;
  EXPECT_EQ(build_analysis_evidence(held)[2],
            "period_change date_column='day' cost 0.0% (3_762.50 -> 3_762.50, delta=0.00) records 7 -> 5 "
            "(delta=-2)");
}

// A median run in which a group has no value in one window: the report holds that window's
// figure and the change as null.
json median_report() {
  // hail has no previous value, snow has no current value and none has neither; each change is
  // null as well, because the report writes no change it cannot take.
  json hail = period_mover("hail", 0, 1, 0, 6);
  hail["previous_primary_metric_value"] = nullptr;
  hail["delta_primary_metric_value"] = nullptr;
  json snow = period_mover("snow", 1, 0, 3, 0);
  snow["current_primary_metric_value"] = nullptr;
  snow["delta_primary_metric_value"] = nullptr;
  json none = period_mover("none", 2, 2, 0, 0);
  none["previous_primary_metric_value"] = nullptr;
  none["current_primary_metric_value"] = nullptr;
  none["delta_primary_metric_value"] = nullptr;
  // The total's previous value, its change and its percentage are null too, so the change line can
  // state only the current 6.00 and the brief's words.
  return {{"primary_metric", "rain"},
          {"groups", {{{"group", "sun"}, {"count", 7}, {"count_share_pct", 70.0}, {"rain", nullptr}}}},
          {"period_compare",
           {{"date_column", "day"},
            {"current_records", 3},
            {"current_primary_metric_value", 6.0},
            {"previous_records", 3},
            {"previous_primary_metric_value", nullptr},
            {"delta_primary_metric_value", nullptr},
            {"delta_primary_metric_pct", nullptr},
            {"movers",
             {period_mover("rain", 3, 1, 3, 1), hail, none, snow, period_mover("sun", 3, 4, 0, 0),
              period_mover("fog", 1, 2, 1, 1.5)}}}}};
}

TEST(AnalysisEvidence, FiguresOfNoValueAreNone) {
  // Written as the brief writes them, never as 0; the movers without a change come after every
  // other, so the five shown are those of the brief.
  const AnalysisEvidence evidence = build_analysis_evidence(median_report());
  // The windows hold no start or end keys, so each is written (unknown).
  EXPECT_EQ(
      evidence,
      (AnalysisEvidence{
          "period_window='current' start=(unknown) end=(unknown) records=3 rain=6.00",
          "period_window='previous' start=(unknown) end=(unknown) records=3 rain=none",
          "period_change date_column='day' rain none -> 6.00 (no value in the previous window) "
          "records 3 -> 3 (delta=+0)",
          "period_mover group='rain' rain 3.00 -> 1.00 (delta=-2.00, -66.7%) records 3 -> 1 (delta=-2)",
          "period_mover group='sun' rain 0.00 -> 0.00 (delta=0.00, +0.0%) records 3 -> 4 (delta=+1)",
          "period_mover group='fog' rain 1.00 -> 1.50 (delta=0.50, +50.0%) records 1 -> 2 (delta=+1)",
          "period_mover group='hail' rain none -> 6.00 (no value in the previous window) records 0 -> 1 "
          "(delta=+1)",
          "period_mover group='none' rain none -> none (no value in either window) records 2 -> 2 "
          "(delta=+0)",
          "group='sun' records=7 record_share_pct=70.0 rain=none",
      }));

  // An answer that reads a figure of no value as 0 finds no 0 among the facts when the report
  // shows none; the same answer with the figures the evidence writes passes.
  json report = median_report();
  // Only hail is kept, so its line is E4, after the two windows and the change.
  report["period_compare"]["movers"] = json::array({report["period_compare"]["movers"][1]});
  // Setting both previous record counts to 2 turns 3 -> 3 (delta=+0) and 0 -> 1 into changes
  // without a 0, so the only way a 0 can reach an answer is by reading none as 0.
  report["period_compare"]["previous_records"] = 2;
  report["period_compare"]["movers"][0]["previous_records"] = 2;
  const AnalysisEvidence facts = build_analysis_evidence(report);
  // The first answer reads hail's missing previous value as 0 and is rejected for that number; the
  // second uses none and 6.00, both of which E4 holds, and passes.
  EXPECT_EQ(grounding::strict_facts_failure("- Hail rain rose from 0 to 6.00 [E4]", facts),
            "numbers not found in the evidence: 0");
  EXPECT_EQ(grounding::strict_facts_failure("- Hail rain reached 6.00, with none before [E4]", facts),
            std::nullopt);
}

TEST(AnalysisContext, Lines) {
  // The metric 5 is not a string and is left out of the metrics line. group_by and metrics are
  // joined with commas, and the alerts with semicolons.
  const json report = {{"records", 40},
                       {"segments", 3},
                       {"group_by", {"region", "channel"}},
                       {"metrics", {"revenue", 5, "revenue_p50"}},
                       {"alerts", {"a1", "a2"}},
                       {"groups", {{{"group", "x"}, {"count", 4}}}}};
  // With no primary_metric key, the group's value is looked up under primary_metric itself; it is
  // absent, so it reads none.
  const AnalysisEvidence evidence = build_analysis_evidence(report);
  EXPECT_EQ(build_analysis_context(report, evidence),
            "records=40 | segments=3 | group_by=region, channel | metrics=revenue, revenue_p50\n"
            "alerts=a1; a2\n"
            "evidence:\n"
            "[E1] group='x' records=4 record_share_pct=none primary_metric=none\n"
            "[E2] alert='a1'\n"
            "[E3] alert='a2'");

  // records of 4.0 has a fraction and reads 0; group_by given as a string rather than an array
  // reads unknown; an empty metrics array leaves metrics= blank, unlike a missing one.
  const json bare = {
      {"records", 4.0}, {"group_by", "region"}, {"metrics", json::array()}, {"alerts", json::array()}};
  EXPECT_TRUE(build_analysis_evidence(bare).empty());
  EXPECT_EQ(build_analysis_context(bare, {}),
            "records=0 | segments=0 | group_by=unknown | metrics=\nalerts=none\nevidence:\nnone");
  // A report that is not an object takes every default, and its absent metrics read unknown rather
  // than blank.
  EXPECT_EQ(build_analysis_context(json::array(), {}),
            "records=0 | segments=0 | group_by=unknown | metrics=unknown\nalerts=none\nevidence:\nnone");
}

// Builds one investigation mover whose change is new minus base; its share change is used as
// passed in.
json mover(std::string segment, double base, double new_value, double delta_share) {
  return {{"segment", std::move(segment)},
          {"base_primary_metric_value", base},
          {"new_primary_metric_value", new_value},
          {"delta_primary_metric_value", new_value - base},
          {"delta_share_pp", delta_share}};
}

TEST(InvestigationEvidence, AllLines) {
  json steps = json::array();
  // This first step is the top level. With no coverage in the report, its two movers sum to 1800
  // base and 2200.5 new, a change of +400.50; North's change of 500.50, against South's -100, is
  // the one shown as strongest.
  steps.push_back({{"dimension", "region"},
                   {"primary_metric", "revenue"},
                   {"segment_count", 4},
                   {"top1_concentration_base_pct", 40.0},
                   {"top1_concentration_new_pct", 45.5},
                   {"top1_concentration_delta_pp", 5.5},
                   {"top5_concentration_base_pct", 100},
                   {"top5_concentration_new_pct", 100},
                   {"top5_concentration_delta_pp", 0},
                   {"movers", {mover("North", 1000, 1500.5, 4.25), mover("South", 800, 700, -3.1)}}});
  // Of the four scope pairs, only region=North and x=y are written: the one-item pair and the pair
  // with a number as its value are dropped, and only the first two items of x, y, z are used.
  steps.push_back({{"depth", 1},
                   {"dimension", "channel"},
                   {"primary_metric", "revenue"},
                   {"scope", {{"region", "North"}, {"region"}, {"channel", 3}, {"x", "y", "z"}}},
                   {"movers", {mover("Web", 10, 5, -1.234)}}});
  // A step without movers adds no follow-up line.
  steps.push_back({{"depth", 2}, {"dimension", "sku"}, {"movers", json::array()}});
  // A depth of 2.0 has a fraction and reads 0, and an empty scope is written global; the mover has
  // no segment or change, so those read (unknown) and none, while its share 1 becomes +1.00.
  steps.push_back({{"depth", 2.0}, {"scope", json::array()}, {"movers", {{{"delta_share_pp", 1}}}}});
  // A scope given as a string instead of an array of pairs is also written global.
  steps.push_back(
      {{"depth", 3}, {"dimension", "d5"}, {"scope", "region=North"}, {"movers", {mover("s5", 0, 1, 0)}}});
  // This sixth step lies past step 5 and adds no line, though the context still counts steps=6.
  steps.push_back({{"depth", 4}, {"dimension", "d6"}, {"movers", {mover("s6", 0, 1, 0)}}});
  json changes = json::array();
  for (int i = 0; i < 5; ++i) {
    changes.push_back({{"dimension", "region"},
                       {"segment", "c" + std::to_string(i)},
                       {"primary_metric", "revenue"},
                       {"delta_primary_metric_value", 0.0 - 2500.0 * i},
                       {"delta_share_pp", -0.5}});
  }
  // Only the first three major changes are shown. The empty object at index 1 still takes one of
  // those places, so c3 and c4 never appear; because it names no metric, its change is labelled
  // delta_primary_metric.
  changes[1] = json::object();
  const json report = {{"mode", "change_drivers"},
                       {"question", "why did revenue rise?"},
                       {"planner", "deterministic"},
                       {"steps", steps},
                       {"major_global_changes", changes},
                       {"stopping_reason", "max_depth"},
                       {"recommended_next_question", "which channel moved in North?"}};
  const AnalysisEvidence evidence = build_analysis_evidence(report);
  EXPECT_EQ(evidence,
            (AnalysisEvidence{
                "investigate mode='change_drivers' question='why did revenue rise?'",
                "top_level grouped_by='region' segments=4 revenue base_total=1_800.00 "
                "new_total=2_200.50 delta=+400.50 top1_base_pct=40.00 top1_new_pct=45.50 "
                "top1_delta_pp=+5.50 top5_base_pct=100.00 top5_new_pct=100.00 top5_delta_pp=+0.00",
                "top_level_strongest segment='North' delta_revenue=500.50 delta_share_pp=+4.25",
                "major_change dimension='region' segment='c0' delta_revenue=0.00 delta_share_pp=-0.50",
                // Figures the report leaves out are none.
                "major_change dimension='(unknown)' segment='(unknown)' delta_primary_metric=none "
                "delta_share_pp=none",
                "major_change dimension='region' segment='c2' delta_revenue=-5_000.00 "
                "delta_share_pp=-0.50",
                "follow_up depth=1 scope='region=North, x=y' grouped_by='channel' strongest='Web' "
                "delta_revenue=-5.00 delta_share_pp=-1.23",
                "follow_up depth=0 scope='global' grouped_by='(unknown)' strongest='(unknown)' "
                "delta_primary_metric=none delta_share_pp=+1.00",
                "follow_up depth=3 scope='global' grouped_by='d5' strongest='s5' "
                "delta_primary_metric=1.00 delta_share_pp=+0.00",
                "stop_reason='max_depth'",
                "recommended_next='which channel moved in North?'",
            }));
  EXPECT_TRUE(build_analysis_context(report, evidence)
                  .starts_with("schema=investigate | question=why did revenue rise? | mode=change_drivers "
                               "| planner=deterministic | steps=6 | stopping_reason=max_depth\n"
                               "evidence:\n[E1] investigate mode='change_drivers'"));
}

TEST(InvestigationEvidence, SparseReport) {
  // A single step with no movers yields only the top-level line, with sums of 0.00 over no movers
  // but none for the missing concentration figures. A null stopping_reason adds no stop line and
  // reads unknown in the context.
  const json no_movers = {{"steps", {{{"dimension", "region"}}}}, {"stopping_reason", nullptr}};
  const AnalysisEvidence evidence = build_analysis_evidence(no_movers);
  EXPECT_EQ(evidence,
            (AnalysisEvidence{"investigate mode='unknown' question='unknown'",
                              "top_level grouped_by='region' segments=0 primary_metric base_total=0.00 "
                              "new_total=0.00 delta=+0.00 top1_base_pct=none top1_new_pct=none "
                              "top1_delta_pp=none top5_base_pct=none top5_new_pct=none top5_delta_pp=none"}));
  EXPECT_EQ(build_analysis_context(no_movers, evidence),
            "schema=investigate | question=unknown | mode=unknown | planner=unknown | steps=1 | "
            "stopping_reason=unknown\nevidence:\n"
            "[E1] investigate mode='unknown' question='unknown'\n"
            "[E2] top_level grouped_by='region' segments=0 primary_metric base_total=0.00 "
            "new_total=0.00 delta=+0.00 top1_base_pct=none top1_new_pct=none top1_delta_pp=none "
            "top5_base_pct=none top5_new_pct=none top5_delta_pp=none");

  // With no steps there is no top-level line, and a next question that is a number adds no line;
  // the context reports steps=0.
  const json empty_steps = {{"steps", json::array()},
                            {"mode", "recommend_next"},
                            {"major_global_changes", {{{"segment", "x"}}}},
                            {"stopping_reason", "no_movers"},
                            {"recommended_next_question", 5}};
  EXPECT_EQ(build_analysis_evidence(empty_steps),
            (AnalysisEvidence{"investigate mode='recommend_next' question='unknown'",
                              "major_change dimension='(unknown)' segment='x' "
                              "delta_primary_metric=none delta_share_pp=none",
                              "stop_reason='no_movers'"}));
  EXPECT_TRUE(build_analysis_context(empty_steps, {}).find("| steps=0 |") != std::string::npos);
}

TEST(InvestigationEvidence, TopLevelTotalsFromTheCoverage) {
  // The movers list 2 of 5 segments; the coverage holds the totals of all five. A report without
  // them, written before the coverage held them, has only the movers to add up.
  const json movers = {
      {{"segment", "North"}, {"base_primary_metric_value", 100}, {"new_primary_metric_value", 160}},
      {{"segment", "South"}, {"base_primary_metric_value", 90}, {"new_primary_metric_value", 40}}};
  // The coverage totals, 1040 and 1148.5, give a change of +108.50, although the two movers alone
  // sum only to 190 and 200.
  json report = {{"steps", {{{"segment_count", 5}, {"movers", movers}}}},
                 {"coverage", {{"top_level_base_total", 1040.0}, {"top_level_new_total", 1148.5}}}};
  // Takes the part of the top-level line that runs from base_total= up to the top1 figures.
  auto totals = [](const json& r) {
    const std::string line = build_analysis_evidence(r).at(1);
    const size_t from = line.find("base_total=");
    return line.substr(from, line.find(" top1_") - from);
  };
  EXPECT_EQ(totals(report), "base_total=1_040.00 new_total=1_148.50 delta=+108.50");
  // A null new total is written none and makes the change none, while the base still comes from
  // the coverage.
  report["coverage"]["top_level_new_total"] = nullptr;
  EXPECT_EQ(totals(report), "base_total=1_040.00 new_total=none delta=none");
  // Once the new total key is gone, both totals come from the movers even though the coverage
  // still holds a base: 100 + 90 = 190 and 160 + 40 = 200.
  report["coverage"].erase("top_level_new_total");
  EXPECT_EQ(totals(report), "base_total=190.00 new_total=200.00 delta=+10.00");
  // A figure that does not exist (null) is none, and so is a sum that takes it in.
  report["steps"][0]["movers"][1]["new_primary_metric_value"] = nullptr;
  // North's own change is set to null while its base and new values stay numbers; the strongest
  // line then shows none rather than working out 60 from those values.
  report["steps"][0]["movers"][0]["delta_primary_metric_value"] = nullptr;
  EXPECT_EQ(totals(report), "base_total=190.00 new_total=none delta=none");
  EXPECT_EQ(build_analysis_evidence(report).at(2),
            "top_level_strongest segment='North' delta_primary_metric=none delta_share_pp=none");
}

}  // namespace
}  // namespace tallowmere::explain
