#include "factor_cli/analysis/report_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/analysis/test_files.h"

namespace tallowmere::analysis {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ReportFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) { return dir_.write(name, text); }
  testing::ScratchDir dir_;
};

using testing::error_of;

// How each failure of one file is worded, in both of the UTF-8 wordings.
TEST_F(ReportFileTest, FailuresOfOneFile) {
  const std::string ok = write("ok.json", R"({"groups": [1, 2]})");
  const std::string factors = write("factors.json", R"({"model": {"k": 2}})");
  const std::string missing = (dir_.path() / "missing.json").string();
  const std::string bad = write("bad.json", R"({"a": })");
  const std::string latin1 = write("latin1.json", "{\"a\": \"\xe9\"}");
  // Files of other kinds: not JSON from their first byte, or a JSON value that is no object.
  const std::string csv = write("d.csv", "region,amount\nNorth,10\n");
  const std::string dated_csv = write("dated.csv", "2024-01-01,10\n");
  const std::string empty = write("empty.json", "");
  const auto not_a_report = [](const std::string& path, std::string_view why) {
    return "new json '" + path + "' is not an analysis report (" + std::string(why) +
           "); --new takes the JSON report that analyze writes with --output-format json or both";
  };
  struct Case {
    std::string path;
    Utf8Wording wording;
    std::string message;
  };
  const std::vector<Case> cases = {
      {ok, Utf8Wording::Plain, "<no error>"},
      {factors, Utf8Wording::WithOffset, not_a_report(factors, "it has no \"groups\" array")},
      {csv, Utf8Wording::Plain, not_a_report(csv, "it is not JSON")},
      {dated_csv, Utf8Wording::Plain, not_a_report(dated_csv, "it is not JSON")},
      {empty, Utf8Wording::Plain, not_a_report(empty, "it is not JSON")},
      {missing, Utf8Wording::WithOffset,
       "failed to read new json '" + missing + "': No such file or directory"},
      {dir_.path().string(), Utf8Wording::Plain,
       "failed to read new json '" + dir_.path().string() + "': Is a directory"},
      {latin1, Utf8Wording::WithOffset,
       "failed to read new json '" + latin1 + "': invalid UTF-8 at byte offset 7"},
      {latin1, Utf8Wording::Plain,
       "failed to read new json '" + latin1 + "': stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { read_analysis_report(c.path, "new", c.wording); }), c.message) << c.path;
  }
  EXPECT_EQ(read_analysis_report(ok, "base", Utf8Wording::Plain).groups("x").at("(unknown)").count, 0u);
  EXPECT_EQ(error_of([&] {
              read_analysis_report(bad, "base", Utf8Wording::Plain);
            }).rfind("failed to parse base json '" + bad + "': parse error at line 1, column 7", 0),
            0u);
}

// The two reports of a comparison are read side by side, yet fail as reading the base file and
// then the new one does: the base file's failure first, and a text that is not JSON is no read
// failure. A TALLOWMERE_THREADS that is no thread count is no error here.
TEST_F(ReportFileTest, TwoReportsReadSideBySideFailAsReadInTurn) {
  const std::string base = write("base.json", R"({"groups": [{"group": "a", "count": 2}]})");
  const std::string new_ = write("new.json", R"({"groups": [{"group": "b", "count": 3}]})");
  const std::string missing = (dir_.path() / "missing.json").string();
  const std::string latin1 = write("latin1.json", "{\"a\": \"\xe9\"}");
  const std::string bad = write("bad.json", R"({"a": })");
  auto alone = [](const std::string& path, const char* role) {
    return error_of([&] { read_report_file(path, role, Utf8Wording::WithOffset); });
  };
  base::testing::ScopedEnv env;
  for (const char* threads : {"1", "2", "8", "two"}) {
    env.set("TALLOWMERE_THREADS", threads);
    const auto [base_file, new_file] = read_report_files(base, new_, Utf8Wording::WithOffset);
    EXPECT_EQ(base_file.role, "base");
    EXPECT_EQ(new_file.role, "new");
    EXPECT_EQ(base_file.contents.groups("x").at("a").count, 2u) << threads;
    EXPECT_EQ(new_file.contents.groups("x").at("b").count, 3u) << threads;

    const std::pair<std::string, std::string> failing[] = {
        {missing, latin1}, {latin1, missing}, {base, latin1}, {bad, missing}, {missing, base}};
    for (const auto& [b, n] : failing) {
      const std::string want = alone(b, "base") != "<no error>" ? alone(b, "base") : alone(n, "new");
      EXPECT_EQ(error_of([&] { read_report_files(b, n, Utf8Wording::WithOffset); }), want)
          << threads << b << n;
    }
    const auto [parsed_base, unparsed_new] = read_report_files(base, bad, Utf8Wording::WithOffset);
    EXPECT_TRUE(unparsed_new.parse_error.has_value());
  }
}

// Positions in the JSON reader's message count a line end at "\n", "\r\n" or a lone "\r", as every
// reader of the tool does: a report gives the same line and column whichever it uses, also where
// the reader gives a number's next byte back (a number at the end of a line included) and where
// it meets the end of the text.
TEST_F(ReportFileTest, ParseErrorsCountLineEndsAsEveryReaderDoes) {
  struct Case {
    std::string text;  // with "\n" where a line ends
    std::string at;
  };
  const Case cases[] = {
      {"{\n  \"records\": 3,\n  \"groups\": [],\n  \"x\": tru}", "line 4, column 11"},
      {"{\n  \"records\": 3,\n\n  \"x\" 1}", "line 4, column 7"},
      {"{\n  \"x\" 1\n}", "line 2, column 7"},
      {"{\n  \"groups\": [\n    1,\n    2", "line 4, column 6"},
  };
  for (const Case& c : cases) {
    for (std::string_view end : {"\n", "\r\n", "\r"}) {
      const std::string text = base::testing::with_line_ends(c.text, end);
      const std::string reason = "parse error at " + c.at + ": ";
      EXPECT_EQ(error_of([&] { report_contents_of(text); }).substr(0, reason.size()), reason) << text;
      const std::string path = write("lines.json", text);
      const std::string message = "failed to parse base json '" + path + "': " + reason;
      EXPECT_EQ(
          error_of([&] { read_analysis_report(path, "base", Utf8Wording::Plain); }).substr(0, message.size()),
          message)
          << text;
    }
  }
}

// A file is text or unreadable as a whole: bytes that are not UTF-8 after a JSON error, or
// beyond the first buffer, still make it unreadable, at their own offset; a character that a
// buffer boundary cuts in two is read whole.
TEST_F(ReportFileTest, TextIsCheckedThroughTheWholeFile) {
  std::string row = "{\"group\": \"\u00e9t\u00e9 \u20ac";
  for (int i = 0; i < 20; ++i) row += "\U0001F600";
  row += "\", \"count\": 1},";
  std::string text = R"({"groups": [)";
  while (text.size() < 300000) text += row;
  text.pop_back();
  text += "]}";
  // Blanks before the value move the text until the end of the first buffer (64 KiB) cuts a
  // character.
  while ((static_cast<unsigned char>(text[65536]) & 0xC0) != 0x80) text.insert(0, " ");
  const ReportFile good = read_report_file(write("good.json", text), "base", Utf8Wording::WithOffset);
  EXPECT_FALSE(good.parse_error);
  EXPECT_EQ(good.contents.groups("x").size(), 1u);

  struct Case {
    std::string text;
    const char* why;
  };
  std::string invalid_far = text;
  invalid_far[200001] = '\xff';
  std::string cut_at_end = text.substr(0, text.size() - 2) + "\xe2\x82";
  const std::vector<Case> cases = {
      {invalid_far, "an invalid byte in a later buffer"},
      {cut_at_end, "a character cut short by the end of the file"},
      {std::string(R"({"groups": [}} )") + std::string(100000, ' ') + "\xc3\x28",
       "an invalid byte in a later buffer after a JSON error"},
  };
  for (const Case& c : cases) {
    const std::string path = write("bad.json", c.text);
    const size_t offset = *base::find_invalid_utf8(c.text);
    EXPECT_EQ(
        error_of([&] { read_report_file(path, "base", Utf8Wording::WithOffset); }),
        "failed to read base json '" + path + "': invalid UTF-8 at byte offset " + std::to_string(offset))
        << c.why;
  }
}

// Malformed texts with line feeds give the JSON reader's own message, with the position it would
// give reading the text whole, also past the first buffer.
TEST_F(ReportFileTest, ParseErrorsAreTheReadersMessages) {
  std::string big = R"({"groups": [)";
  for (int i = 0; i < 20000; ++i) big += "{\"group\": \"g" + std::to_string(i) + "\", \"count\": 1},\n";
  const std::vector<std::string> texts = {
      "",
      "   ",
      "revenue went up",
      R"({"groups": [] } x)",
      R"({"groups": [1, 2,]})",
      R"({"a" 1})",
      big,
      big + "]} {}",
      big.substr(0, 70000) + "\"\x01\"",
  };
  for (const std::string& text : texts) {
    std::string want;
    try {
      const json parsed = json::parse(text);
      FAIL() << "parsed: " << text.substr(0, 40);
    } catch (const json::exception& e) {
      want = e.what();
      want = want.substr(want.find("] ") + 2);
    }
    const ReportFile file = read_report_file(write("r.json", text), "base", Utf8Wording::Plain);
    EXPECT_EQ(file.parse_error, want) << text.substr(0, 40);
    EXPECT_EQ(error_of([&] { report_contents_of(text); }), want);
  }
}

// nlohmann's own message for a text it refuses, without its tag, as the reader gives it.
std::string nlohmann_message(const std::string& text) {
  try {
    const json parsed = json::parse(text);
  } catch (const json::exception& e) {
    const std::string what = e.what();
    return what.substr(what.find("] ") + 2);
  }
  return "<parsed>";
}

// A NUL byte is refused where it stands, inside the report or after it, by every reading: a file
// (the fast scanner, then nlohmann's reader), a pipe, a text in memory. In a string it is a
// control character, as the reader always said.
TEST_F(ReportFileTest, NulBytesAreRefusedWhereTheyStand) {
  const std::string nul(1, '\0');
  const std::string report = R"({"groups": [{"group": "a", "count": 2}]})";  // 40 bytes
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {report + nul + " this is not json {{{", "parse error at line 1, column 41: unexpected NUL byte"},
      {report + "\n  " + nul, "parse error at line 2, column 3: unexpected NUL byte"},
      {R"({"groups": [)" + nul, "parse error at line 1, column 13: unexpected NUL byte"},
      {R"({"groups": [1)" + nul + "]}", "parse error at line 1, column 14: unexpected NUL byte"},
      {R"({"groups": [{"group": "a)" + nul + "\"}]}",
       nlohmann_message(R"({"groups": [{"group": "a)" + nul + "\"}]}")},
  };
  for (const Case& c : cases) {
    const ReportFile file = read_report_file(write("r.json", c.text), "base", Utf8Wording::Plain);
    EXPECT_EQ(file.parse_error, c.message) << c.text;
    EXPECT_TRUE(file.began_as_object);
    base::testing::FedPipe pipe(c.text);
    EXPECT_EQ(read_report_file(pipe.path(), "base", Utf8Wording::Plain).parse_error, c.message) << c.text;
    EXPECT_EQ(error_of([&] { report_contents_of(c.text); }), c.message) << c.text;
  }
  const ReportFile zeros = read_report_file("/dev/zero", "base", Utf8Wording::Plain);
  EXPECT_EQ(zeros.parse_error, "parse error at line 1, column 1: unexpected NUL byte");
  EXPECT_FALSE(zeros.began_as_object);
}

