// Starts threads: the analysis runs on the default thread count.
#include "factor_cli/analysis/analyze_segments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "base/error.h"
#include "factor_cli/analysis/test_files.h"

namespace tallowmere::analysis {
namespace {

using testing::ScratchDir;

std::string analysis_error(const AnalysisSettings& s) {
  return testing::error_of([&] { compute_analysis(s); });
}

std::optional<SegmentRow> row_of(const AnalysisResult& r, std::string_view label) {
  for (const SegmentRow& row : r.rows) {
    if (row.label == label) return row;
  }
  return std::nullopt;
}

double value_of(const AnalysisResult& r, std::string_view label, std::string_view key) {
  const std::optional<SegmentRow> row = row_of(r, label);
  if (!row) return -12345;
  auto v = row->value(r.layout.key_index(key));
  return v ? *v : -12345;
}

TEST(AnalyzeSegments, HeaderOnlyFile) {
  ScratchDir dir;
  AnalysisSettings s;
  s.input = dir.write("empty.csv", "region,amount\n");
  s.group_by = {"region"};
  s.metrics = {"amount"};
  AnalysisOutcome out = analyze_segments(s);
  const AnalysisResult& r = *out.report.result();
  EXPECT_EQ(r.records, 0u);
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.top5_share, 0);
  EXPECT_EQ(r.blank_share, 0);
  EXPECT_NE(out.markdown.find("- Records (after filters): 0\n"), std::string::npos);

