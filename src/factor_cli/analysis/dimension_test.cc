/*
 * Runs ensure_report_has_metric over a table of JSON report texts, each paired with a metric name
 * and whether that metric should be found. Accepted cases pass side "base" and must not throw.
 * Refused ones pass side "new" and must throw base::Error whose whole message holds that side and
 * the metric exactly as passed.
 */
#include "factor_cli/analysis/dimension.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace tallowmere::analysis {
namespace {

using nlohmann::json;

TEST(EnsureReportHasMetric, AcceptsMetricsEntriesAndFirstGroupKeys) {
  struct Case {
    const char* report;
    const char* metric;
    bool ok;
  };
  // Every case parses its own report, so the cases share no state and their order does not matter.
  const Case cases[] = {
      {R"({"metrics": ["revenue"]})", "Revenue", true},
      {R"({"metrics": ["units", "REVENUE"]})", "revenue", true},
      // Quartile columns stand for their metric; only the lower-case suffixes count.
      {R"({"metrics": ["revenue_p75"]})", "revenue", true},
      {R"({"metrics": ["Revenue_p25"]})", "revenue", true},
      {R"({"metrics": ["revenue_p50"]})", "REVENUE", true},
      {R"({"metrics": ["revenue_P50"]})", "revenue", false},
      {R"({"metrics": ["revenue_p90"]})", "revenue", false},
      {R"({"metrics": ["revenue_p90"], "groups": [{"Revenue": null}]})", "revenue", true},
      {R"({"metrics": ["revenue_x75"]})", "revenue", false},
      {R"({"metrics": ["revenues"]})", "revenue", false},
      {R"({"metrics": [["revenue"], 7, null]})", "revenue", false},
      {R"({"metrics": "revenue"})", "revenue", false},
      // The first group row decides, whatever the value under the key.
      {R"({"groups": [{"group": "A", "REVENUE": "n/a"}]})", "revenue", true},
      {R"({"groups": [{"group": "A"}, {"group": "B", "revenue": 1}]})", "revenue", false},
      {R"({"groups": [], "metrics": []})", "revenue", false},
      {R"({"groups": ["revenue"]})", "revenue", false},
      {R"({})", "revenue", false},
      {R"([{"metrics": ["revenue"]}])", "revenue", false},
      // Non-ASCII letters are compared as they are.
      {R"({"metrics": ["CHIFFRE_AFFAIRÉ"]})", "chiffre_affairé", false},
      {R"({"metrics": ["chiffre_affairé"]})", "CHIFFRE_AFFAIRé", true},
  };
  for (const Case& c : cases) {
    json report = json::parse(c.report);
    if (c.ok) {
      EXPECT_NO_THROW(ensure_report_has_metric(report, c.metric, "base")) << c.report;
    } else {
      try {
        ensure_report_has_metric(report, c.metric, "new");
        // Reached only when the call returned, so a refused report that was accepted is named by
        // its text; an exception other than base::Error propagates out of the loop.
        ADD_FAILURE() << "accepted " << c.report;
      } catch (const base::Error& e) {
        // The metric is quoted as the caller gave it, not as the report spells it:
        // "CHIFFRE_AFFAIRÉ" in the report still yields 'chiffre_affairé' here.
        EXPECT_EQ(e.message(), std::string("new artifact does not contain metric '") + c.metric +
                                   "' in groups/metrics");
      }
    }
  }
}

}  // namespace
}  // namespace tallowmere::analysis
