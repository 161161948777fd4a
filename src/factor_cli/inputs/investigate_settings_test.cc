/*
 * Checks normalize_names, merge_investigate_config and resolve_investigate_settings. The tests
 * cover which options count as unset and take configured values, that configured texts and paths
 * are copied verbatim, and how enumeration texts convert and what each failure says. Most tests
 * build an InvestigateConfigEntry by hand and merge it into default or partly set InvestigateArgs.
 * The last one writes a TOML file and lets resolve_investigate_settings find it through
 * args.config.
 */
#include "factor_cli/inputs/investigate_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "base/error.h"
#include "base/test_files.h"

namespace tallowmere::inputs {
namespace {

namespace fs = std::filesystem;
using options::InvestigateArgs;

// Returns the message of the base::Error the merge throws, as caught by error_of.
std::string merge_error(const InvestigateArgs& args, const InvestigateConfigEntry& e) {
  return base::testing::error_of([&] { merge_investigate_config(args, e); });
}

TEST(NormalizeNames, TrimsDropsBlanksAndCaseInsensitiveRepeats) {
  // " REGION " is trimmed, then lowercased to "region", a repeat of the first name, so only
  // "Region" survives.
  EXPECT_EQ(normalize_names({"Region", "region", " ", " REGION "}), (std::vector<std::string>{"Region"}));
  // The expectation shows trim also strips U+00A0 and U+3000, so that entry repeats "Channel".
  // "Été" and "été" both stay because É is not an ASCII letter.
  EXPECT_EQ(normalize_names({"Region", "region", " Channel", "\u00a0channel\u3000", "Été", "été"}),
            (std::vector<std::string>{"Region", "Channel", "Été", "été"}));  // only A-Z fold
  EXPECT_TRUE(normalize_names({}).empty());
}

TEST(MergeInvestigateConfig, WithoutAnEntryOnlyTheListsChange) {
  InvestigateArgs a;
  a.question = "  why  ";
  a.dimensions = {"Region", "region", " ", " REGION "};
  a.drill_fields = {"region", " Channel"};
  a.max_depth = 2;
  // The test expects no entry to be found for these arguments, so only the two lists may change.
  InvestigateArgs got = resolve_investigate_settings(a);
  EXPECT_EQ(got.dimensions, (std::vector<std::string>{"Region"}));
  // The two lists keep separate sets of seen names.
  EXPECT_EQ(got.drill_fields, (std::vector<std::string>{"region", "Channel"}));
  // Putting the original lists back lets one equality check confirm every other field is
  // untouched, including the untrimmed question.
  got.dimensions = a.dimensions;
  got.drill_fields = a.drill_fields;
  EXPECT_EQ(got, a);
}

TEST(MergeInvestigateConfig, FillsOnlyOptionsAtTheirDefaults) {
  InvestigateConfigEntry e;
  e.question = "configured";
  e.max_depth = 4;
  e.max_branches = 5;
  e.min_contribution = 2.5;
  e.min_delta_abs = 1.5;
  e.min_score_improvement = 0.25;
  e.min_slice_rows = 9;
  e.top_movers = 30;
  e.verbose = true;
  e.trace = false;
  e.metric = "revenue";
  e.dimensions = {"Region", "region", " Channel"};

  // Defaults typed on the command line are replaced too.
  InvestigateArgs typed_defaults;
  // A question of only spaces trims to empty, so it counts as unset and takes the configured text.
  typed_defaults.question = "   ";
  typed_defaults.max_depth = 2;
  // 5.0 plus one epsilon rounds to exactly 5.0, since doubles near 5 are about 8.9e-16 apart, so
  // it equals the default and is replaced.
  typed_defaults.min_contribution = 5.0 + std::numeric_limits<double>::epsilon();
  // Negative zero lies within epsilon of the default, so it is replaced by the configured 1.5.
  typed_defaults.min_delta_abs = -0.0;
  InvestigateArgs got = resolve_investigate_settings(merge_investigate_config(typed_defaults, e));
  EXPECT_EQ(got.question, "configured");
  EXPECT_EQ(got.max_depth, 4u);
  EXPECT_EQ(got.max_branches, 5u);
  EXPECT_EQ(got.min_contribution, 2.5);
  EXPECT_EQ(got.min_delta_abs, 1.5);
  EXPECT_EQ(got.min_score_improvement, 0.25);
  EXPECT_EQ(got.min_slice_rows, 9u);
  EXPECT_EQ(got.top_movers, 30u);
  EXPECT_TRUE(got.verbose);
  // The configured false meets a default false, so the result is false either way.
  EXPECT_FALSE(got.trace);
  EXPECT_EQ(got.metric, "revenue");
  EXPECT_EQ(got.dimensions, (std::vector<std::string>{"Region", "Channel"}));

  // Values away from the defaults stay.
  InvestigateArgs set;
  set.question = "mine";
  set.max_depth = 3;
  set.max_branches = 1;
  // Four epsilons above 5.0 is the next double after 5.0, about 8.9e-16 away. That is more than
  // one epsilon, so the value stays.
  set.min_contribution = 5.0 + 4 * std::numeric_limits<double>::epsilon();
  // 1e-15 is more than one epsilon away from the zero default, so it counts as set.
  set.min_delta_abs = 1e-15;
  set.min_score_improvement = std::nan("");  // a NaN never counts as unset
  set.min_slice_rows = 6;
  set.top_movers = 11;
  set.metric = "cost";
  set.dimensions = {" "};  // a blank entry still counts as set, and normalises to nothing
  got = resolve_investigate_settings(merge_investigate_config(set, e));
  EXPECT_EQ(got.question, "mine");
  EXPECT_EQ(got.max_depth, 3u);
  EXPECT_EQ(got.max_branches, 1u);
  EXPECT_EQ(got.min_contribution, set.min_contribution);
  EXPECT_EQ(got.min_delta_abs, 1e-15);
  EXPECT_TRUE(std::isnan(got.min_score_improvement));
  EXPECT_EQ(got.min_slice_rows, 6u);
  EXPECT_EQ(got.top_movers, 11u);
  EXPECT_EQ(got.metric, "cost");
  EXPECT_TRUE(got.dimensions.empty());

  // A configured blank question is taken unchanged.
  InvestigateConfigEntry blank;
  blank.question = "  ";
  EXPECT_EQ(merge_investigate_config(InvestigateArgs{}, blank).question, "  ");
}

TEST(MergeInvestigateConfig, TextsAndPathsAreTakenAsWritten) {
  InvestigateConfigEntry e;
  e.base = " b.csv";
  e.new_ = "n.csv ";
  e.postgres_url = "postgres://u";
  e.postgres_ca_file = "ca.pem";
  e.query = "select 1";
  e.query_file = "q.sql";
  e.date_column = "day";
  // No date or window text is parsed during the merge, so "not a date" passes through untouched.
  e.anchor_date = "not a date";
  e.current_start = "a";
  e.current_end = "b";
  e.previous_start = "c";
  e.previous_end = "d";
  e.drill_fields = {"product"};
  e.planner_model = " m ";
  e.out = "out/r.md";
  InvestigateArgs got = merge_investigate_config(InvestigateArgs{}, e);
  EXPECT_EQ(got.base, " b.csv");
  EXPECT_EQ(got.new_, "n.csv ");
  EXPECT_EQ(got.postgres_url, "postgres://u");
  EXPECT_EQ(got.postgres_ca_file, "ca.pem");
  EXPECT_EQ(got.query, "select 1");
  EXPECT_EQ(got.query_file, "q.sql");
  EXPECT_EQ(got.date_column, "day");
  EXPECT_EQ(got.anchor_date, "not a date");
  EXPECT_EQ(got.current_start, "a");
  EXPECT_EQ(got.current_end, "b");
  EXPECT_EQ(got.previous_start, "c");
  EXPECT_EQ(got.previous_end, "d");
  EXPECT_EQ(got.drill_fields, (std::vector<std::string>{"product"}));
  EXPECT_EQ(got.planner_model, " m ");
  EXPECT_EQ(got.out, "out/r.md");

  // Values given on the command line win over configured paths.
  InvestigateArgs set;
  set.base = "mine.csv";
  set.out = "mine.md";
  got = merge_investigate_config(set, e);
  EXPECT_EQ(got.base, "mine.csv");
  EXPECT_EQ(got.out, "mine.md");
}

TEST(MergeInvestigateConfig, ChoiceConversions) {
  InvestigateConfigEntry e;
  e.mode = " Concentration-Drivers ";
  e.postgres_ssl_mode = "REQUIRE";
  e.time_grain = "Week";
  e.period = " last";
  e.planner = "LLM";
  e.planner_backend = "Bedrock";
  e.output_format = "Json";
  InvestigateArgs got = merge_investigate_config(InvestigateArgs{}, e);
  EXPECT_EQ(got.mode, options::InvestigateMode::ConcentrationDrivers);
  EXPECT_EQ(got.postgres_ssl_mode, options::PostgresSslMode::Require);
  EXPECT_EQ(got.time_grain, options::TimeGrain::Week);
  EXPECT_EQ(got.period, options::PeriodKind::Last);
  EXPECT_EQ(got.planner, options::PlannerKind::Llm);
  EXPECT_EQ(got.planner_backend, options::LlmBackend::Bedrock);
  EXPECT_EQ(got.output_format, options::OutputFormat::Json);

  // Options away from their defaults keep their values; the configured text is not looked at.
  InvestigateConfigEntry nonsense;
  nonsense.mode = "nonsense";
  nonsense.postgres_ssl_mode = "nonsense";
  InvestigateArgs set;
  set.mode = options::InvestigateMode::ChangeDrivers;
  set.postgres_ssl_mode = options::PostgresSslMode::Disable;
  got = merge_investigate_config(set, nonsense);
  EXPECT_EQ(got.mode, options::InvestigateMode::ChangeDrivers);
  EXPECT_EQ(got.postgres_ssl_mode, options::PostgresSslMode::Disable);
  // The default typed on the command line is replaced.
  InvestigateConfigEntry require;
  require.postgres_ssl_mode = "require";
  // Prefer is the default, so typing it on the command line is indistinguishable from leaving it
  // unset.
  InvestigateArgs prefer;
  prefer.postgres_ssl_mode = options::PostgresSslMode::Prefer;
  EXPECT_EQ(merge_investigate_config(prefer, require).postgres_ssl_mode, options::PostgresSslMode::Require);
}

TEST(MergeInvestigateConfig, ConversionMessages) {
  // A pointer to member lets one loop put each text into a different optional field of a fresh
  // entry.
  struct Case {
    std::optional<std::string> InvestigateConfigEntry::*field;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {&InvestigateConfigEntry::mode, "concentration drivers",
       "invalid investigate mode 'concentration drivers'; expected one of: change_drivers, "
       "concentration_drivers, "
       "compare_snapshots, recommend_next"},
      {&InvestigateConfigEntry::postgres_ssl_mode, " allow ",
       "invalid postgres ssl mode ' allow '; expected disable, prefer, or require"},
      {&InvestigateConfigEntry::time_grain, "weekly",
       "invalid time grain 'weekly'; expected day, week, month, or year"},
      {&InvestigateConfigEntry::period, "", "invalid period ''; expected current, previous, or last"},
      {&InvestigateConfigEntry::planner, "gpt", "invalid planner 'gpt'; expected deterministic or llm"},
      {&InvestigateConfigEntry::planner_backend, "cloud",
       "invalid planner backend 'cloud'; expected local or bedrock"},
      {&InvestigateConfigEntry::output_format, "html",
       "invalid investigate output format 'html'; expected md, json, or both"},
      // Only the mode reads "-" as "_".
      {&InvestigateConfigEntry::output_format, "b-oth",
       "invalid investigate output format 'b-oth'; expected md, json, or both"},
  };
  for (const Case& c : cases) {
    InvestigateConfigEntry e;
    e.*c.field = c.text;
    EXPECT_EQ(merge_error(InvestigateArgs{}, e), c.message);
  }
  // With several unusable texts the first in option order is reported.
  InvestigateConfigEntry two;
  two.output_format = "html";
  two.mode = "x";
  // The rfind call at position 0 checks that the message starts with the mode's refusal, because
  // the mode comes before the output format in option order.
  EXPECT_EQ(merge_error(InvestigateArgs{}, two).rfind("invalid investigate mode 'x'", 0), 0u);
}

TEST(ResolveInvestigateSettings, FromAConfigFile) {
  base::testing::ScratchDir dir;
  fs::path path = dir.path() / "inv.toml";
  // The configured mode uses a dash, which converts to RecommendNext.
  std::ofstream(path) << "[investigate]\nquestion = \"What changed?\"\nmax_depth = 4\nverbose = true\n"
                         "dimensions = [\"Region\", \"region\", \" Channel\"]\nmode = \"recommend-next\"\n";
  InvestigateArgs a;
  a.config = path.string();
  // A max_depth of 3 differs from the default, so it survives the configured 4.
  a.max_depth = 3;
  InvestigateArgs got = resolve_investigate_settings(a);
  // The config path itself comes back unchanged.
  EXPECT_EQ(got.config, a.config);
  EXPECT_EQ(got.question, "What changed?");
  EXPECT_EQ(got.max_depth, 3u);
  EXPECT_TRUE(got.verbose);
  EXPECT_EQ(got.mode, options::InvestigateMode::RecommendNext);
  EXPECT_EQ(got.dimensions, (std::vector<std::string>{"Region", "Channel"}));
}

}  // namespace
}  // namespace tallowmere::inputs
