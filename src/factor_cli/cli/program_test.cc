/*
 * Tests for reading the command line: each test passes argument words through parse_command_line
 * and checks either the Cli record it builds or the Exit it returns, meaning the stream, the
 * status and the exact plain text. argv_of puts a program path in front of the words. parse_ok and
 * parse_exit record a non-fatal failure when the other alternative comes back, so one bad case
 * does not stop the loop it sits in. leaf_of takes the leaf record out of the nested command
 * variants. The tests cover defaults, list splitting and quoting, number and true/false grammar,
 * non-UTF-8 bytes, escaping in error text, program names, error precedence, failing allocations
 * and conversion from hand-built Matches.
 */
#include "factor_cli/cli/program.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "base/error.h"
#include "base/test_files.h"
#include "factor_cli/cli/definition.h"
#include "factor_cli/cli/record_binding.h"

namespace tallowmere::cli {
namespace {

using namespace options;

// Takes the words by value and inserts the program path in front, so they read as the arguments
// after argv[0]; the path's last component is "tallowmere", the name the expected usage lines
// show.
std::vector<std::string> argv_of(std::vector<std::string> words) {
  words.insert(words.begin(), "/opt/bin/tallowmere");
  return words;
}

// Returns the parsed Cli. On an Exit it reports the refusal text and still returns a Cli, a
// Factors command holding a default FitArgs, because the function must return one.
Cli parse_ok(const std::vector<std::string>& words) {
  ParseOutcome outcome = parse_command_line(argv_of(words));
  if (const Exit* exit = std::get_if<Exit>(&outcome)) {
    ADD_FAILURE() << "refused: " << exit->text.plain();
    return Cli{Factors{FitArgs{}}};
  }
  return std::get<Cli>(std::move(outcome));
}

// The counterpart of parse_ok for lines that must be refused. The Exit it returns for an accepted
// line has status -1, which no test expects, so the status checks fail as well.
Exit parse_exit(const std::vector<std::string>& words) {
  ParseOutcome outcome = parse_command_line(argv_of(words));
  if (Exit* exit = std::get_if<Exit>(&outcome)) return std::move(*exit);
  ADD_FAILURE() << "accepted";
  return Exit{OutStream::Stdout, {}, -1};
}

// FitArgs and RegressArgs are one level deeper, inside the Factors command's own variant; every
// other leaf is an alternative of cli.command itself. std::get throws std::bad_variant_access when
// the parse chose another command, and that fails the test.
template <class T>
T leaf_of(const Cli& cli) {
  if constexpr (std::is_same_v<T, FitArgs> || std::is_same_v<T, RegressArgs>) {
    return std::get<T>(std::get<Factors>(cli.command).command);
  } else {
    return std::get<T>(cli.command);
  }
}

// Puts "analyze" in front of the words and returns the AnalyzeArgs held in the Analyze leaf's args
// member.
AnalyzeArgs analyze_of(const std::vector<std::string>& words) {
  std::vector<std::string> all = {"analyze"};
  all.insert(all.end(), words.begin(), words.end());
  return leaf_of<Analyze>(parse_ok(all)).args;
}

// The same for "investigate": a bare call with no words parses the subcommand alone.
InvestigateArgs investigate_of(const std::vector<std::string>& words) {
  std::vector<std::string> all = {"investigate"};
  all.insert(all.end(), words.begin(), words.end());
  return leaf_of<Investigate>(parse_ok(all)).args;
}

// The one table of defaults: each subcommand given only its required options yields the record
// its declaration documents, field by field.
TEST(Defaults, RequiredOptionsOnlyYieldTheDocumentedRecord) {
  {
    // Starts from the record's own defaults and sets only the required fields. Equality with the
    // parsed record then shows that every option left out kept the default its record declares.
    FitArgs expected;
    expected.prices = "p.csv";
    expected.out = "out";
    EXPECT_EQ(leaf_of<FitArgs>(parse_ok({"factors", "fit", "--prices", "p.csv", "--out", "out"})), expected);
    // These checks pin the declared defaults themselves, so a changed default in the record shows
    // up here and not only as a match between the parsed and the default record.
    EXPECT_EQ(expected.k, 5u);
    EXPECT_FALSE(expected.k_auto || expected.include_weekends || expected.portfolio || expected.holdings);
  }
  {
    RegressArgs expected;
    expected.prices = "p.csv";
    expected.factors = "f.csv";
    expected.out = "o";
    // Mixes the "--name=value" form with the "--name value" form; both must fill the same fields.
    EXPECT_EQ(leaf_of<RegressArgs>(
                  parse_ok({"factors", "regress", "--prices=p.csv", "--factors", "f.csv", "--out=o"})),
              expected);
  }
  {
    ExplainArgs expected;
    expected.model = "m";
    expected.artifacts = "a";
    expected.question = "q";
    EXPECT_EQ(
        leaf_of<ExplainArgs>(parse_ok({"explain", "--model", "m", "--artifacts", "a", "--question", "q"})),
        expected);
    // Checked on the expected record, not the parsed one: the EXPECT_EQ above has already tied the
    // two together.
    EXPECT_EQ(expected.backend, LlmBackend::Local);
  }
  {
    ExplainAnalyzeArgs expected;
    expected.model = "m";
    expected.analysis_json = "a.json";
    expected.question = "q";
    EXPECT_EQ(leaf_of<ExplainAnalyzeArgs>(parse_ok(
                  {"explain-analyze", "--model", "m", "--analysis-json", "a.json", "--question", "q"})),
              expected);
    // strict_facts defaults to true, so the true/false test below can only turn it off with an
    // explicit value.
    EXPECT_TRUE(expected.strict_facts);
    EXPECT_EQ(expected.max_bullets, 5u);
  }
  {
    ReportArgs expected;
    expected.artifacts = "a";
    expected.out = "r.md";
    EXPECT_EQ(leaf_of<ReportArgs>(parse_ok({"report", "--artifacts", "a", "--out", "r.md"})), expected);
    EXPECT_EQ(expected.format, "markdown");
  }
  {
    // The three analyze names share one AnalyzeArgs record and need no option, so each bare
    // subcommand must give the default-constructed record.
    const AnalyzeArgs defaults;
    EXPECT_EQ(leaf_of<Analyze>(parse_ok({"analyze"})).args, defaults);
    EXPECT_EQ(leaf_of<AnalyzePeriod>(parse_ok({"analyze-period"})).args, defaults);
    EXPECT_EQ(leaf_of<AnalyzeValidate>(parse_ok({"analyze-validate"})).args, defaults);
    EXPECT_EQ(defaults.postgres_ssl_mode, PostgresSslMode::Prefer);
    EXPECT_EQ(defaults.auto_group_k, 5u);
    EXPECT_EQ(defaults.agg, MetricAggregation::Sum);
    EXPECT_EQ(defaults.top, 20u);
    EXPECT_EQ(defaults.top_insights, 0u);
    EXPECT_EQ(defaults.opportunity_min_records, 2u);
    EXPECT_EQ(defaults.min_records, 1u);
    EXPECT_EQ(defaults.output_format, AnalyzeOutputFormat::Both);
  }
  {
    // analyze-drivers requires --input and --metric; every other field must equal its default.
    AnalyzeDriversArgs expected;
    expected.input = "base.csv";
    expected.metric = "revenue";
    EXPECT_EQ(
        leaf_of<AnalyzeDrivers>(parse_ok({"analyze-drivers", "--input", "base.csv", "--metric", "revenue"}))
            .args,
        expected);
    EXPECT_EQ(expected.output_format, OutputFormat::Both);
  }
  {
    // Defaults such as sample_rows 2000 and sample_seed 42 differ from the analyze defaults, so
    // the record is checked on its own.
    AnalyzeSuggestArgs expected;
    expected.input = "in.csv";
    expected.out = "s.md";
    EXPECT_EQ(
        leaf_of<AnalyzeSuggest>(parse_ok({"analyze-suggest", "--input", "in.csv", "--out", "s.md"})).args,
        expected);
    EXPECT_EQ(expected.profile_name, "suggested");
    EXPECT_EQ(expected.auto_group_k, 3u);
    EXPECT_EQ(expected.max_metrics, 3u);
    EXPECT_EQ(expected.sample_rows, 2000u);
    EXPECT_EQ(expected.sample_mode, SampleMode::Head);
    EXPECT_EQ(expected.sample_seed, 42u);
    EXPECT_EQ(expected.profile_format, ProfileFormat::Toml);
    EXPECT_EQ(expected.output_format, SuggestOutputFormat::Both);
  }
  {
    AnalyzeCompareArgs expected;
    expected.base = "b.json";
    // The field is new_ because new is a C++ keyword; the option is still spelled "--new".
    expected.new_ = "n.json";
    EXPECT_EQ(
        leaf_of<AnalyzeCompare>(parse_ok({"analyze-compare", "--base", "b.json", "--new", "n.json"})).args,
        expected);
    EXPECT_EQ(expected.top_movers, 10u);
    EXPECT_EQ(expected.output_format, CompareOutputFormat::Both);
  }
  {
    AnalyzeInvestigateArgs expected;
    expected.input = "in.csv";
    expected.metric = "m";
    EXPECT_EQ(
        leaf_of<AnalyzeInvestigate>(parse_ok({"analyze-investigate", "--input", "in.csv", "--metric", "m"}))
            .args,
        expected);
    // dedup_drivers defaults to true, as strict_facts does.
    EXPECT_EQ(expected.auto_drivers, AutoDriverMode::Deterministic);
    EXPECT_TRUE(expected.dedup_drivers);
    EXPECT_EQ(expected.driver_contrib, DriverContribView::Percent);
    EXPECT_EQ(expected.top_drivers, 3u);
    EXPECT_EQ(expected.max_id_drivers, 3u);
    EXPECT_EQ(expected.max_cat_drivers, 2u);
    EXPECT_EQ(expected.max_num_drivers, 2u);
  }
  {
    // investigate has no required option here, so investigate_of with no words must give this
    // record.
    const InvestigateArgs defaults;
    EXPECT_EQ(investigate_of({}), defaults);
    EXPECT_EQ(defaults.question, "");
    EXPECT_EQ(defaults.max_depth, 2u);
    EXPECT_EQ(defaults.max_branches, 3u);
    // Decimal defaults such as 5.0 are exact in a double, so EXPECT_EQ compares them directly.
    EXPECT_EQ(defaults.min_contribution, 5.0);
    EXPECT_EQ(defaults.min_delta_abs, 0.0);
    EXPECT_EQ(defaults.min_score_improvement, 0.0);
    EXPECT_EQ(defaults.min_slice_rows, 5u);
    EXPECT_EQ(defaults.top_movers, 12u);
    EXPECT_EQ(defaults.planner, PlannerKind::Deterministic);
    EXPECT_EQ(defaults.planner_backend, LlmBackend::Local);
    EXPECT_EQ(defaults.output_format, OutputFormat::Both);
  }
}

// Gives almost every analyze option once and checks each field, so an option bound to the wrong
// field or read as the wrong type fails here.
TEST(Parse, EveryFieldReachesItsRecord) {
  AnalyzeArgs a = analyze_of({"--postgres-url",
                              "postgres://x",
                              "--query-file=q.sql",
                              "--profile",
                              " exec ",
                              "--profile-config",
                              "p.toml",
                              "--group-by",
                              "region",
                              "--auto-group-k",
                              "4",
                              "--metrics",
                              "revenue",
                              "--count-only",
                              "--agg",
                              "median",
                              "--percentiles",
                              "p90",
                              "--normalize-text-groups",
                              "--word-freq",
                              "--date-column",
                              "day",
                              "--time-grain",
                              "week",
                              "--period",
                              "last",
                              "--anchor-date",
                              "2024-01-31",
                              "--current-start",
                              "a",
                              "--current-end",
                              "b",
                              "--previous-start",
                              "c",
                              "--previous-end",
                              "d",
                              "--where",
                              "x=1",
                              "--exclude-blank-groups",
                              "--rank-by",
                              "revenue",
                              "--top",
                              "7",
                              "--top-insights",
                              "3",
                              "--opportunity-min-records",
                              "9",
                              "--min-records",
                              "4",
                              "--alert-top5-share",
                              "60",
                              "--alert-blank-share=-1.5",
                              "--alert-rule",
                              "records>1",
                              "--out",
                              "o.md",
                              "--output-format",
                              "html",
                              "--postgres-ssl-mode",
                              "require",
                              "--postgres-ca-file",
                              "ca.pem"});
  // Each field is compared to the value given for it in the word list above, which shows that the
  // value was placed in its own field.
  EXPECT_EQ(a.postgres_url, "postgres://x");
  EXPECT_EQ(a.query_file, "q.sql");
  EXPECT_EQ(a.profile, " exec ");  // kept as typed
  EXPECT_EQ(a.profile_config, "p.toml");
  EXPECT_EQ(a.group_by, std::vector<std::string>{"region"});
  // A count option given "4" replaces the default 5 rather than adding to it.
  EXPECT_EQ(a.auto_group_k, 4u);
  EXPECT_TRUE(a.count_only && a.normalize_text_groups && a.word_freq && a.exclude_blank_groups);
  EXPECT_EQ(a.agg, MetricAggregation::Median);
  // The value "p90" is turned into its value-set member, not kept as text.
  EXPECT_EQ(a.percentiles, std::vector<Percentile>{Percentile::P90});
  EXPECT_EQ(a.time_grain, TimeGrain::Week);
  EXPECT_EQ(a.period, PeriodKind::Last);
  EXPECT_EQ(a.anchor_date, "2024-01-31");
  EXPECT_EQ(a.previous_end, "d");
  EXPECT_EQ(a.where, std::vector<std::string>{"x=1"});
  EXPECT_EQ(a.rank_by, "revenue");
  EXPECT_EQ(a.top, 7u);
  EXPECT_EQ(a.top_insights, 3u);
  EXPECT_EQ(a.opportunity_min_records, 9u);
  EXPECT_EQ(a.min_records, 4u);
  EXPECT_EQ(a.alert_top5_share, 60.0);
  // In the "=" form a value starting with "-" is taken. The ErrorPrecedence test shows that "-1"
  // as a separate word is refused as a missing value.
  EXPECT_EQ(a.alert_blank_share, -1.5);
  EXPECT_EQ(a.alert_rule, std::vector<std::string>{"records>1"});
  EXPECT_EQ(a.out, "o.md");
  EXPECT_EQ(a.output_format, AnalyzeOutputFormat::Html);
  EXPECT_EQ(a.postgres_ssl_mode, PostgresSslMode::Require);
  EXPECT_EQ(a.postgres_ca_file, "ca.pem");

  // The same command line gives the same record under the three names.
  const std::vector<std::string> words = {"--input", "d.csv", "--top", "3", "--agg", "mean"};
  // The analyze record parsed from these words is the reference for the other two names.
  AnalyzeArgs base = analyze_of(words);
  std::vector<std::string> period = {"analyze-period"};
  period.insert(period.end(), words.begin(), words.end());
  std::vector<std::string> validate = {"analyze-validate"};
  validate.insert(validate.end(), words.begin(), words.end());
  EXPECT_EQ(leaf_of<AnalyzePeriod>(parse_ok(period)).args, base);
  EXPECT_EQ(leaf_of<AnalyzeValidate>(parse_ok(validate)).args, base);

  // Gives investigate values at the edges of their grammar: a negative decimal after "=", a
  // decimal with no leading digit, the largest count and a depth of 0.
  InvestigateArgs w = investigate_of({"--question",
                                      "why?",
                                      "--mode",
                                      "compare-snapshots",
                                      "--base",
                                      "b.csv",
                                      "--new",
                                      "n.csv",
                                      "--metric",
                                      "m",
                                      "--min-contribution",
                                      "2.5",
                                      "--min-delta-abs=-1",
                                      "--min-score-improvement",
                                      ".5",
                                      "--min-slice-rows",
                                      "18446744073709551615",
                                      "--planner",
                                      "llm",
                                      "--planner-backend",
                                      "bedrock",
                                      "--planner-model",
                                      "x",
                                      "--verbose",
                                      "--trace",
                                      "--output-format",
                                      "json",
                                      "--out",
                                      "r.md",
                                      "--max-depth",
                                      "0"});
  EXPECT_EQ(w.question, "why?");
  EXPECT_EQ(w.mode, InvestigateMode::CompareSnapshots);
  EXPECT_EQ(w.base, "b.csv");
  EXPECT_EQ(w.new_, "n.csv");
  EXPECT_EQ(w.metric, "m");
  EXPECT_EQ(w.min_contribution, 2.5);
  EXPECT_EQ(w.min_delta_abs, -1.0);  // the parser takes it; the run refuses it
  // ".5" is read as 0.5: a decimal may start at the point.
  EXPECT_EQ(w.min_score_improvement, 0.5);
  // "18446744073709551615" equals the largest uint64_t, so a count is bounded only by its type
  // here.
  EXPECT_EQ(w.min_slice_rows, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(w.planner, PlannerKind::Llm);
  EXPECT_EQ(w.planner_backend, LlmBackend::Bedrock);
  EXPECT_EQ(w.planner_model, "x");
  EXPECT_TRUE(w.verbose && w.trace);
  EXPECT_EQ(w.output_format, OutputFormat::Json);
  EXPECT_EQ(w.out, "r.md");
  // A depth of 0 is taken at parse time: counts have no lower bound beyond zero.
  EXPECT_EQ(w.max_depth, 0u);
}

// List options split each value with split_list_items and append the items of every occurrence, in
// order.
TEST(Parse, ListsSplitAtEveryCommaAndAppendAcrossOccurrences) {
  using V = std::vector<std::string>;
  // Two occurrences give a then b then c: a later occurrence adds its items rather than replacing
  // the earlier ones.
  EXPECT_EQ(analyze_of({"--metrics", "a,b", "--metrics", "c"}).metrics, (V{"a", "b", "c"}));
  // An empty value, given as its own word or after "=", is one empty item, not zero items, as
  // split_list_items gives for "".
  EXPECT_EQ(analyze_of({"--metrics", ""}).metrics, (V{""}));
  EXPECT_EQ(analyze_of({"--metrics="}).metrics, (V{""}));
  EXPECT_EQ(analyze_of({"--group-by", "a,,b"}).group_by, (V{"a", "", "b"}));
  // Each clause of --where is one item, with its "=" kept inside it.
  EXPECT_EQ(analyze_of({"--where", "region=EU,plan=pro"}).where, (V{"region=EU", "plan=pro"}));
  EXPECT_EQ(analyze_of({"--where", " a = b ,"}).where, (V{" a = b ", ""}));  // verbatim, not trimmed
  // Every list option takes quoted items (options/list_items.h), value-set lists too.
  EXPECT_EQ(analyze_of({"--group-by", "\"Region, Area\",plan"}).group_by, (V{"Region, Area", "plan"}));
  // The quotes are dropped, so the comma stays inside the one item.
  EXPECT_EQ(investigate_of({"--dimensions", "\"a,b\""}).dimensions, (V{"a,b"}));
  // The quotes around a value-set item are removed before the name is matched, so "\"p90\"" gives
  // P90.
  EXPECT_EQ(analyze_of({"--percentiles", "\"p90\""}).percentiles, (std::vector<Percentile>{Percentile::P90}));
  // Value-set lists keep duplicates and their order: p90 appears twice.
  EXPECT_EQ(analyze_of({"--percentiles", "p90,p50,p90"}).percentiles,
            (std::vector<Percentile>{Percentile::P90, Percentile::P50, Percentile::P90}));
  EXPECT_EQ(investigate_of({"--dimensions", "region,channel", "--dimensions", "plan"}).dimensions,
            (V{"region", "channel", "plan"}));
  ExplainArgs e =
      leaf_of<ExplainArgs>(parse_ok({"explain", "--model", "", "--artifacts", "a", "--question", "",
                                     "--focus-factors", "factor_1,factor_2", "--focus-factors", "factor_3"}));
  EXPECT_EQ(e.focus_factors, (V{"factor_1", "factor_2", "factor_3"}));
  // Required text options take an empty string; nothing checks emptiness while parsing.
  EXPECT_EQ(e.model, "");
  EXPECT_EQ(e.question, "");
  AnalyzeInvestigateArgs d =
      leaf_of<AnalyzeInvestigate>(
          parse_ok({"analyze-investigate", "--input", "i", "--metric", "m", "--drivers", "revenue,orders",
                    "--drivers", "sum(cost)", "--driver-exclude", "a", "--driver-exclude", "b"}))
          .args;
  // "sum(cost)" is kept as it is typed, parentheses included; the two occurrences of --drivers are
  // appended in order.
  EXPECT_EQ(d.drivers, (V{"revenue", "orders", "sum(cost)"}));
  EXPECT_EQ(d.driver_exclude, (V{"a", "b"}));
  // The clauses of --where split like a list and keep their quotes: the clause reader tells a
  // quoted column holding "=" from the clause's own "=".
  EXPECT_EQ(analyze_of({"--where", "\"a=b\"=x,c=\"d, e\""}).where, (V{"\"a=b\"=x", "c=\"d, e\""}));
}

// An option that takes one column name reads a name in double quotes as the list options do, and
// any other value as it is, commas included.
TEST(Parse, SingleNamesTakeTheListQuotes) {
  // A single-name option drops the quotes around a whole name, so the comma belongs to the name.
  EXPECT_EQ(investigate_of({"--metric", "\"GDP, USD\""}).metric, "GDP, USD");
  // Without quotes the whole value is the name, comma and space included, because a single name is
  // never split.
  EXPECT_EQ(investigate_of({"--metric", "GDP, USD"}).metric, "GDP, USD");
  EXPECT_EQ(analyze_of({"--rank-by", "\"Revenue, USD\""}).rank_by, "Revenue, USD");
  // Doubled quotes inside the quoted name become one quote each, as in a list item.
  EXPECT_EQ(analyze_of({"--date-column", "\"Order \"\"Date\"\"\""}).date_column, "Order \"Date\"");
  EXPECT_EQ(leaf_of<AnalyzeDrivers>(parse_ok({"analyze-drivers", "--input", "i", "--metric", "\"a,b\""}))
                .args.metric,
            "a,b");
  // The "=" form with a quoted value is read the same as the separate-word form.
  EXPECT_EQ(leaf_of<AnalyzeInvestigate>(parse_ok({"analyze-investigate", "--input", "i", "--metric=\"a,b\""}))
                .args.metric,
            "a,b");
  // A text that is no column name keeps its quotes.
  EXPECT_EQ(investigate_of({"--question", "\"why\" did it drop"}).question, "\"why\" did it drop");

  // split_list_items turns "\"a\",b" into the two items "a" and "b". A single-name option refuses
  // two items with this message instead of taking the first one.
  EXPECT_EQ(
      parse_exit({"analyze", "--rank-by", "\"a\",b"}).text.plain(),
      "error: invalid value '\"a\",b' for '--rank-by <RANK_BY>': the option takes one name: put the whole "
      "name in double quotes, a double quote inside it doubled\n\nFor more information, try '--help'.\n");
  // A quote that is never closed is a usage error with status 2, the kUnclosedQuote case of the
  // list reader.
  EXPECT_EQ(parse_exit({"analyze", "--date-column", "\"a"}).status, 2);
}

// Checks which number texts are accepted and the exact reason printed for each one that is
// refused.
TEST(Parse, NumberGrammar) {
  struct Case {
    std::string value;
    std::optional<uint64_t> expected;  // nothing: refused with the reason
    std::string reason;
  };
  // A leading "+" and leading zeros are accepted. One above the largest uint64_t is "too large". A
  // minus sign, a decimal point, a leading space or a sign with no digits is an "invalid digit".
  const Case counts[] = {
      {"+7", 7, ""},
      {"0", 0, ""},
      {"007", 7, ""},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max(), ""},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"2.5", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
  };
  for (const Case& c : counts) {
    // Uses "--top=" so that the empty text and "-1" reach the number reader; as separate words
    // they would fail earlier for lack of a value.
    ParseOutcome outcome = parse_command_line(argv_of({"analyze", "--top=" + c.value}));
    if (c.expected) {
      ASSERT_TRUE(std::holds_alternative<Cli>(outcome)) << c.value;
      // top is a uint64_t, compared with the value of the optional.
      EXPECT_EQ(std::get<Analyze>(std::get<Cli>(outcome).command).args.top, *c.expected);
    } else {
      ASSERT_TRUE(std::holds_alternative<Exit>(outcome)) << c.value;
      EXPECT_EQ(std::get<Exit>(outcome).text.plain(), "error: invalid value '" + c.value +
                                                          "' for '--top <TOP>': " + c.reason +
                                                          "\n\nFor more information, try '--help'.\n");
    }
  }

  struct DecimalCase {
    std::string value;
    double expected;  // NaN sentinel via `is_nan`
    bool is_nan;
    std::string reason;  // non-empty: refused
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Decimals take a leading "+", a missing integer or fraction part, exponents and the words for
  // infinity and NaN. A decimal comma, a lone ".", other words and hexadecimal are refused.
  const DecimalCase decimals[] = {
      {"2.5", 2.5, false, ""},
      {"7", 7, false, ""},
      {"+1e1", 10, false, ""},
      {".5", 0.5, false, ""},
      {"5.", 5, false, ""},
      {"1e2", 100, false, ""},
      {"-inf", -inf, false, ""},
      {"Infinity", inf, false, ""},
      {"NaN", 0, true, ""},
      {"1,5", 0, false, "invalid float literal"},
      {".", 0, false, "invalid float literal"},
      {"sixty", 0, false, "invalid float literal"},
      {"0x10", 0, false, "invalid float literal"},
      {"", 0, false, "cannot parse float from empty string"},
  };
  for (const DecimalCase& c : decimals) {
    // The "=" form again, so "-inf" and "" are read as values.
    ParseOutcome outcome = parse_command_line(argv_of({"investigate", "--min-contribution=" + c.value}));
    if (c.reason.empty()) {
      ASSERT_TRUE(std::holds_alternative<Cli>(outcome)) << c.value;
      double got = std::get<Investigate>(std::get<Cli>(outcome).command).args.min_contribution;
      // NaN compares unequal even to itself, so EXPECT_EQ cannot check it; std::isnan does.
      if (c.is_nan) {
        EXPECT_TRUE(std::isnan(got));
      } else {
        EXPECT_EQ(got, c.expected) << c.value;
      }
    } else {
      ASSERT_TRUE(std::holds_alternative<Exit>(outcome)) << c.value;
      EXPECT_EQ(std::get<Exit>(outcome).text.plain(),
                "error: invalid value '" + c.value + "' for '--min-contribution <MIN_CONTRIBUTION>': " +
                    c.reason + "\n\nFor more information, try '--help'.\n");
    }
  }
}

// A true/false option takes an explicit value and is not a bare flag, so an option whose default
// is true can be turned off.
TEST(Parse, TrueFalseOptionsTakeAValue) {
  // Builds a valid explain-analyze line, adds the extra words and returns strict_facts from the
  // parsed record.
  auto strict = [](std::vector<std::string> extra) {
    std::vector<std::string> words = {"explain-analyze", "--model", "m", "--analysis-json", "a",
                                      "--question",      "q"};
    words.insert(words.end(), extra.begin(), extra.end());
    return leaf_of<ExplainAnalyzeArgs>(parse_ok(words)).strict_facts;
  };
  EXPECT_FALSE(strict({"--strict-facts", "false"}));
  EXPECT_FALSE(strict({"--strict-facts=false"}));
  EXPECT_TRUE(strict({"--strict-facts=true"}));
  // Leaving the option out keeps its default, true.
  EXPECT_TRUE(strict({}));
  // Only the lowercase "true" and "false" are taken. Any other spelling is a usage error with
  // status 2 that lists the two values.
  for (const char* bad : {"True", "1", "TRUE", "yes"}) {
    Exit e = parse_exit({"analyze-investigate", "--input", "i", "--metric", "m", "--dedup-drivers", bad});
    EXPECT_EQ(e.status, 2);
    EXPECT_NE(e.text.plain().find("  [possible values: true, false]\n"), std::string::npos) << bad;
  }
}

TEST(Parse, ArgumentsThatAreNotUtf8) {
  // Paths are byte strings: kept exactly as given.
  EXPECT_EQ(analyze_of({"--input", "data\xFF.csv"}).input, "data\xFF.csv");
  EXPECT_EQ(leaf_of<ReportArgs>(parse_ok({"report", "--artifacts=\xC3(", "--out", "r"})).artifacts, "\xC3(");

  // Every other value is checked for UTF-8 before its own grammar. A number with a bad byte gets
  // this generic message, not "invalid digit".
  const std::string utf8_error =
      "error: invalid UTF-8 was detected in one or more arguments\n\n"
      "Usage: tallowmere analyze [OPTIONS]\n\nFor more information, try '--help'.\n";
  EXPECT_EQ(parse_exit({"analyze", "--metrics", "rev\xFF"}).text.plain(), utf8_error);
  EXPECT_EQ(parse_exit({"analyze", "--date-column=\xFF"}).text.plain(), utf8_error);
  EXPECT_EQ(parse_exit({"analyze", "--top", "1\xFF"}).text.plain(), utf8_error);
  EXPECT_EQ(parse_exit({"analyze", "--min-records", "1\xFF"}).text.plain(), utf8_error);
  EXPECT_EQ(parse_exit({"analyze", "--alert-top5-share", "0.5\xFF"}).text.plain(), utf8_error);

  // Value sets show the offending text with replacement characters.
  EXPECT_EQ(parse_exit({"analyze", "--agg", "su\xFF"}).text.plain(),
            "error: invalid value 'su\xEF\xBF\xBD' for '--agg <AGG>'\n"
            "  [possible values: sum, mean, median]\n\n"
            "  tip: a similar value exists: 'sum'\n\n"
            "For more information, try '--help'.\n");
  // An unknown option name with a bad byte is shown with the same replacement as in the value-set
  // case above, inside the unexpected-argument error.
  EXPECT_EQ(parse_exit({"analyze", "--q\xFF"}).text.plain(),
            "error: unexpected argument '--q\xEF\xBF\xBD' found\n\n"
            "Usage: tallowmere analyze [OPTIONS]\n\nFor more information, try '--help'.\n");
  // A bad first word is reported as an unrecognized subcommand against the root usage line.
  EXPECT_EQ(parse_exit({"\xFF"}).text.plain(),
            "error: unrecognized subcommand '\xEF\xBF\xBD'\n\n"
            "Usage: tallowmere <COMMAND>\n\nFor more information, try '--help'.\n");
}

TEST(Parse, QuotedArgumentsShowControlCharactersEscaped) {
  // The usage error is several lines of our own; an argument quoted in it stays on its line and
  // cannot drive the terminal.
  EXPECT_EQ(parse_exit({"analyze", "--agg", "su\nm\x1b[2J"}).text.plain(),
            "error: invalid value 'su\\nm\\x1b[2J' for '--agg <AGG>'\n"
            "  [possible values: sum, mean, median]\n\n"
            "  tip: a similar value exists: 'sum'\n\n"
            "For more information, try '--help'.\n");
  // Compares only the first line of each message, the part that quotes the argument, so the rest
  // of the message does not matter here.
  const struct {
    std::vector<std::string> words;
    std::string first_line;
  } cases[] = {
      {{"analyze", "--top", "1\r2"},
       "error: invalid value '1\\r2' for '--top <TOP>': invalid digit found in string"},
      {{"analyze", "--q\x07"}, "error: unexpected argument '--q\\x07' found"},
      {{"analyze", "--count-only=\x1b]0;t\x07"},
       "error: unexpected value '\\x1b]0;t\\x07' for '--count-only' found; no more were expected"},
      {{"an\talyze"}, "error: unrecognized subcommand 'an\\talyze'"},
  };
  for (const auto& c : cases) {
    const std::string text = parse_exit(c.words).text.plain();
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line) << text;
  }
}

// The usage text takes the program name from argv[0], while the version line always uses the
// tool's own name.
TEST(Parse, ProgramNameComesFromTheFirstArgument) {
  // From "/usr/local/bin/tm" the last component "tm" is shown.
  ParseOutcome renamed = parse_command_line({"/usr/local/bin/tm", "--help"});
  EXPECT_NE(std::get<Exit>(renamed).text.plain().find("Usage: tm <COMMAND>\n"), std::string::npos);
  // An argv[0] that is not UTF-8 falls back to "tallowmere" instead of being shown with replaced
  // bytes.
  ParseOutcome invalid = parse_command_line({"/bin/t\xFF", "factors"});
  EXPECT_NE(std::get<Exit>(invalid).text.plain().find("Usage: tallowmere factors <COMMAND>\n"),
            std::string::npos);
  // The last component as a path reads it; no name at all falls back to the tool's name.
  const std::pair<std::string, std::string> names[] = {
      {"tm", "tm"},         {"./tm", "tm"},           {"bin/tm/", "tm"},   {"bin//tm//", "tm"},
      {"bin/tm/.", "tm"},   {"bin/tm/./", "tm"},      {"/", "tallowmere"}, {".", "tallowmere"},
      {"./", "tallowmere"}, {"bin/..", "tallowmere"}, {"", "tallowmere"},
  };
  // Trailing slashes and "." components are skipped before the last component is taken. A path
  // that leaves no name, such as "/", ".", "bin/.." or an empty one, gives the fallback passed in.
  for (const auto& [path, shown] : names) {
    EXPECT_EQ(program_name({path, "x"}, "tallowmere"), shown) << path;
  }
  // The version line always names the tool itself.
  EXPECT_EQ(std::get<Exit>(parse_command_line({"/usr/local/bin/tm", "-V"})).text.plain(),
            "tallowmere 4.2.1\n");
}

// Each kind of non-command outcome is mapped to its stream and status; only requested help and the
// version go to standard output with status 0.
TEST(Parse, OutcomesStreamsAndStatuses) {
  struct Case {
    std::vector<std::string> words;
    OutStream stream;
    int status;
  };
  // No words, or a group such as factors with no leaf command, go to standard error with status 2,
  // even though the text is help.
  const Case cases[] = {
      {{}, OutStream::Stderr, 2},
      {{"factors"}, OutStream::Stderr, 2},
      {{"--help"}, OutStream::Stdout, 0},
      {{"-h"}, OutStream::Stdout, 0},
      {{"-V"}, OutStream::Stdout, 0},
      {{"help"}, OutStream::Stdout, 0},
      {{"help", "factors", "fit"}, OutStream::Stdout, 0},
      {{"factors", "help", "regress"}, OutStream::Stdout, 0},
      {{"analyze", "--help"}, OutStream::Stdout, 0},
      {{"analyze", "--top", "x", "--help"}, OutStream::Stderr, 2},  // argument order decides
      {{"analyze", "--help", "--top", "x"}, OutStream::Stdout, 0},
      {{"analyze", "--input", "a", "--query", "q", "--help"}, OutStream::Stdout, 0},
      {{"analyze", "-V"}, OutStream::Stderr, 2},
      {{"help", "nope"}, OutStream::Stderr, 2},
  };
  // Every case here must be refused or answered; parse_exit fails any line that yields a command.
  for (const Case& c : cases) {
    Exit e = parse_exit(c.words);
    EXPECT_EQ(e.stream, c.stream) << e.text.plain();
    EXPECT_EQ(e.status, c.status) << e.text.plain();
  }
  // The same text for -h, --help and the help subcommand.
  EXPECT_EQ(parse_exit({"help", "analyze"}).text.plain(), parse_exit({"analyze", "-h"}).text.plain());
  // The help printed for a bare call is the root's --help text; only the stream and the status
  // differ.
  EXPECT_EQ(parse_exit({}).text.plain(), parse_exit({"--help"}).text.plain());
}

// Running out of memory while the command line is read is a std::bad_alloc like any other, at
// each allocation in turn, and so is copying what was read: texts long enough to be held on the
// heap (16 bytes and more) as paths, texts, names and list items, defaults read through their
// value types, a refused line with its tip. (A copy of an option's value whose text could not be
// allocated once jumped to a wild address with GCC 12's library: engine.h, `Value`.)
bool same_outcome(const std::optional<ParseOutcome>& got, const ParseOutcome& want) {
  // Two outcomes match when they hold the same alternative and equal contents. An Exit is compared
  // on its styled text, so colour codes must match as well. An empty optional, where emplace never
  // finished, is a mismatch.
  if (!got || got->index() != want.index()) return false;
  if (const Cli* cli = std::get_if<Cli>(&want)) return std::get<Cli>(*got) == *cli;
  const Exit& a = std::get<Exit>(*got);
  const Exit& b = std::get<Exit>(want);
  return a.stream == b.stream && a.status == b.status && a.text.ansi() == b.text.ansi();
}

// For each line the outcome is first computed normally, then parse_command_line and a copy of that
// outcome are run under with_each_allocation_failing. The final result must equal the normal one.
// The last line misspells an option, so a refused outcome is copied as well.
TEST(Parse, RunningOutOfMemoryIsABadAllocAtEveryAllocation) {
  const std::vector<std::string> lines[] = {
      {"analyze", "--input", "orders_of_the_last_quarter.csv", "--metrics",
       "revenue_in_dollars,cost_of_goods", "--out", "reports/the_quarterly_brief.md"},
      {"investigate", "--question", "What changed in revenue this quarter?", "--metric", "revenue_in_dollars",
       "--dimensions", "region,sales_channel_name"},
      {"factors", "fit", "--prices", "prices_of_every_ticker.csv", "--out", "artifacts/the_factor_model"},
      {"analyze-compare", "--base", "reports/report_of_march.json", "--new", "reports/report_of_april.json"},
      {"analyze", "--input", "orders_of_the_last_quarter.csv", "--metrcs", "revenue"},
  };
  for (const std::vector<std::string>& words : lines) {
    SCOPED_TRACE(words[0]);
    const std::vector<std::string> args = argv_of(words);
    const ParseOutcome expected = parse_command_line(args);
    std::optional<ParseOutcome> got;
    base::testing::with_each_allocation_failing([&] { got.emplace(parse_command_line(args)); });
    EXPECT_TRUE(same_outcome(got, expected));
    std::optional<ParseOutcome> copied;
    base::testing::with_each_allocation_failing([&] { copied.emplace(expected); });
    EXPECT_TRUE(same_outcome(copied, expected));
  }
  // Checks copying and assignment of Value itself, for a text longer than fifteen bytes, a count
  // and a ChoiceIndex.
  const Value text(std::string("a text of more than fifteen bytes"));
  for (const Value& from : {text, Value(uint64_t{7}), Value(ChoiceIndex{2})}) {
    std::optional<Value> copied;
    // Starts out holding a bool, so each assignment in the loop changes the alternative the Value
    // holds.
    Value assigned(false);
    base::testing::with_each_allocation_failing([&] {
      copied.emplace(from);
      assigned = from;
    });
    EXPECT_TRUE(copied == from && assigned == from);
  }
}

// Checks which of several errors in one line is reported.
TEST(Parse, ErrorPrecedence) {
  // Exclusions come before missing required options; requirements are reported like them.
  EXPECT_EQ(parse_exit({"investigate", "--profile-config", "p.toml"}).text.plain(),
            "error: the following required arguments were not provided:\n  --profile <PROFILE>\n\n"
            "Usage: tallowmere investigate [OPTIONS]\n\nFor more information, try '--help'.\n");
  // Adding --config, which cannot be used with --profile-config, reports the conflict instead of
  // the missing --profile.
  EXPECT_EQ(
      parse_exit({"investigate", "--profile-config", "p.toml", "--config", "c.toml"}).text.plain(),
      "error: the argument '--config <CONFIG>' cannot be used with '--profile-config <PROFILE_CONFIG>'\n\n"
      "Usage: tallowmere investigate [OPTIONS]\n\nFor more information, try '--help'.\n");
  // The conflict names the first given option (declaration order) with a given partner.
  EXPECT_EQ(
      parse_exit({"analyze", "--query-file", "q.sql", "--query", "x", "--postgres-url", "u"}).text.plain(),
      "error: the argument '--query <QUERY>' cannot be used with '--query-file <QUERY_FILE>'\n\n"
      "Usage: tallowmere analyze [OPTIONS]\n\nFor more information, try '--help'.\n");
  // A duplicate is found while scanning, before the missing required options.
  EXPECT_NE(parse_exit({"factors", "fit", "--k", "1", "--k", "2"})
                .text.plain()
                .find("cannot be used multiple times"),
            std::string::npos);
  // Flags never take the next argument as their value.
  FitArgs f = leaf_of<FitArgs>(
      parse_ok({"factors", "fit", "--k-auto", "--prices", "p", "--include-weekends", "--out", "o"}));
  EXPECT_TRUE(f.k_auto && f.include_weekends);
  // A lone "-" is a value; any other word starting with "-" is not.
  EXPECT_EQ(leaf_of<ReportArgs>(parse_ok({"report", "--artifacts", "-", "--out", "-"})).out, "-");
  // Given as a separate word, "-1" is not a value, so the option reports a missing value. The "="
  // form shown in the parse tests is how a negative number is given.
  EXPECT_NE(parse_exit({"analyze", "--alert-top5-share", "-1"}).text.plain().find("a value is required"),
            std::string::npos);
}

// Calls commands_from_matches directly with hand-built Matches that the parser does not produce,
// and checks the base::Error message for each. parse_command_line turns such an error into a usage
// Exit with status 2.
TEST(Conversion, DisagreementsBetweenDefinitionAndRecordAreErrors) {
  // No subcommand name at all gives the missing-subcommand message.
  Matches empty;
  try {
    commands_from_matches(empty);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "a subcommand is required but one was not provided");
  }
  // A subcommand name that the conversion does not know is refused by name, with the name as it
  // was given.
  Matches unknown;
  unknown.subcommand_name = "analyse";
  unknown.subcommand = std::make_unique<Matches>();
  try {
    commands_from_matches(unknown);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "the subcommand 'analyse' wasn't recognized");
  }
  // A flag missing from the matches (the parser always fills it) names the field.
  Matches fit;
  fit.subcommand_name = "factors";
  fit.subcommand = std::make_unique<Matches>();
  fit.subcommand->subcommand_name = "fit";
  fit.subcommand->subcommand = std::make_unique<Matches>();
  fit.subcommand->subcommand->values["prices"] = {std::string("p")};
  fit.subcommand->subcommand->values["k"] = {uint64_t{5}};
  try {
    commands_from_matches(fit);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "the following required argument was not provided: k_auto");
  }
}

// default_value_text prints the shortest text that reads back to the value: 5.0 as "5" and 0.1 as
// "0.1". Counts print as digits, booleans as "true" and an empty string as "".
TEST(Definition, DefaultTextsComeFromTheRecords) {
  EXPECT_EQ(default_value_text(5.0), "5");
  EXPECT_EQ(default_value_text(0.0), "0");
  EXPECT_EQ(default_value_text(0.25), "0.25");
  EXPECT_EQ(default_value_text(0.1), "0.1");
  EXPECT_EQ(default_value_text(uint64_t{2000}), "2000");
  EXPECT_EQ(default_value_text(true), "true");
  EXPECT_EQ(default_value_text(std::string()), "");
  // Built once per process: the same definition object every time.
  EXPECT_EQ(&command_line_definition(), &command_line_definition());
}

}  // namespace
}  // namespace tallowmere::cli