  // Without --metrics nothing is detected in a file without records.
  s.metrics.clear();
  AnalysisResult detected = compute_analysis(s);
  EXPECT_TRUE(detected.metrics.empty());
  EXPECT_NE(analyze_segments(s).markdown.find("- Metrics: none detected (count-only analysis)\n"),
            std::string::npos);
  s.rank_by = "amount";
  EXPECT_EQ(analysis_error(s), "rank metric 'amount' not found. Available metrics: none");
}

TEST(AnalyzeSegments, SelectionErrorsInOrder) {
  ScratchDir dir;
  const std::string path = dir.write("d.csv", "region,amount,order_date\nNorth,1,2024-01-01\n");
  struct Case {
    std::string name;
    AnalysisSettings settings;
    std::string message;
  };
  auto base = [&] {
    AnalysisSettings s;
    s.input = path;
    s.group_by = {"region"};
    s.metrics = {"amount"};
    return s;
  };
  std::vector<Case> cases;
  {
    auto s = base();
    s.group_by = {"city"};
    s.metrics = {"nope"};
    cases.push_back(
        {"group first", s, "group column 'city' not found. Available columns: region, amount, order_date"});
  }
  {
    auto s = base();
    s.metrics = {"Amount"};
    cases.push_back({"metrics exact", s,
                     "metric column 'Amount' not found. Available columns: region, amount, order_date"});
  }
  {
    auto s = base();
    s.count_only = true;
    s.rank_by = "amount";
    cases.push_back({"count-only rank", s,
                     "--count-only supports ranking by count only; remove --rank-by or use --rank-by count"});
  }
  {
    auto s = base();
    s.rank_by = "count";
    cases.push_back(
        {"count without count-only", s, "rank metric 'count' not found. Available metrics: amount"});
  }
  {
    auto s = base();
    s.metrics = {"amount", "amount"};
    s.rank_by = " amount";
    cases.push_back({"rank exact", s, "rank metric ' amount' not found. Available metrics: amount"});
  }
  {
    auto s = base();
    s.period = inputs::PeriodSelection{.date_column = "date", .windows = {}, .period = {}, .time_grain = {}};
    s.where = {"bad"};
    cases.push_back({"date before filters", s,
                     "date column 'date' not found. Available columns: region, amount, order_date"});
  }
  {
    auto s = base();
    s.where = {"region=North", "bad"};
    s.alert_rule = {"nope"};
    cases.push_back({"filters", s,
                     "invalid --where clause 'bad'; expected column=value (a value holding a comma goes in "
                     "double quotes: column=\"a, b\")"});
  }
  {
    auto s = base();
    s.alert_rule = {"records>1", "rows>1"};
    cases.push_back(
        {"rules after the pass", s,
         "invalid --alert-rule 'rows>1': unsupported metric 'rows'. Supported: top5_record_share_pct, "
         "blank_share_pct, segments, records"});
  }
  for (const Case& c : cases) EXPECT_EQ(analysis_error(c.settings), c.message) << c.name;

  AnalysisSettings missing = base();
  missing.input = (dir.path() / "missing.csv").string();
  EXPECT_EQ(analysis_error(missing), "No such file or directory");

  AnalysisSettings ok = base();
  ok.count_only = true;
  ok.rank_by = "count";
  EXPECT_EQ(analysis_error(ok), "<no error>");
}

TEST(AnalyzeSegments, GroupColumnsResolveButMetricsMatchExactly) {
  ScratchDir dir;
  AnalysisSettings s;
  s.input = dir.write("d.csv", "region,amount\nNorth,5\n");
  s.group_by = {"  Region "};
  s.metrics = {"amount"};
  AnalysisOutcome out = analyze_segments(s);
  EXPECT_EQ(out.group_by, (std::vector<std::string>{"region"}));
}

TEST(AnalyzeSegments, FiltersBlankExclusionAndMetricCells) {
  ScratchDir dir;
  AnalysisSettings s;
  s.input = dir.write("d.csv",
                      "region,product_name,amount\n"
                      "North,Blue Widget,\"$1,200\"\n"
                      " North ,Blue widget!,n/a\n"
                      "north,Red Widget,7\n"
                      "North,,NaN\n"
                      "  ,Green Widget,100\n"
                      "---,Green Widget,100\n"
                      "South,Red Widget, 5 \n");
  s.metrics = {"amount"};
  s.word_freq = true;
  s.group_by = {"region", "product_name"};
  s.where = {"region=North"};
  AnalysisResult r = compute_analysis(s);
  EXPECT_EQ(r.records, 3u);  // "north" does not match, trimmed " North " does
  EXPECT_EQ(value_of(r, "North | Blue Widget", "amount"), 1200);
  ASSERT_TRUE(row_of(r, "North | Blue widget!").has_value());
  EXPECT_EQ(row_of(r, "North | Blue widget!")->count, 1u);
  EXPECT_FALSE(row_of(r, "North | Blue widget!")->value(0).has_value());  // n/a adds nothing
  EXPECT_TRUE(std::isnan(value_of(r, "North | (blank)", "amount")));
  EXPECT_EQ(r.top_words, (std::vector<WordCount>{{"blue", 2}, {"widget", 2}}));

  s.where.clear();
  s.exclude_blank_groups = true;
  s.group_by = {"region"};
  AnalysisResult excluded = compute_analysis(s);
  EXPECT_EQ(excluded.records, 5u);
  EXPECT_EQ(excluded.blank_records, 0u);
  EXPECT_FALSE(row_of(excluded, "(blank)").has_value());
  EXPECT_EQ(value_of(excluded, "South", "amount"), 5);  // cells are trimmed before parsing

  s.exclude_blank_groups = false;
  AnalysisResult included = compute_analysis(s);
  EXPECT_EQ(included.records, 7u);
  EXPECT_EQ(included.blank_records, 2u);
  EXPECT_EQ(value_of(included, "(blank)", "amount"), 200);
}

TEST(AnalyzeSegments, SegmentsAreKeyedByTheJoinedLabel) {
  // A value holding " | " makes two different records give the same label text: one segment.
  ScratchDir dir;
  AnalysisSettings s;
  s.input = dir.write("d.csv", "region,channel\na | b,c\na,b | c\na,b\n");
  s.group_by = {"region", "channel"};
  s.count_only = true;
  AnalysisResult r = compute_analysis(s);
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0].label, "a | b | c");
  EXPECT_EQ(r.rows[0].count, 2u);
}

