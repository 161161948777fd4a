// Starts threads: the step runs the analysis on the default thread count.
#include "factor_cli/investigate/step_analysis.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "factor_cli/analysis/analyze_segments.h"
#include "factor_cli/analysis/report_reader.h"
#include "factor_cli/analysis/test_files.h"
#include "factor_cli/investigate/test_support.h"

namespace tallowmere::investigate {
namespace {

using nlohmann::json;

TEST(EnsureReportHasMetric, AcceptsMetricsEntriesAndFirstGroupKeys) {
  struct Case {
    const char* report;
    const char* metric;
    bool ok;
  };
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
    const analysis::ReportContents report = analysis::report_contents_of(c.report);
    EXPECT_EQ(testing::error_of([&] { ensure_report_has_metric(report, c.metric, "new"); }),
              c.ok ? std::string("<no error>")
                   : std::string("new artifact does not contain metric '") + c.metric + "' in groups/metrics")
        << c.report;
  }
}

class AnalyzeDimensionCsvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    csv_ = scratch_.write("orders.csv",
                          "region,channel,note,revenue\n"
                          "North,Online,a=b,10\n"
                          "North,Retail,a=b,5\n"
                          "North,Online,plain,1.5\n"
                          "South,Online,a=b,7\n"
                          " South ,Retail,(blank),2\n"
                          "(blank),Online,,3\n"
                          "---,Retail,,4\n");
  }
  // label -> (count, revenue) of a side.
  static std::map<std::string, std::pair<uint64_t, double>> groups(const StepSide& side) {
    std::map<std::string, std::pair<uint64_t, double>> out;
    for (const analysis::LabeledGroup& g : side.groups)
      out[std::string(g.label)] = {g.stats.count, g.stats.metric_value};
    return out;
  }

  base::testing::ScratchDir scratch_;
  std::string csv_;
};

TEST_F(AnalyzeDimensionCsvTest, GroupsByTheDimensionWithinTheScope) {
  using Groups = std::map<std::string, std::pair<uint64_t, double>>;
  struct Case {
    investigate::Scope scope;
    const char* dimension;
    Groups want;
  };
  const Case cases[] = {
      // The empty scope takes every row; "(blank)" and "---" are both the blank segment.
      {{}, "region", Groups{{"North", {3, 16.5}}, {"South", {2, 9.0}}, {"(blank)", {2, 7.0}}}},
      {{{"region", "North"}}, "channel", Groups{{"Online", {2, 11.5}}, {"Retail", {1, 5.0}}}},
      // Two pairs: both must hold. Cells are trimmed before the comparison.
      {{{"region", "South"}, {"channel", "Retail"}}, "channel", Groups{{"Retail", {1, 2.0}}}},
      // A value holding "=" stays whole: the filter splits at its first "=".
      {{{"note", "a=b"}}, "region", Groups{{"North", {2, 15.0}}, {"South", {1, 7.0}}}},
      // "(blank)" selects only cells that read "(blank)" literally, not blank segments.
      {{{"note", "(blank)"}}, "region", Groups{{"South", {1, 2.0}}}},
      {{{"region", "(blank)"}}, "channel", Groups{{"Online", {1, 3.0}}}},
      // Column names resolve ignoring ASCII case, as --where does.
      {{{"REGION", "North"}}, "Channel", Groups{{"Online", {2, 11.5}}, {"Retail", {1, 5.0}}}},
  };
  for (const Case& c : cases) {
    const StepSide side = analyze_dimension_csv(csv_, c.dimension, "revenue", c.scope, false);
    EXPECT_EQ(groups(side), c.want) << scope_label(c.scope);
    uint64_t records = 0;
    for (const auto& [label, value] : c.want) records += value.first;
    EXPECT_EQ(side.summary.records, records) << scope_label(c.scope);
    EXPECT_EQ(side.summary.segments, c.want.size()) << scope_label(c.scope);
  }
}

