#include "factor_cli/analysis/filters.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/utf8.h"
#include "factor_cli/analysis/test_files.h"

namespace tallowmere::analysis {
namespace {

const std::vector<std::string> kHeader = {"region", "Amount", "city", ""};

std::string where_error(const std::vector<std::string>& clauses,
                        const std::vector<std::string>& header = kHeader) {
  return testing::error_of([&] { parse_where_filters(clauses, header); });
}

TEST(WhereFilters, ParsesClausesInOrderAndSkipsBlankOnes) {
  auto filters =
      parse_where_filters({"region=EU", "   ", "", " Region = North = West ", "AMOUNT=", "city=(blank)"},
                          {"region", "amount", "Region", "city"});
  ASSERT_EQ(filters.size(), 4u);
  EXPECT_EQ(filters[0], (WhereFilter{"region", 0, "EU"}));
  // The exact match on the trimmed name wins; the value keeps its further "=".
  EXPECT_EQ(filters[1], (WhereFilter{"Region", 2, "North = West"}));
  EXPECT_EQ(filters[2], (WhereFilter{"amount", 1, ""}));
  EXPECT_EQ(filters[3], (WhereFilter{"city", 3, "(blank)"}));
  EXPECT_EQ(format_filters(filters),
            (std::vector<std::string>{"region=EU", "Region=North = West", "amount=", "city=(blank)"}));
}

const std::string kCommaHint = " (a value holding a comma goes in double quotes: column=\"a, b\")";

TEST(WhereFilters, Errors) {
  struct Case {
    std::vector<std::string> clauses;
    std::string message;
  };
  const Case cases[] = {
      {{"region"}, "invalid --where clause 'region'; expected column=value" + kCommaHint},
      {{"  region  "}, "invalid --where clause 'region'; expected column=value" + kCommaHint},
      // "city=Washington, DC" unquoted reaches the parser as two clauses.
      {{"city=Washington", " DC"}, "invalid --where clause 'DC'; expected column=value" + kCommaHint},
      {{"country=US"},
       "--where filter column 'country' not found. Available columns: region, Amount, city, "},
      {{"region=EU", "nope=1", "bad"},
       "--where filter column 'nope' not found. Available columns: region, Amount, city, "},
  };
  for (const Case& c : cases) EXPECT_EQ(where_error(c.clauses), c.message) << c.clauses.back();
  // "=EU" resolves the empty name: only an empty header field matches it.
  EXPECT_EQ(where_error({"=EU"}, {"region"}),
            "--where filter column '' not found. Available columns: region");
  EXPECT_EQ(parse_where_filters({"=EU"}, kHeader).at(0), (WhereFilter{"", 3, "EU"}));
}

// A comparison --where does not make is named as such, whether or not the clause has an "=".
TEST(WhereFilters, UnsupportedComparisons) {
  const std::vector<std::string> header = {"Species", "bill", "a<"};
  struct Case {
    std::string clause;
    std::string op;
  };
  const Case cases[] = {
      {"Species!=Adelie", "!="}, {"bill<=40", "<="},   {" bill >= 40 ", ">="}, {"bill<40", "<"},
      {"bill > 40", ">"},        {"Species~Ade", "~"}, {"Species~=Ade", "~="}, {"bill<>40", "<>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(where_error({c.clause}, header),
              "--where '" + std::string(base::trim(c.clause)) + "' asks for '" + c.op +
                  "', which --where does not support: it keeps the records whose cell equals a value, "
                  "written column=value")
        << c.clause;
  }
  // A column whose name ends in such a character is still a column; so is "!" inside a value.
  EXPECT_EQ(parse_where_filters({"a<=5", "Species=x!=y"}, header),
            (std::vector<WhereFilter>{{"a<", 2, "5"}, {"Species", 0, "x!=y"}}));
  // A name that is no column and ends in no comparison is reported as a missing column.
  EXPECT_EQ(where_error({"Specie=Adelie"}, header),
            "--where filter column 'Specie' not found. Available columns: Species, bill, a<");
}

// A column in double quotes may hold "=" and ","; a value in double quotes may hold "," and start
// with "="; and each filter printed back as a clause reads back as the same filter.
TEST(WhereFilters, QuotedColumnsAndValues) {
  const std::vector<std::string> header = {"a=b", "Region, Area", "formula", "say \"x\"", "c"};
  const std::vector<WhereFilter> filters =
      parse_where_filters({"\"a=b\"=x", " \"Region, Area\" = \"North, East\" ", "formula=\"=SUM(A1)\"",
                           "\"say \"\"x\"\"\"=1", "c=\" padded \"", "c=\"q\"tail", "c=a\"b"},
                          header);
  EXPECT_EQ(filters, (std::vector<WhereFilter>{{"a=b", 0, "x"},
                                               {"Region, Area", 1, "North, East"},
                                               {"formula", 2, "=SUM(A1)"},
                                               {"say \"x\"", 3, "1"},
                                               {"c", 4, "padded"},
                                               {"c", 4, "qtail"},
                                               {"c", 4, "a\"b"}}));
  const std::vector<std::string> clauses = where_clause_texts(filters);
  EXPECT_EQ(clauses,
            (std::vector<std::string>{"\"a=b\"=x", "\"Region, Area\"=\"North, East\"", "formula=\"=SUM(A1)\"",
                                      "say \"x\"=1", "c=padded", "c=qtail", "c=a\"b"}));
  EXPECT_EQ(parse_where_filters(clauses, header), filters);
  // A value that opens with a quote, or holds one "=" after others, reads back too.
  EXPECT_EQ(where_clause_text("c", "\"q\" x"), "c=\"\"\"q\"\" x\"");
  EXPECT_EQ(parse_where_filters({where_clause_text("c", "\"q\" x"), where_clause_text("c", "x=y")}, header),
            (std::vector<WhereFilter>{{"c", 4, "\"q\" x"}, {"c", 4, "x=y"}}));
  // The columns an error lists are written as a clause takes them, so that one copied from the
  // list names that column: "a=b" unquoted would read as the column a.
  EXPECT_EQ(where_error({"b=1"}, header),
            "--where filter column 'b' not found. Available columns: \"a=b\", \"Region, Area\", formula, "
            "say \"x\", c");
}

// "==" is a comparison like "!=": refused, whether or not the column exists, unless the value that
// starts with "=" is quoted; an unclosed quote (a profile's clause: the command line refuses it
// earlier) and text between a quoted column and its "=" are refused too.
TEST(WhereFilters, DoubleEqualsAndQuoteErrors) {
  const std::vector<std::string> header = {"state", "bill"};
  const std::string kEqualsHint =
      "', which --where does not support: it keeps the records whose cell equals a value, written "
      "column=value; a value that starts with = goes in double quotes: column=\"=value\"";
  const std::string kUnclosed =
      "': unclosed double quote: a quoted name or value ends with a double quote, "
      "and a quote inside it is doubled";
  const std::pair<std::string, std::string> cases[] = {
      {"state==Ohio", "--where 'state==Ohio' asks for '==" + kEqualsHint},
      {" state = =Ohio", "--where 'state = =Ohio' asks for '==" + kEqualsHint},
      {"\"state\"==Ohio", "--where '\"state\"==Ohio' asks for '==" + kEqualsHint},
      {"county==Ohio", "--where 'county==Ohio' asks for '==" + kEqualsHint},
      {"\"bill\"!=5",
       "--where '\"bill\"!=5' asks for '!=', which --where does not support: it keeps the records whose "
       "cell equals a value, written column=value"},
      {"\"bill\" > 5",
       "--where '\"bill\" > 5' asks for '>', which --where does not support: it keeps the records whose "
       "cell equals a value, written column=value"},
      {"\"bill\" x=5", "invalid --where clause '\"bill\" x=5'; expected column=value" + kCommaHint},
      {"\"bill\"", "invalid --where clause '\"bill\"'; expected column=value" + kCommaHint},
      {"\"bill=5", "invalid --where clause '\"bill=5" + kUnclosed},
      {"state=\"Ohio", "invalid --where clause 'state=\"Ohio" + kUnclosed},
  };
  for (const auto& [clause, message] : cases) EXPECT_EQ(where_error({clause}, header), message) << clause;
  EXPECT_EQ(parse_where_filters({"state=\"=Ohio\""}, header).at(0).value, "=Ohio");
}

std::string rule_error(std::string_view text) {
  return testing::error_of([&] { parse_alert_rule(text); });
}

// The warning for filters that leave no record quotes each filter as the report lists it.
TEST(WhereFilters, NoRecordMatchesWarning) {
  const std::vector<WhereFilter> one = {{"weather", 2, "rian"}};
  EXPECT_EQ(no_record_matches_warning(one, 5),
            "no record matches --where 'weather=rian' (5 records read); a filter keeps the records whose "
            "trimmed cell equals its value exactly, letter case included");
  const std::vector<WhereFilter> two = {{"weather", 2, "rain"}, {"region", 0, "North = West"}};
  EXPECT_EQ(
      no_record_matches_warning(two, 1),
      "no record matches every filter of --where 'weather=rain', 'region=North = West' (1 record read); "
      "a filter keeps the records whose trimmed cell equals its value exactly, letter case included");
}

TEST(AlertRules, Parses) {
  struct Case {
    std::string text;
    std::string metric;
    std::string op;
    double threshold;
  };
  const Case cases[] = {
      {"Top5_Record_Share_Pct >= 60", "top5_record_share_pct", ">=", 60},
      {"segments!=0", "segments", "!=", 0},
      {"blank_share<-1", "blank_share", "<", -1},
      {"records>1e3", "records", ">", 1000},
      {"  records <= 5 ", "records", "<=", 5},
      {"top5_share=50", "top5_share", "=", 50},
      {"BLANK_SHARE_PCT>+2.5", "blank_share_pct", ">", 2.5},
      {"top5_record_share<inf", "top5_record_share", "<", INFINITY},
  };
  for (const Case& c : cases) {
    AlertRule rule = parse_alert_rule(c.text);
    EXPECT_EQ(rule.metric, c.metric) << c.text;
    EXPECT_EQ(rule.op, c.op) << c.text;
    EXPECT_EQ(rule.threshold, c.threshold) << c.text;
  }
  EXPECT_TRUE(std::isnan(parse_alert_rule("records>nan").threshold));
}

TEST(AlertRules, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty --alert-rule"},
      {"   ", "empty --alert-rule"},
      {"records",
       "invalid --alert-rule 'records'; expected metric<op>number (e.g., top5_record_share_pct>60)"},
      {"000", "invalid --alert-rule '000'; expected metric<op>number (e.g., top5_record_share_pct>60)"},
      {">5", "invalid --alert-rule '>5': missing metric"},
      {" >= 5", "invalid --alert-rule '>= 5': missing metric"},
      {"rows>5",
       "invalid --alert-rule 'rows>5': unsupported metric 'rows'. Supported: top5_record_share_pct, "
       "blank_share_pct, "
       "segments, records"},
      // No two-character operator occurs, so ">" splits "records=" from "5".
      {"records=>5",
       "invalid --alert-rule 'records=>5': unsupported metric 'records='. Supported: top5_record_share_pct, "
       "blank_share_pct, segments, records"},
      {"Records>ten", "invalid --alert-rule 'Records>ten': bad threshold"},
      {"records>", "invalid --alert-rule 'records>': bad threshold"},
      {"records>$5", "invalid --alert-rule 'records>$5': bad threshold"},
      {"records>1,000", "invalid --alert-rule 'records>1,000': bad threshold"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(rule_error(text), message) << text;
}

}  // namespace
}  // namespace tallowmere::analysis