// Records that repeat their grouping cells, in chunks of every size on several threads: cells that
// differ only in spaces, or split " | " differently, give one segment; records that share their
// first cell and differ in a later one (a blank one included) keep their own segments, as do
// records that share a later cell and differ in the first, so a label remembered for one set of
// cells is never handed to another; blank cells in every column are left out however often they
// come; cells with doubled quotes and cells too long to remember keep their own segments; cells
// of 7, 8 and 9 bytes that differ in one byte (the last, or the middle of a short one), or that
// split the same bytes between the columns apart, keep theirs; and a chunk with more distinct
// cells than are remembered reads the rest as the first do.
TEST(AnalyzeSegments, RepeatedGroupingCellsGiveTheirLabelsSegments) {
  const std::vector<std::pair<std::string, std::string>> cells = {
      {"North,Online", "North | Online"},
      {"North,Store", "North | Store"},
      {" North ,Online ", "North | Online"},
      {"North,", "North | (blank)"},
      {"South,Online", "South | Online"},
      {" ,Online", "(blank) | Online"},
      {"a | b,c", "a | b | c"},
      {"a,b | c", "a | b | c"},
      {" , ", ""},
      {",---", ""},
      {"\"Say \"\"hi\"\"\",x", "Say \"hi\" | x"},
      {std::string(2000, 'z') + ",y", std::string(2000, 'z') + " | y"},
      {"abcdefgh,x", "abcdefgh | x"},
      {"abcdefgi,x", "abcdefgi | x"},
      {"abcdefg,x", "abcdefg | x"},
      {"abcdefghi,x", "abcdefghi | x"},
      {"abcdefghj,x", "abcdefghj | x"},
      {"abcdefgh,xy", "abcdefgh | xy"},
      {"aXc,x", "aXc | x"},
      {"aYc,x", "aYc | x"},
      {"ab,c", "ab | c"},
      {"a,bc", "a | bc"}};
  // Every line comes in turn: the step below is prime to the number of lines.
  ASSERT_NE(cells.size() % 7, 0u);
  std::string csv = "region,channel\n";
  std::map<std::string, uint64_t> expected;
  for (int i = 0; i < 1500; ++i) {
    const auto& [line, label] = cells[(i * 7) % cells.size()];
    csv += line + "\n";
    if (!label.empty()) ++expected[label];
    if (i % 5 == 0) {
      // Distinct cells, more of them than a chunk remembers.
      csv += "r" + std::to_string(i) + ",s\n";
      ++expected["r" + std::to_string(i) + " | s"];
    }
  }
  ScratchDir dir;
  AnalysisSettings s;
  s.input = dir.write("d.csv", csv);
  s.group_by = {"region", "channel"};
  s.count_only = true;
  s.exclude_blank_groups = true;
  s.min_records = 1;
  for (std::size_t threads : {1u, 3u}) {
    for (std::size_t chunk_bytes : {std::size_t{64}, std::size_t{4096}, std::size_t{1} << 20}) {
      s.threads = threads;
      s.chunk_bytes = chunk_bytes;
      const AnalysisResult r = compute_analysis(s);
      std::map<std::string, uint64_t> counts;
      for (const SegmentRow& row : r.rows) counts[std::string(row.label)] = row.count;
      EXPECT_EQ(counts, expected) << threads << " threads, chunks of " << chunk_bytes;
    }
  }
}

// A metric named twice is measured once: its values are not appended twice, so the sum is not
// doubled and the percentiles are those of the column's own values. A percentile named twice is
// one column.
TEST(AnalyzeSegments, RepeatedMetricCountsOnce) {
  ScratchDir dir;
  AnalysisSettings s;
  s.input = dir.write("d.csv", "region,amount\nA,1\nA,2\nA,4\n");
  s.group_by = {"region"};
  s.metrics = {"amount", "amount"};
  s.percentiles = {options::Percentile::P90, options::Percentile::P90};
  AnalysisResult r = compute_analysis(s);
  // The list is 1, 2, 4: sum 7, p90 at position 1.8.
  EXPECT_EQ(value_of(r, "A", "amount"), 7);
  EXPECT_DOUBLE_EQ(value_of(r, "A", "amount_p90"), 3.6);
  EXPECT_EQ(r.metrics, (std::vector<std::string>{"amount"}));
  EXPECT_EQ(r.percentiles, (std::vector<options::Percentile>{options::Percentile::P90}));
  EXPECT_EQ(r.layout.value_columns(), (std::vector<std::string>{"amount", "amount_p90"}));
}

