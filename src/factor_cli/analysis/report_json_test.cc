// Starts threads: the analysis and the report's rows run on the default thread count.
// The report is a file format other commands read back, so its key rules are pinned on a small
// file: value keys sorted among the fixed keys (a metric named like one under a key of its own),
// non-finite values written as null, a metric without a parsed value in a segment written as its
// sum of no value, 0.0 (its percentiles leaving no key), and the count-only form.
#include "factor_cli/analysis/report_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/dates.h"
#include "factor_cli/analysis/analyze_segments.h"
#include "factor_cli/analysis/test_files.h"

namespace tallowmere::analysis {
namespace {

using testing::ScratchDir;

// N: Amount 1 and NaN, count 7 and 8. S: no readable Amount, count 2.5. E: Amount inf, count 1.
constexpr std::string_view kData =
    "region,Amount,count\n"
    "N,1,7\n"
    "N,NaN,8\n"
    "S,,2.5\n"
    "S,n/a,\n"
    "E,inf,1\n";

TEST(AnalysisReportJson, GroupObjectsAndRuleResults) {
  ScratchDir dir;
  AnalysisSettings s;
  s.input = dir.write("k.csv", kData);
  s.group_by = {"region"};
  s.metrics = {"Amount", "count"};
  s.percentiles = {options::Percentile::P50};
  s.alert_rule = {"records>nan"};
  const std::string text = testing::report_text(analyze_segments(s).report);

  // "Amount" sorts before "count"; the metric named count keeps its value under "value:count"
  // (mapped in "value_keys"), the record count and the share stay where they are; NaN and
  // infinity are null. S has no Amount value: its sum is 0, its median none (no key).
  EXPECT_NE(text.find("  \"groups\": [\n"
                      "    {\n"
                      "      \"Amount\": null,\n"
                      "      \"Amount_p50\": null,\n"
                      "      \"count\": 2,\n"
                      "      \"count_p50\": 7.5,\n"
                      "      \"count_share_pct\": 40.0,\n"
                      "      \"group\": \"N\",\n"
                      "      \"value:count\": 15.0\n"
                      "    },\n"
                      "    {\n"
                      "      \"Amount\": 0.0,\n"
                      "      \"count\": 2,\n"
                      "      \"count_p50\": 2.5,\n"
                      "      \"count_share_pct\": 40.0,\n"
                      "      \"group\": \"S\",\n"
                      "      \"value:count\": 2.5\n"
                      "    },\n"
                      "    {\n"
                      "      \"Amount\": null,\n"
                      "      \"Amount_p50\": null,\n"
                      "      \"count\": 1,\n"
                      "      \"count_p50\": 1.0,\n"
                      "      \"count_share_pct\": 20.0,\n"
                      "      \"group\": \"E\",\n"
                      "      \"value:count\": 1.0\n"
                      "    }\n"
                      "  ],\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"value_keys\": {\n"
                      "    \"count\": \"value:count\"\n"
                      "  },\n"
                      "  \"word_frequency\": []\n"),
            std::string::npos)
      << text;

  // A not-a-number threshold never fires and is written as null.
  EXPECT_NE(text.find("  \"alert_rule_results\": [\n"
                      "    {\n"
                      "      \"actual\": 5.0,\n"
                      "      \"metric\": \"records\",\n"
                      "      \"operator\": \">\",\n"
                      "      \"rule\": \"records>nan\",\n"
                      "      \"threshold\": null,\n"
                      "      \"triggered\": false\n"
                      "    }\n"
                      "  ],\n"),
            std::string::npos)
      << text;
}

TEST(AnalysisReportJson, CountOnly) {
  ScratchDir dir;
  AnalysisSettings s;
  s.input = dir.write("k.csv", kData);
  s.group_by = {"region"};
  s.metrics = {"Amount"};  // ignored when counting only
  s.count_only = true;
  s.rank_by = "count";
  s.percentiles = {options::Percentile::P90, options::Percentile::P90};
  const nlohmann::json report = nlohmann::json::parse(testing::report_text(analyze_segments(s).report));

  EXPECT_EQ(report["base_metrics"], nlohmann::json::array());
  EXPECT_EQ(report["metrics"], nlohmann::json::array());
  EXPECT_EQ(report["percentiles"], nlohmann::json({"p90"}));  // given twice, listed once
  EXPECT_TRUE(report["primary_metric"].is_null());
  EXPECT_EQ(report["rank_by"], "count");
  EXPECT_TRUE(report["top5_primary_metric_value"].is_number_float());
  EXPECT_EQ(report["top5_primary_metric_value"], 0.0);
  EXPECT_EQ(report["records"], 5);
  EXPECT_EQ(report["rows"], 5);
  EXPECT_EQ(report["groups"][0], nlohmann::json({{"count", 2}, {"count_share_pct", 40.0}, {"group", "N"}}));
}

// Every metric and percentile keeps a member of its own whatever its name: a metric named like a
// fixed key or like a percentile column of another metric takes "value:" and its name, again while
// that is taken; the report maps each renamed metric, and reports without a clash carry no map.
TEST(AnalysisReportJson, MetricsNamedLikeTakenKeysKeepTheirOwnMembers) {
  ScratchDir dir;
  AnalysisSettings s;
  s.input = dir.write("c.csv",
                      "g,group,count_share_pct,x,x_p90,value:x_p90\n"
                      "a,1,2,10,100,7\n"
                      "a,3,4,20,200,8\n");
  s.group_by = {"g"};
  s.metrics = {"group", "count_share_pct", "x", "x_p90", "value:x_p90"};
  s.percentiles = {options::Percentile::P90};
  const nlohmann::json report = nlohmann::json::parse(testing::report_text(analyze_segments(s).report));
  const nlohmann::json& row = report["groups"][0];
  EXPECT_EQ(row["group"], "a");
  EXPECT_EQ(row["count"], 2);
  EXPECT_EQ(row["count_share_pct"], 100.0);
  EXPECT_EQ(row["value:group"], 4.0);
  EXPECT_EQ(row["value:count_share_pct"], 6.0);
  EXPECT_EQ(row["x"], 30.0);
  EXPECT_EQ(row["x_p90"], 19.0);  // x's own p90, no longer the metric x_p90
  EXPECT_EQ(row["value:x_p90"], 15.0);
  EXPECT_EQ(row["value:value:x_p90"], 300.0);
  EXPECT_EQ(report["value_keys"], nlohmann::json({{"count_share_pct", "value:count_share_pct"},
                                                  {"group", "value:group"},
                                                  {"x_p90", "value:value:x_p90"}}));
  // Each name once: "x_p90" is both a metric and x's p90 column, told apart by their members.
  EXPECT_EQ(report["metrics"],
            nlohmann::json({"group", "count_share_pct", "x", "x_p90", "value:x_p90", "group_p90",
                            "count_share_pct_p90", "x_p90_p90", "value:x_p90_p90"}));

  s.metrics = {"x"};
  const nlohmann::json plain = nlohmann::json::parse(testing::report_text(analyze_segments(s).report));
  EXPECT_FALSE(plain.contains("value_keys"));
}

// The period change in percent is null where there is none: from a previous figure of 0 to one
// that is not (a rise from nothing is no 0%), and where either figure is NaN. 0 -> 0 is 0.
TEST(AnalysisReportJson, PeriodPercentNullWhereThereIsNone) {
  ScratchDir dir;
  auto pct = [&](std::string_view january, std::string_view february) {
    AnalysisSettings s;
    s.input = dir.write("p.csv", "region,d,Amount\nN,2024-01-05," + std::string(january) + "\nN,2024-02-03," +
                                     std::string(february) + "\n");
    s.group_by = {"region"};
    s.metrics = {"Amount"};
    auto date = [](const char* text) { return *base::parse_ymd(text); };
    s.period = inputs::PeriodSelection{
        .date_column = "d",
        .windows = {date("2024-02-01"), date("2024-02-29"), date("2024-01-01"), date("2024-01-31")},
        .period = std::nullopt,
        .time_grain = std::nullopt};
    const nlohmann::json report = nlohmann::json::parse(testing::report_text(analyze_segments(s).report));
    return report["period_compare"]["delta_primary_metric_pct"];
  };
  EXPECT_EQ(pct("4", "5"), 25.0);
  EXPECT_EQ(pct("-4", "-5"), -25.0);
  EXPECT_EQ(pct("0", "0"), 0.0);
  EXPECT_TRUE(pct("0", "5").is_null());
  EXPECT_TRUE(pct("0", "-5").is_null());
  EXPECT_TRUE(pct("NaN", "5").is_null());
  EXPECT_TRUE(pct("4", "NaN").is_null());
}

}  // namespace
}  // namespace tallowmere::analysis