// A stream is read no further than the first byte that cannot begin or continue a report: one
// that never ends fails there at once, holding no more of it than the report so far.
TEST_F(ReportFileTest, StreamsEndAtTheFirstByteThatCannotBeAReport) {
  struct Case {
    std::string fed;   // again and again
    std::string read;  // what the reader takes of it
    bool object;
  };
  const std::vector<Case> cases = {
      {"y\n", "y", false},
      {"{\"records\": 1}\n", "{\"records\": 1}\n{", true},
      {"{\"groups\": [{\"group\": \"a\", \"count\": 2}]} x",
       "{\"groups\": [{\"group\": \"a\", \"count\": 2}]} x", true},
  };
  for (const Case& c : cases) {
    base::testing::FedPipe pipe = base::testing::FedPipe::endless(c.fed);
    const ReportFile file = read_report_file(pipe.path(), "new", Utf8Wording::Plain);
    EXPECT_EQ(file.parse_error, nlohmann_message(c.read)) << c.fed;
    EXPECT_EQ(file.began_as_object, c.object) << c.fed;
  }
}

// The reader's message quotes what it read last, which may be a string of any length: past a
// bound only its end, never cut inside a character or a byte it shows escaped, with its length.
TEST_F(ReportFileTest, LongTokensAreQuotedByTheirEnd) {
  auto repeated = [](std::string_view text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  struct Case {
    std::string text;
    std::string end;  // of the message
  };
  const std::vector<Case> cases = {
      // The string token: its quote, 100,000 letters and a control byte, shown as "<U+0001>".
      {R"({"groups": [{"group": ")" + std::string(100000, 'a') + "\x01",
       "; last read: '..." + std::string(72, 'a') + "<U+0001>' (100002 bytes in all)"},
      // Three-byte characters: the cut moves on to the next whole one.
      {R"({"groups": [{"group": ")" + repeated("\u20ac", 33334) + "z\x01",
       "; last read: '..." + repeated("\u20ac", 23) + "z<U+0001>' (100005 bytes in all)"},
      // What the reader read since its last token: 100 line feeds, the cut falling inside one.
      {R"({"groups": [])" + std::string(100, '\n') + "x",
       "; last read: '..." + repeated("<U+000A>", 9) + "x' (113 bytes in all); expected '}'"},
      // A token within the bound is quoted whole, as ever.
      {R"({"groups": [{"group": "abc)" + std::string("\x01"), "; last read: '\"abc<U+0001>'"},
  };
  for (const Case& c : cases) {
    const ReportFile file = read_report_file(write("long.json", c.text), "base", Utf8Wording::WithOffset);
    ASSERT_TRUE(file.parse_error.has_value());
    EXPECT_TRUE(file.parse_error->ends_with(c.end)) << *file.parse_error;
    EXPECT_LT(file.parse_error->size(), 300u);
  }
}