// What the warnings of an empty report read: every record read, those the filters left out, and
// the span of the counted records' dates (the filtered and blank-excluded ones are not counted).
TEST(AnalyzeSegments, RecordsReadFilteredOutAndDateSpan) {
  ScratchDir dir;
  AnalysisSettings s;
  s.input = dir.write("d.csv",
                      "day,region,kind,amount\n2019-01-05,A,x,1\n2018-06-01,B,y,2\n2019-03-01,,x,3\n"
                      "not a date,A,x,4\n2019-02-01,C,x,5\n2020-01-01,A,y,6\n");
  s.group_by = {"region"};
  s.metrics = {"amount"};
  s.where = {"kind=x"};
  s.exclude_blank_groups = true;
  inputs::PeriodSelection period;
  period.date_column = "day";
  const base::Date march = *base::Date::from_ymd(2024, 3, 1);
  period.windows = {march, march, march, march};
  s.period = period;
  AnalysisResult r = compute_analysis(s);
  EXPECT_EQ(r.records_read, 6u);
  EXPECT_EQ(r.records_filtered_out, 2u);
  EXPECT_EQ(r.records, 3u);
  ASSERT_TRUE(r.period.has_value());
  EXPECT_EQ(r.period->totals.current_records + r.period->totals.previous_records, 0u);
  EXPECT_EQ(r.period->dates.first, base::Date::from_ymd(2019, 1, 5));
  EXPECT_EQ(r.period->dates.last, base::Date::from_ymd(2019, 2, 1));

  s.where = {"kind=z"};
  r = compute_analysis(s);
  EXPECT_EQ(r.records_filtered_out, r.records_read);
  EXPECT_FALSE(r.period->dates.first.has_value());
}

TEST(AnalyzeSegments, MinRecordsDropsRowsButKeepsTotals) {
  ScratchDir dir;
  AnalysisSettings s;
  s.input = dir.write(
      "d.csv", "region,amount\na,1\na,1\nb,1\nb,1\nc,1\nc,1\nc,1\nc,1\nc,1\nc,1\nc,1\nc,1\nc,1\nc,1\n");
  s.group_by = {"region"};
  s.metrics = {"amount"};
  s.min_records = 3;
  AnalysisResult r = compute_analysis(s);
  EXPECT_EQ(r.records, 14u);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.top5_count, 10u);
  EXPECT_EQ(r.total_primary, 14);
  EXPECT_EQ(r.top5_share, 10.0 / 14.0 * 100.0);
}

// A mean or median run's top-5 figure is that aggregate over every record of the five segments
// that rank first. They are taken before there are rows to rank, by the rank key as the row
// holds it: the metric a_p50, not a's p50 column of the same name, so s1 (no a_p50 value) ranks
// last; s7, below --min-records, is no row at all.
TEST(AnalyzeSegments, TopFiveFigureOfTheSegmentsThatRankFirst) {
  ScratchDir dir;
  AnalysisSettings s;
  s.input = dir.write("d.csv",
                      "g,a,a_p50\n"
                      "s1,100,\n"
                      "s1,300,\n"
                      "s2,1,5\n"
                      "s2,3,5\n"
                      "s3,2,4\n"
                      "s3,2,4\n"
                      "s4,4,3\n"
                      "s4,4,3\n"
                      "s5,6,2\n"
                      "s5,6,2\n"
                      "s6,8,1\n"
                      "s6,8,1\n"
                      "s7,1000,999\n");
  s.group_by = {"g"};
  s.metrics = {"a", "a_p50"};
  s.percentiles = {options::Percentile::P50};
  s.rank_by = "a_p50";
  s.min_records = 2;
  // s2 to s6: a is 1, 3, 2, 2, 4, 4, 6, 6, 8, 8; 44 over 10 values, and a median of 4.
  for (const auto& [agg, expected] : {std::pair{options::MetricAggregation::Mean, 44.0 / 10.0},
                                      std::pair{options::MetricAggregation::Median, 4.0}}) {
    s.agg = agg;
    const AnalysisResult r = compute_analysis(s);
    ASSERT_EQ(r.rows.size(), 6u);
    EXPECT_EQ(r.rows[0].label, "s2");
    EXPECT_EQ(r.rows[5].label, "s1");
    EXPECT_EQ(r.top5_primary_aggregate, expected) << options::name(agg);
  }
}

inputs::PeriodSelection selection(std::string column, std::string cs, std::string ce, std::string ps,
                                  std::string pe) {
  auto date = [](const std::string& t) { return *base::parse_ymd(t); };
  return inputs::PeriodSelection{.date_column = std::move(column),
                                 .windows = {date(cs), date(ce), date(ps), date(pe)},
                                 .period = std::nullopt,
                                 .time_grain = std::nullopt};
}

