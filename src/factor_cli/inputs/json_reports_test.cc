#include "factor_cli/inputs/json_reports.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace tallowmere::inputs {
namespace {

using nlohmann::json;

TEST(JsonReports, RecognisedByTheirTopLevelArray) {
  struct Case {
    const char* text;
    bool analysis;
    bool investigation;
  };
  const Case cases[] = {
      {R"({"groups": []})", true, false},  // an analysis of no record
      {R"({"groups": [{"group": "x"}], "version": "0.1"})", true, false},
      {R"({"steps": []})", false, true},
      {R"({"groups": [], "steps": []})", true, true},
      {R"({"groups": null, "steps": null})", false, false},
      {R"({"Groups": [], "Steps": []})", false, false},              // keys match exactly
      {R"({"model": {"k": 2}, "top_outliers": []})", false, false},  // factors.json
      {"[]", false, false},
      {R"("groups")", false, false},
  };
  for (const Case& c : cases) {
    const json report = json::parse(c.text);
    EXPECT_EQ(is_analysis_report(report), c.analysis) << c.text;
    EXPECT_EQ(is_investigation_report(report), c.investigation) << c.text;
  }
}

// A group row that leaves a metric out: a sum of no value, 0, where the report says it sums the
// metric (its base metrics name it, letter case aside); none where it aggregates otherwise, does
// not say how, or does not name the metric among its base metrics (a percentile column, another
// report's metric).
TEST(JsonReports, LeftOutMetricIsZeroOnlyWhereTheReportSumsIt) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {R"({"metric_aggregation": "sum", "base_metrics": ["units", "sn"]})", 0.0},
      // Named in another letter case, as a row's member of it may be: the same metric.
      {R"({"metric_aggregation": "sum", "base_metrics": ["SN"]})", 0.0},
      {R"({"metric_aggregation": "sum", "base_metrics": ["sN", "units"]})", 0.0},
      {R"({"metric_aggregation": "mean", "base_metrics": ["sn"]})", std::nullopt},
      {R"({"metric_aggregation": "median", "base_metrics": ["sn"]})", std::nullopt},
      // Not said, or not in the words the reports use: nothing is made up.
      {R"({"base_metrics": ["sn"]})", std::nullopt},
      {R"({"metric_aggregation": "Sum", "base_metrics": ["sn"]})", std::nullopt},
      {R"({"metric_aggregation": null, "base_metrics": ["sn"]})", std::nullopt},
      // The metric is not one the report aggregates: a percentile column, or another metric.
      {R"({"metric_aggregation": "sum", "base_metrics": ["s"], "metrics": ["s", "sn"]})", std::nullopt},
      {R"({"metric_aggregation": "sum", "base_metrics": ["sn_p90", "s n"]})", std::nullopt},
      {R"({"metric_aggregation": "sum", "base_metrics": "sn"})", std::nullopt},
      {R"({"metric_aggregation": "sum"})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(left_out_metric_value(json::parse(c.text), "sn"), c.want) << c.text;
}

// The refusal names the file, what it is instead, and what the option that gave it takes.
TEST(JsonReports, RefusalNamesTheFileAndWhatTheOptionTakes) {
  try {
    refuse_non_analysis_report("new", "out/factors.json", "it has no \"groups\" array");
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(
        e.message(),
        "new json 'out/factors.json' is not an analysis report (it has no \"groups\" array); --new takes "
        "the JSON report that analyze writes with --output-format json or both");
  }
}

}  // namespace
}  // namespace tallowmere::inputs