// A dimension the run detected treats the missing-value markers as its detection did, as empty
// cells: one blank segment, never drilled into, instead of one segment per spelling. A dimension
// the user named keeps them as written.
TEST_F(AnalyzeDimensionCsvTest, DetectedDimensionShowsMissingMarkersAsBlank) {
  using Groups = std::map<std::string, std::pair<uint64_t, double>>;
  const std::string path = scratch_.write("penguins.csv",
                                          "island,sex,body_mass_g\n"
                                          "Biscoe,male,10\n"
                                          "Biscoe,NA,1\n"
                                          "Dream,n/a,2\n"
                                          "Dream,#N/A,4\n"
                                          "Biscoe,,8\n"
                                          "Dream,female,20\n");
  EXPECT_EQ(groups(analyze_dimension_csv(path, "sex", "body_mass_g", {}, false)),
            (Groups{{"#N/A", {1, 4.0}},
                    {"(blank)", {1, 8.0}},
                    {"NA", {1, 1.0}},
                    {"female", {1, 20.0}},
                    {"male", {1, 10.0}},
                    {"n/a", {1, 2.0}}}));
  EXPECT_EQ(groups(analyze_dimension_csv(path, "sex", "body_mass_g", {}, true)),
            (Groups{{"(blank)", {4, 15.0}}, {"female", {1, 20.0}}, {"male", {1, 10.0}}}));
  // A scope still selects cells as written.
  EXPECT_EQ(groups(analyze_dimension_csv(path, "island", "body_mass_g", {{"sex", "NA"}}, true)),
            (Groups{{"Biscoe", {1, 1.0}}}));
}

// A side taken from the analysis in memory must be exactly what the step would read back from the
// analysis's JSON report, bit for bit: the report's quirks included. The fixture has metrics named
// like the fixed keys of a group row (exactly and in other letter cases), segments without any
// metric value, non-finite sums, negative zeros, equal values (rank ties) and a segment literally
// named "(unknown)".
TEST_F(AnalyzeDimensionCsvTest, SideIsTheReportReadBack) {
  const std::string path =
      scratch_.write("keys.csv",
                     "region,revenue,group,count,count_share_pct,Count,GROUP,Count_Share_Pct\n"
                     "North,10,1,2,3,4,5,6\n"
                     "North,nan,inf,-0,,,x,\n"
                     "South,,,,,,,\n"
                     "(unknown),1e308,2,3,4,5,6,7\n"
                     "(unknown),1e308,,,,,,\n"
                     "East,-0,-0,-inf,nan,inf,-0,1\n"
                     "West,10,-3,7,8,,,\n"
                     "West,-0,,,,,,\n"
                     "---,3,3,3,3,3,3,3\n");
  for (const char* metric :
       {"revenue", "group", "count", "count_share_pct", "Count", "GROUP", "Count_Share_Pct"}) {
    for (const Scope& scope : {Scope{}, Scope{{"region", "West"}}, Scope{{"region", "nowhere"}}}) {
      const analysis::AnalysisSettings settings =
          step_analysis_settings(path, "region", metric, scope, false);
      const analysis::ReportContents report = analysis::report_contents_of(
          analysis::testing::report_text(analysis::analyze_segments(settings).report));
      EXPECT_EQ(testing::side_text(analyze_dimension_csv(path, "region", metric, scope, false)),
                testing::side_text(read_step_side(report, metric)))
          << metric << " " << scope_label(scope);
    }
  }
}

TEST_F(AnalyzeDimensionCsvTest, ErrorsOfTheAnalysisPassThrough) {
  struct Case {
    std::string path;
    const char* dimension;
    const char* metric;
    investigate::Scope scope;
    std::string message;
  };
  const std::string columns = " not found. Available columns: region, channel, note, revenue";
  const Case cases[] = {
      {csv_, "segment", "revenue", {}, "dimension 'segment'" + columns},
      {csv_, "region", "Revenue", {}, "metric column 'Revenue'" + columns},
      // A scope dimension holding "=" is that whole name, never cut at its "=" into "region".
      {csv_, "channel", "revenue", {{"region=x", "North"}}, "dimension 'region=x'" + columns},
      {csv_, "channel", "revenue", {{"zone=x", "North"}}, "dimension 'zone=x'" + columns},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        testing::error_of([&] { analyze_dimension_csv(c.path, c.dimension, c.metric, c.scope, false); }),
        c.message)
        << c.dimension << " / " << c.metric;
  }
  EXPECT_THROW(
      analyze_dimension_csv((scratch_.path() / "missing.csv").string(), "region", "revenue", {}, false),
      base::Error);
}

}  // namespace
}  // namespace tallowmere::investigate
