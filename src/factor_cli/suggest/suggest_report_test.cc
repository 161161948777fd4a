/*
 * Tests the output side of analyze-suggest: the suggested profile as TOML and JSON text, the
 * profile path derived from --out or --out-profile, the markdown report and the pretty-printed
 * JSON report. Most tests start from sample_report; empty_report clears its suggestions so the
 * writers' branches for empty lists and absent optionals run. The round-trip test writes each
 * profile into a scratch directory and reads it back through inputs::apply_analyze_profile, so a
 * quoting change on either the writing or the reading side shows up there.
 */
#include "factor_cli/suggest/suggest_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/files.h"
#include "base/test_files.h"
#include "factor_cli/inputs/profiles.h"

namespace tallowmere::suggest {
namespace {

namespace fs = std::filesystem;

SuggestReport sample_report() {
  SuggestReport r;
  r.input = "data/orders.csv";
  r.sampled_rows = 4;
  r.sample_mode = "head";
  r.sample_seed = 42;
  r.profile_name = "suggested";
  r.suggested_group_by = {"region", "channel"};
  r.suggested_metrics = {"revenue"};
  r.suggested_rank_by = "revenue";
  r.suggested_date_column = "order_date";
  r.columns.push_back({"region", 4, 85.25, 2, 0.0, 0.0, "dimension", {{"North", 3}, {"South", 1}}});
  r.columns.push_back({"revenue", 4, 100.0, 4, 1.0, 0.0, "metric", {}});
  return r;
}

// Keeps the input, sample and column fields of sample_report and drops every suggested column, so
// the expected texts show what is left out, printed as null or printed as (none).
SuggestReport empty_report() {
  SuggestReport r = sample_report();
  r.suggested_group_by.clear();
  r.suggested_metrics.clear();
  r.suggested_rank_by.reset();
  r.suggested_date_column.reset();
  return r;
}

// auto_group_k comes from the argument, not from the report; top 15 and min_records 10 appear
// unchanged for both reports.
TEST(SuggestedProfile, TomlText) {
  EXPECT_EQ(suggested_profile_toml(sample_report(), 3),
            "[profiles.suggested]\n"
            "group_by = [\"region\", \"channel\"]\n"
            "metrics = [\"revenue\"]\n"
            "rank_by = \"revenue\"\n"
            "top = 15\n"
            "min_records = 10\n"
            "auto_group_k = 3\n");
  // Empty lists and an absent ranking metric are left out.
  EXPECT_EQ(suggested_profile_toml(empty_report(), 0),
            "[profiles.suggested]\n"
            "top = 15\n"
            "min_records = 10\n"
            "auto_group_k = 0\n");
}

// Unlike the TOML, the JSON puts the keys in sorted order on one line, and it keeps empty lists as
// [] and an absent rank_by as null instead of leaving them out.
TEST(SuggestedProfile, JsonText) {
  EXPECT_EQ(suggested_profile_json(sample_report(), 3),
            "{\"profiles\":{\"suggested\":{\"auto_group_k\":3,\"group_by\":[\"region\",\"channel\"],"
            "\"metrics\":[\"revenue\"],\"min_records\":10,\"rank_by\":\"revenue\",\"top\":15}}}");
  EXPECT_EQ(suggested_profile_json(empty_report(), 3),
            "{\"profiles\":{\"suggested\":{\"auto_group_k\":3,\"group_by\":[],\"metrics\":[],"
            "\"min_records\":10,\"rank_by\":null,\"top\":15}}}");
}

// Members are initialised in declaration order, so scratch_ must stay above root_, which reads its
// path.
class SuggestedProfileFiles : public ::testing::Test {
 protected:
  base::testing::ScratchDir scratch_;
  const fs::path root_ = scratch_.path();
};

// Each case writes the profile beside report.md and merges it as --profile with --profile-config
// pointing at it. Every list and rank_by must come back unchanged, top and min_records must keep
// the written values, and auto_group_k must be the 4 set on the args.
TEST_F(SuggestedProfileFiles, TomlReadsBackThroughTheProfileMerge) {
  // Names that need escaping, and profile names that need a quoted key, keep their text.
  struct Case {
    std::string profile_name;
    std::vector<std::string> group_by;
    std::vector<std::string> metrics;
  };
  // The profile names are plain, hold a space, hold a dot, use only letters, digits, "-" and "_"
  // (the one form that may stay a bare key), and hold quotes. The column names hold quotes,
  // backslashes, a tab, a newline, control characters, non-ASCII text and an apostrophe. The
  // literals are split after \x7f and \x01 because a hex escape would otherwise go on to take the
  // letters that follow.
  const Case cases[] = {
      {"suggested", {"region"}, {"revenue"}},
      {"weekly review", {"say \"hi\"", "back\\slash"}, {"tab\there", "line\nbreak"}},
      {"v1.2",
       {"\x7f"
        "del",
        "\x01"
        "ctl"},
       {"€ net", "a'b"}},
      {"with-dash_9", {}, {}},
      {"\"quoted\"", {"x"}, {"y"}},
  };
  for (const Case& c : cases) {
    SuggestReport r = sample_report();
    r.profile_name = c.profile_name;
    r.suggested_group_by = c.group_by;
    r.suggested_metrics = c.metrics;
    // rank_by follows the first metric and is absent when there are no metrics, so the case with
    // empty lists checks that an absent ranking metric reads back as absent.
    r.suggested_rank_by = c.metrics.empty() ? std::nullopt : std::optional(c.metrics.front());
    options::AnalyzeSuggestArgs suggest;
    suggest.out = (root_ / "report.md").string();
    suggest.auto_group_k = 4;
    const fs::path written = suggested_profile_path(suggest);
    EXPECT_EQ(written, root_ / "report.toml");
    // Binary mode writes the text's newlines as they are.
    std::ofstream(written, std::ios::binary) << suggested_profile_text(r, suggest);

    options::AnalyzeArgs analyze;
    analyze.profile = c.profile_name;
    analyze.profile_config = written.string();
    options::AnalyzeArgs merged = inputs::apply_analyze_profile(analyze);
    EXPECT_EQ(merged.group_by, c.group_by) << c.profile_name;
    EXPECT_EQ(merged.metrics, c.metrics) << c.profile_name;
    EXPECT_EQ(merged.rank_by, r.suggested_rank_by) << c.profile_name;
    EXPECT_EQ(merged.top, 15u);
    EXPECT_EQ(merged.min_records, 10u);
    EXPECT_EQ(merged.auto_group_k, 4u);
  }
}

// The output is parsed back rather than compared as text, so the check holds whatever escape forms
// the writer uses for the quote, backslash and newline.
TEST(SuggestedProfile, JsonEscapesNames) {
  SuggestReport r = sample_report();
  r.profile_name = "a \"b\"";
  r.suggested_metrics = {"x\\y\n"};
  nlohmann::json j = nlohmann::json::parse(suggested_profile_json(r, 3));
  EXPECT_EQ(j["profiles"]["a \"b\""]["metrics"][0], "x\\y\n");
}

// Only the text after the last "." of the last component is replaced. A leading "." belongs to the
// name (.env), an existing extension is replaced whatever its case, and a trailing separator or
// "." gives the extension to the directory's name. "/" and ".." have no name to extend and come
// back unchanged.
TEST(SuggestPaths, ExtensionOfTheLastComponent) {
  struct Case {
    std::string out;
    std::string expected;
  };
  const Case cases[] = {
      {"a/b.md", "a/b.toml"},
      {"a/b.tar.gz", "a/b.tar.toml"},
      {"a/b", "a/b.toml"},
      {"report", "report.toml"},
      {"x.d/report", "x.d/report.toml"},
      {".env", ".env.toml"},
      {"a/b.", "a/b.toml"},
      {"a/b.TOML", "a/b.toml"},
      // A trailing separator or "." names the directory itself, whose name gets the extension.
      {"a/b/", "a/b.toml"},
      {"a/b.md//", "a/b.toml"},
      {"a/b/.", "a/b.toml"},
      {"/", "/"},
      {"..", ".."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_extension(c.out, "toml").string(), c.expected) << c.out;
  }
  options::AnalyzeSuggestArgs args;
  args.out = "a/b.md";
  args.profile_format = options::ProfileFormat::Json;
  // --profile-format json changes the derived extension from toml to json.
  EXPECT_EQ(suggested_profile_path(args).string(), "a/b.json");
  args.out_profile = "elsewhere/p.txt";
  // --out-profile is used exactly as given, its extension included.
  EXPECT_EQ(suggested_profile_path(args).string(), "elsewhere/p.txt");
  // Nothing is derived from a device: /dev/null.json would be a regular file in /dev.
  args.out = "/dev/null";
  // Once --out-profile is set, a device --out is no longer looked at.
  EXPECT_EQ(suggested_profile_path(args).string(), "elsewhere/p.txt");
  args.out_profile.reset();
  // Without --out-profile there is no file beside /dev/null to derive, so the call throws.
  EXPECT_THROW(suggested_profile_path(args), base::Error);
}

// fill_pct is printed with one decimal and a % sign, the ratios with two decimals, and a column
// with no top values gets an empty last cell.
TEST(SuggestMarkdown, DecimalsAndOptionalSection) {
  std::string md = base::text_of(write_suggest_markdown, sample_report(), "data/p.toml");
  EXPECT_EQ(md,
            "# Analyze Suggest Report\n"
            "\n"
            "- Input: data/orders.csv\n"
            "- Sampled rows: 4\n"
            "- Sample mode: head (seed=42)\n"
            "- Suggested profile name: `suggested`\n"
            "- Suggested profile path: data/p.toml\n"
            "\n"
            "## Suggested Columns\n"
            "\n"
            "- group_by: region, channel\n"
            "- metrics: revenue\n"
            "- rank_by: revenue\n"
            "- date_column: order_date\n"
            "\n"
            "## Column Profile\n"
            "\n"
            "| Column | Role | Fill % | Distinct | Numeric Ratio | Date Ratio | Top Values |\n"
            "|---|---|---:|---:|---:|---:|---|\n"
            "| region | dimension | 85.2% | 2 | 0.00 | 0.00 | North (3); South (1) |\n"
            "| revenue | metric | 100.0% | 4 | 1.00 | 0.00 |  |\n");
  // With no suggestions every line reads (none). The Warnings section sits between Suggested
  // Columns and Column Profile, with one bullet per warning in order.
  SuggestReport r = empty_report();
  r.warnings = {"first", "second"};
  std::string with_warnings = base::text_of(write_suggest_markdown, r, "p.toml");
  EXPECT_NE(
      with_warnings.find("- group_by: (none)\n- metrics: (none)\n- rank_by: (none)\n"
                         "- date_column: (none)\n\n## Warnings\n\n- first\n- second\n\n## Column Profile\n"),
      std::string::npos)
      << with_warnings;
  // A suggested name that holds a comma is quoted as --group-by and --metrics take it.
  r.suggested_group_by = {"Area, Zone", "channel"};
  r.suggested_metrics = {"Revenue, USD"};
  EXPECT_NE(base::text_of(write_suggest_markdown, r, "p.toml")
                .find("- group_by: \"Area, Zone\", channel\n- metrics: \"Revenue, USD\"\n"),
            std::string::npos);
}

// Unlike the profile JSON, the fields stay in declaration order, indented by two spaces. Each top
// value becomes a two-element array, whole doubles such as 100.0 keep their decimal point, and the
// text ends without a newline.
TEST(SuggestJson, FieldOrderAndNumberForms) {
  std::string json = base::text_of(write_suggest_report_json, empty_report());
  EXPECT_EQ(json,
            "{\n"
            "  \"input\": \"data/orders.csv\",\n"
            "  \"sampled_rows\": 4,\n"
            "  \"sample_mode\": \"head\",\n"
            "  \"sample_seed\": 42,\n"
            "  \"profile_name\": \"suggested\",\n"
            "  \"suggested_group_by\": [],\n"
            "  \"suggested_metrics\": [],\n"
            "  \"suggested_rank_by\": null,\n"
            "  \"suggested_date_column\": null,\n"
            "  \"warnings\": [],\n"
            "  \"columns\": [\n"
            "    {\n"
            "      \"name\": \"region\",\n"
            "      \"non_empty\": 4,\n"
            "      \"fill_pct\": 85.25,\n"
            "      \"distinct_count\": 2,\n"
            "      \"numeric_ratio\": 0.0,\n"
            "      \"date_ratio\": 0.0,\n"
            "      \"inferred_role\": \"dimension\",\n"
            "      \"top_values\": [\n"
            "        [\n"
            "          \"North\",\n"
            "          3\n"
            "        ],\n"
            "        [\n"
            "          \"South\",\n"
            "          1\n"
            "        ]\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"revenue\",\n"
            "      \"non_empty\": 4,\n"
            "      \"fill_pct\": 100.0,\n"
            "      \"distinct_count\": 4,\n"
            "      \"numeric_ratio\": 1.0,\n"
            "      \"date_ratio\": 0.0,\n"
            "      \"inferred_role\": \"metric\",\n"
            "      \"top_values\": []\n"
            "    }\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace tallowmere::suggest