// A regular file is read a piece at a time, whatever its size: as its text held whole is, with a
// label longer than a piece, pretty-printed or on one line.
TEST_F(ReportFileTest, FilesOfAnySizeReadAsTheirTextHeldWhole) {
  std::string pretty = "{\n  \"primary_metric\": \"revenue\",\n  \"groups\": [\n";
  std::string compact = R"({"primary_metric": "revenue", "groups": [)";
  for (int i = 0; i < 40000; ++i) {
    const std::string label = i == 20000 ? std::string(3 << 20, 'L') : "g\u00e9" + std::to_string(i);
    const std::string value = std::to_string(i) + "." + std::to_string(i % 7);
    pretty += "    {\n      \"count\": " + std::to_string(i) + ",\n      \"group\": \"" + label +
              "\",\n      \"revenue\": " + value + "\n    },\n";
    compact +=
        "{\"count\": " + std::to_string(i) + ", \"group\": \"" + label + "\", \"revenue\": " + value + "},";
  }
  pretty += "    {}\n  ],\n  \"records\": 7\n}\n";
  compact += "{}], \"records\": 7}";
  for (const std::string& text : {pretty, compact}) {
    const ReportContents want = report_contents_of(text);
    const ReportFile file = read_report_file(write("big.json", text), "base", Utf8Wording::Plain);
    ASSERT_FALSE(file.parse_error.has_value());
    EXPECT_EQ(file.contents.summary(), want.summary());
    EXPECT_EQ(file.contents.primary_metric(), want.primary_metric());
    const ReportGroups got = file.contents.groups("revenue");
    const ReportGroups held = want.groups("revenue");
    ASSERT_EQ(got.size(), 40001u);
    EXPECT_TRUE(
        std::equal(got.begin(), got.end(), held.begin(), held.end(), [](const auto& a, const auto& b) {
          return a.first == b.first && a.second.count == b.second.count &&
                 a.second.count_share_pct == b.second.count_share_pct &&
                 (a.second.metric_value == b.second.metric_value ||
                  (std::isnan(a.second.metric_value) && std::isnan(b.second.metric_value)));
        }));
  }
}