TEST(AnalyzeSegments, PeriodKeysAndWindows) {
  ScratchDir dir;
  const std::string path = dir.write("d.csv",
                                     "region,Order_Date,amount\n"
                                     "North,2024-02-10,10\n"
                                     "North,2024-01-10,4\n"
                                     "South,2024-02-01 08:00,x\n"
                                     "South,not a date,100\n"
                                     "South,2024-01-31,2\n"
                                     ",2024-02-03,1\n");
  AnalysisSettings s;
  s.input = path;
  s.group_by = {"region", "order_date"};
  s.metrics = {"amount"};
  // Overlapping windows: 2024-02-01 lies in both and counts once, for the current window.
  s.period = selection("order_date", "2024-02-01", "2024-02-29", "2024-01-01", "2024-02-01");
  AnalysisResult r = compute_analysis(s);
  ASSERT_TRUE(r.period);
  const PeriodResult& p = *r.period;
  EXPECT_EQ(p.key_columns, (std::vector<std::string>{"region"}));
  EXPECT_EQ(p.totals.current_records, 3u);
  EXPECT_EQ(p.totals.previous_records, 2u);
  EXPECT_EQ(p.totals.current_primary_metric_value, 11);  // the unparsable amount counts as 0
  EXPECT_EQ(p.totals.previous_primary_metric_value, 6);
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_EQ(p.entries[0].key, "(blank)");
  EXPECT_EQ(p.entries[1].key, "North");
  EXPECT_EQ(p.entries[2].key, "South");
  EXPECT_EQ(p.entries[2].totals.current_records, 1u);
  EXPECT_EQ(p.entries[2].totals.previous_records, 1u);
  EXPECT_EQ(r.records, 6u);  // the undated record still counts in the segments

  // Grouping by the date column alone: the period key is the date part.
  s.group_by = {"Order_Date"};
  AnalysisResult by_date = compute_analysis(s);
  EXPECT_EQ(by_date.period->key_columns, (std::vector<std::string>{"Order_Date"}));
  EXPECT_EQ(by_date.period->entries[0].key, "2024-01-10");

  // With blank exclusion the blank segment's record is in neither window.
  s.group_by = {"region"};
  s.exclude_blank_groups = true;
  AnalysisResult excluded = compute_analysis(s);
  EXPECT_EQ(excluded.period->totals.current_records, 2u);
  EXPECT_EQ(excluded.period->entries.size(), 2u);
}

// The records whose cell of a metric reads as no number (empty, a missing marker, other text; NaN
// is a number) are counted per metric over every segment, those below --min-records included,
// and per window and period key for the primary metric, whose figures leave them out.
TEST(AnalyzeSegments, RecordsWithoutValueByMetricAndWindow) {
  ScratchDir dir;
  AnalysisSettings s;
  s.input = dir.write("d.csv",
                      "d,g,a,b\n"
                      "2024-01-10,A,1,\n"
                      "2024-01-11,A,2,NA\n"
                      "2024-02-10,A,,5\n"
                      "2024-02-11,A,NA,6\n"
                      "2024-02-12,B,NaN,x\n"
                      "2024-01-12,B,$3,7\n"
                      "not a date,C,n/a,8\n");
  s.group_by = {"g"};
  s.metrics = {"a", "b", "a"};
  s.min_records = 2;
  s.period = selection("d", "2024-02-01", "2024-02-29", "2024-01-01", "2024-01-31");
  for (std::size_t threads : {1u, 2u, 8u}) {
    s.threads = threads;
    s.chunk_bytes = threads == 1 ? 0 : 16;
    const AnalysisResult r = compute_analysis(s);
    EXPECT_EQ(r.without_value("a"), 3u) << threads;  // C's, below --min-records, counts too
    EXPECT_EQ(r.without_value("b"), 3u) << threads;
    const PeriodResult& p = *r.period;
    EXPECT_EQ(p.totals.current_without_value(), 2u);
    EXPECT_EQ(p.totals.previous_without_value(), 0u);
    ASSERT_EQ(p.entries.size(), 2u);
    EXPECT_EQ(p.entries[0].key, "A");
    EXPECT_EQ(p.entries[0].totals.current_without_value(), 2u);
    EXPECT_EQ(p.entries[0].totals.previous_without_value(), 0u);
    EXPECT_EQ(p.entries[0].totals.current_primary_metric_value, 0);  // a sum of no value
    EXPECT_EQ(p.entries[1].totals.current_without_value(), 0u);
  }
}

// --min-records leaves out of the period entries the segments it leaves out of the rows. Where
// the date column is a grouping column, the period key (the other columns) is kept when a segment
// kept has it: A by its two records of 2024-01-05, whose key then keeps its other records too; C
// by its segment of two; B, whose segments hold one record each, is left out.
TEST(AnalyzeSegments, MinRecordsKeepsThePeriodEntriesOfKeptSegments) {
  ScratchDir dir;
  AnalysisSettings s;
  s.input = dir.write("d.csv",
                      "d,g,v\n"
                      "2024-01-05,A,1\n"
                      "2024-01-06,B,10\n"
                      "2024-01-05,A,2\n"
                      "2024-02-05,A,3\n"
                      "2024-02-06,B,20\n"
                      "2024-02-07,C,5\n"
                      "2024-02-07,C,6\n"
                      "2024-02-08,D,1\n");
  s.metrics = {"v"};
  s.min_records = 2;
  s.period = selection("d", "2024-02-01", "2024-02-29", "2024-01-01", "2024-01-31");
  auto keys_of = [](const AnalysisResult& r) {
    std::vector<std::string> keys;
    for (const PeriodEntry& e : r.period->entries) keys.push_back(e.key);
    return keys;
  };
  for (std::size_t threads : {1u, 2u, 8u}) {
    s.threads = threads;
    s.chunk_bytes = threads == 1 ? 0 : 16;
    s.group_by = {"g"};
    const AnalysisResult by_label = compute_analysis(s);
    EXPECT_EQ(keys_of(by_label), (std::vector<std::string>{"A", "B", "C"})) << threads;
    EXPECT_EQ(by_label.period->current_segments, 3u);
    EXPECT_EQ(by_label.period->totals.current_records, 5u);  // D's record still counts

    s.group_by = {"d", "g"};
    const AnalysisResult by_date = compute_analysis(s);
    EXPECT_EQ(keys_of(by_date), (std::vector<std::string>{"A", "C"})) << threads;
    EXPECT_EQ(by_date.period->entries[0].totals.current_records, 1u);
    EXPECT_EQ(by_date.period->entries[0].totals.previous_records, 2u);
    EXPECT_EQ(by_date.period->previous_segments, 1u);
    EXPECT_EQ(by_date.period->current_segments, 2u);
  }
}

// A date column none of whose non-empty cells reads is refused once the pass is over; whether
// the column reads is a property of the column, so a record the filters drop counts too.
TEST(AnalyzeSegments, DateColumnWhereNoCellReads) {
  struct Case {
    const char* rows;
    const char* where;
    const char* error;  // nullptr: the analysis runs
  };
  const Case cases[] = {
      {"North,,1\nNorth, Jun 12 1998 ,2\nSouth,2015/03/01,3\n", nullptr,
       "no value of date column 'Order_Date' is a date (first: 'Jun 12 1998'); dates are written "
       "YYYY-MM-DD, optionally followed by a time"},
      {"North,Jun 12 1998,2\nSouth,2015-03-01,3\n", "region=North", nullptr},
      {"North,2015/03/01,2\nSouth,1998-06-12,3\n", nullptr, nullptr},  // outside both windows
      {"North,,2\nSouth, ,3\n", nullptr, nullptr},                     // no non-empty cell
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    ScratchDir dir;
    AnalysisSettings s;
    s.input = dir.write("d.csv", std::string("region,Order_Date,amount\n") + c.rows);
    s.group_by = {"region"};
    s.metrics = {"amount"};
    if (c.where != nullptr) s.where = {c.where};
    s.period = selection("order_date", "2024-02-01", "2024-02-29", "2024-01-01", "2024-01-31");
    EXPECT_EQ(analysis_error(s), c.error != nullptr ? c.error : "<no error>");
  }
}