// Metrics that differ only in letter case: an exact "value_keys" entry or an exact member is read
// before any match ignoring case, and a report that names both metrics never reads one for the
// other. The analysis of `region,Count,count` writes count's figures under "value:count", beside
// the record counts under "count".
TEST(ReportContents, MetricsThatDifferOnlyInCaseReadTheirOwnFigures) {
  const std::string kBoth = R"({"metrics": ["Count", "count"], "value_keys": {"count": "value:count"},
      "groups": [{"group": "North", "count": 2, "Count": 3.0, "value:count": 300.0},
                 {"group": "South", "count": 1, "value:count": 1000.0}]})";
  // Written before "value_keys": the metric count's figures replaced the record counts.
  const std::string kBothOld = R"({"metrics": ["Count", "count"],
      "groups": [{"group": "North", "Count": 3.0, "count": 300.0}, {"group": "South", "count": 1000.0}]})";
  const std::string kCountOnly = R"({"metrics": ["count"], "value_keys": {"count": "value:count"},
      "groups": [{"group": "North", "count": 2, "value:count": 300.0}]})";
  struct Case {
    const std::string& report;
    const char* metric;
    std::map<std::string, std::optional<double>> want;  // nothing: no value (none)
  };
  const Case cases[] = {
      // South has no Count value: none, neither count's 1000 nor its record count.
      {kBoth, "Count", {{"North", 3}, {"South", std::nullopt}}},
      {kBoth, "count", {{"North", 300}, {"South", 1000}}},
      // A name the report does not hold matches ignoring case, the first name in byte order
      // ("Count" before "count", which stands for "value:count").
      {kBoth, "COUNT", {{"North", 3}, {"South", 1000}}},
      {kBothOld, "Count", {{"North", 3}, {"South", std::nullopt}}},
      {kBothOld, "count", {{"North", 300}, {"South", 1000}}},
      // Another report's Count reads this one's count metric, not its record counts.
      {kCountOnly, "Count", {{"North", 300}}},
  };
  for (const Case& c : cases) {
    const ReportContents contents = report_contents_of(c.report);
    std::map<std::string, std::optional<double>> got;
    for (const auto& [label, stats] : contents.groups(c.metric)) {
      got[label] = std::isnan(stats.metric_value) ? std::nullopt : std::optional(stats.metric_value);
    }
    EXPECT_EQ(got, c.want) << c.metric << " in " << c.report;
  }
}