TEST(AnalyzeSegments, ShortRecordFailsWithTheReaderError) {
  ScratchDir dir;
  AnalysisSettings s;
  s.input = dir.write("d.csv", "region,amount\nA,1\nB,2\nC\nD,4\n");
  s.group_by = {"region"};
  s.metrics = {"amount"};
  EXPECT_EQ(
      analysis_error(s),
      "CSV error: record 3 (line: 4, byte: 22): found record with 1 fields, but the previous record has 2 "
      "fields");
}

TEST(AnalyzeSegments, DetectsGroupsAndMetricsWhenNoneAreGiven) {
  ScratchDir dir;
  std::string csv = "order_id,region,channel,amount,qty\n";
  for (int i = 0; i < 30; ++i) {
    csv += std::to_string(1000 + i) + "," + (i % 3 == 0 ? "North" : "South") + "," +
           (i % 2 ? "web" : "store") + "," + std::to_string(i * 10) + "," + std::to_string(i % 4) + "\n";
  }
  AnalysisSettings s;
  s.input = dir.write("d.csv", csv);
  AnalysisOutcome out = analyze_segments(s);
  EXPECT_EQ(out.group_by, (std::vector<std::string>{"region", "channel"}));
  EXPECT_EQ(out.report.result()->metrics, (std::vector<std::string>{"amount", "qty"}));
}

// The missing-value markers of a grouping column the analysis detected are blank parts, as the
// detection counted them empty cells: one "(blank)" part instead of a segment per spelling ("S |
// NA", "S | #N/A"), and no words. A grouping column the user names keeps them as written.
TEST(AnalyzeSegments, MissingMarkersOfDetectedGroupsAreBlank) {
  ScratchDir dir;
  AnalysisSettings s;
  s.input = dir.write("d.csv",
                      "region,segment,product_name,revenue\n"
                      "S,Retail,Widget,10\n"
                      "S,NA,None,1\n"
                      "N,n/a,Gadget,2\n"
                      "S,#N/A,NULL,4\n"
                      "N,Online,Widget,8\n"
                      "N,Retail,Gadget,20\n"
                      "S,Online,Widget,5\n");
  s.word_freq = true;
  using Rows = std::map<std::string, std::pair<uint64_t, double>>;
  auto rows = [](const AnalysisResult& r) {
    Rows out;
    for (const SegmentRow& row : r.rows)
      out[std::string(row.label)] = {row.count, *row.value(r.layout.key_index("revenue"))};
    return out;
  };
  auto words = [](const AnalysisResult& r) {
    std::map<std::string, uint64_t> out;
    for (const WordCount& w : r.top_words) out[w.word] = w.count;
    return out;
  };
  const AnalysisResult detected = compute_analysis(s);
  EXPECT_EQ(detected.group_by, (std::vector<std::string>{"region", "segment", "product_name"}));
  EXPECT_EQ(rows(detected), (Rows{{"N | (blank) | Gadget", {1, 2.0}},
                                  {"N | Online | Widget", {1, 8.0}},
                                  {"N | Retail | Gadget", {1, 20.0}},
                                  {"S | (blank) | (blank)", {2, 5.0}},
                                  {"S | Online | Widget", {1, 5.0}},
                                  {"S | Retail | Widget", {1, 10.0}}}));
  EXPECT_EQ(words(detected), (std::map<std::string, uint64_t>{{"gadget", 2}, {"widget", 3}}));
  // Every part blank: a blank segment, left out on request.
  s.exclude_blank_groups = true;
  s.group_by_detected = true;
  s.group_by = {"segment", "product_name"};
  EXPECT_EQ(compute_analysis(s).records, 5u);

  s.exclude_blank_groups = false;
  s.group_by_detected = false;
  s.group_by = {"region", "segment", "product_name"};
  const AnalysisResult named = compute_analysis(s);
  EXPECT_EQ(rows(named), (Rows{{"N | Online | Widget", {1, 8.0}},
                               {"N | Retail | Gadget", {1, 20.0}},
                               {"N | n/a | Gadget", {1, 2.0}},
                               {"S | #N/A | NULL", {1, 4.0}},
                               {"S | NA | None", {1, 1.0}},
                               {"S | Online | Widget", {1, 5.0}},
                               {"S | Retail | Widget", {1, 10.0}}}));
  EXPECT_EQ(words(named),
            (std::map<std::string, uint64_t>{{"gadget", 2}, {"none", 1}, {"null", 1}, {"widget", 3}}));
}

}  // namespace
}  // namespace tallowmere::analysis