// A row that leaves out a metric the report sums holds its sum of no value, 0, as in reports written
// before that 0 was written; a mean's, a median's or a percentile's of no value stays none, as does
// one of a report that does not say how it aggregated. A fixed key never stands for a metric the
// report aggregates: a row without Count has no Count value, not its record count.
TEST(ReportContents, LeftOutSumsReadAsZero) {
  auto report = [](std::string_view agg, std::string_view base_metrics, std::string_view rows) {
    return std::string("{") + std::string(agg) + R"("base_metrics": )" + std::string(base_metrics) +
           R"(, "metrics": ["sn", "sn_p90", "Count"], "groups": [)" + std::string(rows) + "]}";
  };
  const std::string kRows = R"({"group": "China", "count": 2},
      {"group": "India", "count": 2, "sn": 320.0, "sn_p90": 300.0}, {"group": "Nepal", "count": 1, "sn": null})";
  const std::string kCountRows = R"({"group": "N", "count": 2, "Count": 3.0}, {"group": "S", "count": 5})";
  const std::optional<double> none;
  struct Case {
    std::string report;
    const char* metric;
    std::map<std::string, std::optional<double>> want;
  };
  const Case cases[] = {
      {report(R"("metric_aggregation": "sum", )", R"(["sn"])", kRows),
       "sn",
       {{"China", 0.0}, {"India", 320.0}, {"Nepal", none}}},
      // Named ignoring ASCII case, as its member is found.
      {report(R"("metric_aggregation": "sum", )", R"(["sn"])", kRows),
       "SN",
       {{"China", 0.0}, {"India", 320.0}, {"Nepal", none}}},
      {report(R"("metric_aggregation": "sum", )", R"(["sn"])", kRows),
       "sn_p90",
       {{"China", none}, {"India", 300.0}, {"Nepal", none}}},
      {report(R"("metric_aggregation": "mean", )", R"(["sn"])", kRows),
       "sn",
       {{"China", none}, {"India", 320.0}, {"Nepal", none}}},
      {report(R"("metric_aggregation": "median", )", R"(["sn"])", kRows),
       "sn",
       {{"China", none}, {"India", 320.0}, {"Nepal", none}}},
      {report("", R"(["sn"])", kRows), "sn", {{"China", none}, {"India", 320.0}, {"Nepal", none}}},
      {report(R"("metric_aggregation": "sum", )", "[]", kRows),
       "sn",
       {{"China", none}, {"India", 320.0}, {"Nepal", none}}},
      {report(R"("metric_aggregation": "sum", )", R"(["Count"])", kCountRows),
       "Count",
       {{"N", 3.0}, {"S", 0.0}}},
      {report(R"("metric_aggregation": "mean", )", R"(["Count"])", kCountRows),
       "Count",
       {{"N", 3.0}, {"S", none}}},
      // A report that does not name Count among its base metrics reads it as it always did.
      {report(R"("metric_aggregation": "sum", )", "[]", kCountRows), "Count", {{"N", 3.0}, {"S", 5.0}}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::optional<double>> got;
    for (const auto& [label, stats] : report_contents_of(c.report).groups(c.metric)) {
      got[label] = std::isnan(stats.metric_value) ? std::nullopt : std::optional(stats.metric_value);
    }
    EXPECT_EQ(got, c.want) << c.metric << " in " << c.report;
  }
}

// The rules of the readers, as they were when reports were read as whole documents: every value
// below is checked against the same value read from the document (`json`) that holds the same
// text, for random reports with keys in other cases, keys given twice, metrics that differ only in
// case, metrics moved under other members ("value_keys") and values of every kind.
class RandomReport {
 public:
  explicit RandomReport(uint64_t seed) : rng_(seed) {}

  std::string report() {
    if (pick(12) == 0) return value(2);
    std::string out = "{";
    const int keys = 1 + pick(9);
    for (int k = 0; k < keys; ++k) {
      static const char* names[] = {"records",
                                    "segments",
                                    "top5_count",
                                    "primary_metric",
                                    "group_by",
                                    "metrics",
                                    "groups",
                                    "groups",
                                    "groups",
                                    "Groups",
                                    "other",
                                    "primary_metric",
                                    "value_keys",
                                    "value_keys",
                                    "metric_aggregation",
                                    "metric_aggregation",
                                    "base_metrics",
                                    "base_metrics",
                                    "records_without_value",
                                    "records_without_value"};
      const std::string name = names[pick(20)];
      out += (k ? ", " : "") + quoted(name) + ": ";
      if (name == "groups" && pick(6) != 0) {
        out += groups();
      } else if ((name == "group_by" || name == "metrics" || name == "base_metrics") && pick(3) != 0) {
        out += text_list();
      } else if (name == "metric_aggregation" && pick(3) != 0) {
        static const char* aggregations[] = {"sum", "mean", "median", "Sum"};
        out += quoted(aggregations[pick(4)]);
      } else if (name == "value_keys" && pick(4) != 0) {
        out += value_keys();
      } else if (name == "records_without_value" && pick(4) != 0) {
        out += without_values();
      } else {
        out += value(1);
      }
    }
    return out + "}";
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  static std::string quoted(const std::string& s) { return json(s).dump(); }

  std::string value(int depth) {
    switch (pick(depth > 0 ? 11 : 9)) {
      case 0:
        return "null";
      case 1:
        return pick(2) ? "true" : "false";
      case 2:
        return std::to_string(pick(100));
      case 3:
        return "-" + std::to_string(1 + pick(5));
      case 4:
        return std::to_string(pick(100)) + "." + std::to_string(pick(100));
      case 5:
        return pick(2) ? "18446744073709551615" : "18446744073709551616";
      case 6:
        return quoted(pick(2) ? "revenue" : "North");
      case 7:
        return "1e3";
      case 8:
        return "-0";
      case 9:
        return "[" + value(depth - 1) + ", " + value(depth - 1) + "]";
      default:
        return "{\"revenue\": " + value(depth - 1) + "}";
    }
  }

  std::string text_list() {
    std::string out = "[";
    const int n = pick(4);
    for (int i = 0; i < n; ++i) {
      static const char* names[] = {"revenue", "Revenue_p50", "region", "REVENUE", "Revenue", "count"};
      out += (i ? ", " : "") + (pick(4) ? quoted(names[pick(6)]) : value(1));
    }
    return out + "]";
  }

  // An object of some of the names, each kept or not at random, in order, with the value that
  // `member` gives it.
  template <class Member>
  std::string some_of(std::initializer_list<const char*> names, Member member) {
    std::string out = "{";
    int n = 0;
    for (const char* name : names) {
      if (pick(2) == 0) continue;
      const std::string v = member(name);
      out += (n++ ? ", " : "") + quoted(name) + ": " + v;
    }
    return out + "}";
  }

  // Each name at most once; a value that is not text maps nothing.
  std::string value_keys() {
    return some_of({"count", "Revenue", "group", "revenue"}, [&](const char* name) {
      return pick(6) == 0 ? value(0) : quoted(std::string("value:") + name);
    });
  }

  // Metric names, a name given twice among them, with counts and other values.
  std::string without_values() {
    return some_of({"revenue", "Revenue", "count", "revenue"},
                   [&](const char*) { return pick(3) == 0 ? value(1) : std::to_string(pick(50)); });
  }

  std::string groups() {
    std::string out = "[";
    const int rows = pick(8);
    for (int r = 0; r < rows; ++r) {
      out += r ? ", " : "";
      if (pick(8) == 0) {
        out += value(1);
        continue;
      }
      out += "{";
      const int members = pick(7);
      for (int m = 0; m < members; ++m) {
        static const char* keys[] = {"group",   "group",       "count",         "count_share_pct", "revenue",
                                     "Revenue", "REVENUE",     "rEVENUE",       "revenue_p50",     "units",
                                     "Count",   "value:count", "value:Revenue", "value:revenue"};
        const std::string key = keys[pick(14)];
        std::string v = value(1);
        if (key == "group" && pick(3) != 0) v = quoted(std::string(1, static_cast<char>('A' + pick(4))));
        out += (m ? ", " : "") + quoted(key) + ": " + v;
      }
      out += "}";
    }
    return out + "]";
  }

  std::mt19937_64 rng_;
};

// The reference: the readers' rules applied to the document.
const json* member(const json& v, const std::string& key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
uint64_t count_of(const json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return 0;
}
double number_of(const json* v) { return v != nullptr && v->is_number() ? v->get<double>() : 0.0; }
// A metric value: none (NaN) unless a number.
double figure_of(const json* v) {
  return v != nullptr && v->is_number() ? v->get<double>() : std::numeric_limits<double>::quiet_NaN();
}
// The member a metric is moved to, when "value_keys" maps it to a text.
std::optional<std::string> mapped(const json& doc, const std::string& name) {
  const json* moved = member(doc, "value_keys");
  const json* to = moved ? member(*moved, name) : nullptr;
  return to && to->is_string() ? std::optional(to->get<std::string>()) : std::nullopt;
}
bool names_metric(const json& doc, const std::string& name) {
  if (mapped(doc, name)) return true;
  const json* metrics = member(doc, "metrics");
  return metrics && metrics->is_array() && std::ranges::find(*metrics, json(name)) != metrics->end();
}
// Whether the report's base metrics name the metric, ignoring ASCII case.
bool names_base_metric(const json& doc, const std::string& name) {
  const json* metrics = member(doc, "base_metrics");
  return metrics && metrics->is_array() && std::ranges::any_of(*metrics, [&](const json& m) {
           return m.is_string() && base::equals_ignore_ascii_case(m.get<std::string>(), name);
         });
}
bool is_fixed_key(const std::string& key) {
  return key == "group" || key == "count" || key == "count_share_pct";
}
const json* metric_member(const json& doc, const json& row, const std::string& key) {
  if (!row.is_object()) return nullptr;
  if (std::optional<std::string> to = mapped(doc, key)) return member(row, *to);
  if (const json* exact = member(row, key)) return exact;
  // Every name of the row with its member, in byte order: the mapped names and the other keys (no
  // fixed key for a metric the report aggregates).
  std::map<std::string, std::string> names;
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (!mapped(doc, it.key()) && !(is_fixed_key(it.key()) && names_base_metric(doc, key)))
      names.emplace(it.key(), it.key());
  }
  if (const json* moved = member(doc, "value_keys"); moved && moved->is_object()) {
    for (auto it = moved->begin(); it != moved->end(); ++it) {
      if (it->is_string()) names.emplace(it.key(), it->get<std::string>());
    }
  }
  for (const auto& [name, to] : names) {
    if (name == key || !base::equals_ignore_ascii_case(name, key)) continue;
    if (names_metric(doc, key) && names_metric(doc, name)) continue;
    if (const json* found = member(row, to)) return found;
  }
  return nullptr;
}

// A row's value of a metric: its member's, else the sum of no value (0) where the report says it
// sums that metric, else none.
double metric_value_of(const json& doc, const json& row, const std::string& key) {
  if (!row.is_object()) return std::numeric_limits<double>::quiet_NaN();
  if (const json* found = metric_member(doc, row, key)) return figure_of(found);
  const json* agg = member(doc, "metric_aggregation");
  if (agg && *agg == "sum" && names_base_metric(doc, key)) return 0.0;
  return std::numeric_limits<double>::quiet_NaN();
}

TEST(ReportContents, ReadsAsTheWholeDocumentWould) {
  RandomReport random(2024);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = random.report();
    SCOPED_TRACE(text);
    const json doc = json::parse(text);
    const ReportContents got = report_contents_of(text);

    const json* groups = member(doc, "groups");
    EXPECT_EQ(got.is_analysis_report(), groups != nullptr && groups->is_array());
    EXPECT_EQ(got.summary().records, count_of(member(doc, "records")));
    EXPECT_EQ(got.summary().segments, count_of(member(doc, "segments")));
    EXPECT_EQ(got.summary().top5_count, static_cast<double>(count_of(member(doc, "top5_count"))));
    const json* primary = member(doc, "primary_metric");
    EXPECT_EQ(got.primary_metric(),
              primary && primary->is_string() ? std::optional(primary->get<std::string>()) : std::nullopt);
    const json* group_by = member(doc, "group_by");
    EXPECT_EQ(got.grouping(),
              group_by && group_by->is_array() && !group_by->empty() && group_by->front().is_string()
                  ? std::optional(group_by->front().get<std::string>())
                  : std::nullopt);
    auto strings_of = [&](const char* key) {
      std::vector<std::string> out;
      if (const json* m = member(doc, key); m && m->is_array()) {
        for (const json& e : *m) {
          if (e.is_string()) out.push_back(e.get<std::string>());
        }
      }
      return out;
    };
    EXPECT_EQ(got.metric_names(), strings_of("metrics"));
    EXPECT_EQ(got.group_by_names(), strings_of("group_by"));
    for (const std::string metric : {"revenue", "Revenue", "count", "units"}) {
      const json* without_value = member(doc, "records_without_value");
      EXPECT_EQ(got.records_without_value(metric),
                count_of(without_value != nullptr ? member(*without_value, metric) : nullptr))
          << metric;
    }

    for (const std::string key : {"revenue", "Revenue", "REVENUE", "count", "Count", "group"}) {
      std::map<std::string, ReportGroupStats> want;
      if (groups != nullptr && groups->is_array()) {
        for (const json& row : *groups) {
          const json* label = member(row, "group");
          want.insert_or_assign(
              label && label->is_string() ? label->get<std::string>() : "(unknown)",
              ReportGroupStats{count_of(member(row, "count")), number_of(member(row, "count_share_pct")),
                               metric_value_of(doc, row, key)});
        }
      }
      const ReportGroups have = got.groups(key);
      ASSERT_EQ(have.size(), want.size()) << key;
      auto it = have.begin();
      for (const auto& [label, stats] : want) {
        ASSERT_EQ(it->first, label) << key;
        EXPECT_EQ(it->second.count, stats.count) << key << " " << label;
        EXPECT_EQ(it->second.count_share_pct, stats.count_share_pct) << key << " " << label;
        if (std::isnan(stats.metric_value)) {
          EXPECT_TRUE(std::isnan(it->second.metric_value)) << key << " " << label;
        } else {
          EXPECT_EQ(it->second.metric_value, stats.metric_value) << key << " " << label;
        }
        ++it;
      }
      const bool first_has = groups != nullptr && groups->is_array() && !groups->empty() &&
                             metric_member(doc, groups->front(), key) != nullptr;
      EXPECT_EQ(got.first_group_has_key(key), first_has) << key;
    }
  }
}

}  // namespace
}  // namespace tallowmere::analysis
