// The record pass on several threads gives the reports of one thread byte for byte: the same
// brief and the same JSON report for every thread count and wherever the file's chunks end
// (inside quoted fields with line breaks, between CR and LF, inside a record longer than a
// chunk), and the same error for a record that cannot be read.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/dates.h"
#include "base/error.h"
#include "factor_cli/analysis/analyze_segments.h"
#include "factor_cli/analysis/brief.h"
#include "factor_cli/analysis/loaded_table.h"
#include "factor_cli/analysis/test_files.h"

namespace tallowmere::analysis {
namespace {

using options::MetricAggregation;
using options::Percentile;

// One record's cells, as written in the file.
std::string pick(std::mt19937_64& rng, const std::vector<std::string>& choices) {
  return choices[rng() % choices.size()];
}

// A dataset that gives every rule of the pass something to do: blank and untrimmed labels, name
// cells to normalise and count words in, quoted cells holding line breaks and commas, numbers that
// are NaN, infinite, huge, negative zero or no number at all, dates in either window, in neither
// or no date, CRLF and lone CR line ends, blank lines, a record longer than any small chunk, and
// `customers` distinct customer ids.
std::string dataset(std::size_t records, std::size_t customers, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::vector<std::string> regions = {"North", " North ", "South",      "East",
                                            "",      "---",     "\"We\nst\"", "Z\u00fcrich"};
  const std::vector<std::string> channels = {"web", "store", "\"a, b\"", " ", "Caf\u00e9"};
  const std::vector<std::string> suppliers = {
      "Acme Corp.", "\"ACME  corp\"",         "Globex Growth Data",    "the data", "Initech 2024",
      "",           "\"Umbrella\r\nGrowth\"", "Caf\u00e9 \u2013 Paris"};
  const std::vector<std::string> numbers = {"12.5",
                                            "-3",
                                            "0.1",
                                            "\"$1,234.50\"",
                                            "n/a",
                                            "",
                                            "NaN",
                                            "inf",
                                            "-0",
                                            "1e308",
                                            "1.7976931348623157e308",
                                            "444.35",
                                            " 7 ",
                                            "12%",
                                            "0.30000000000000004"};
  const std::vector<std::string> dates = {"2024-01-15", "2024-02-29", "2024-03-31",
                                          "2024-04-01", "2024-06-30", "2023-12-31",
                                          "not a date", "",           "2024-03-15T08:00:00Z"};
  const std::vector<std::string> ends = {"\n", "\n", "\n", "\r\n", "\r", "\n\n"};
  std::string csv = "order_date,region,channel,supplier_name,customer,revenue,cost,notes\n";
  for (std::size_t i = 0; i < records; ++i) {
    std::string notes = i == records / 2
                            ? "\"" + std::string(3000, 'n') + "\n" + std::string(3000, 'o') + "\""
                            : pick(rng, {"", "ok", "\"two\nlines\"", "\"say \"\"hi\"\"\""});
    csv += pick(rng, dates) + "," + pick(rng, regions) + "," + pick(rng, channels) + "," +
           pick(rng, suppliers) + ",C" + std::to_string(rng() % customers) + "," + pick(rng, numbers) + "," +
           pick(rng, numbers) + "," + notes + pick(rng, ends);
  }
  return csv;
}

inputs::PeriodSelection period_on_order_date() {
  inputs::PeriodSelection p;
  p.date_column = "order_date";
  p.windows = {*base::Date::from_ymd(2024, 3, 1), *base::Date::from_ymd(2024, 4, 30),
               *base::Date::from_ymd(2024, 1, 1), *base::Date::from_ymd(2024, 2, 29)};
  return p;
}

// The analyses to repeat: each a different path through the pass.
std::vector<AnalysisSettings> analyses(const std::string& path) {
  std::vector<AnalysisSettings> out;
  AnalysisSettings s;
  s.input = path;
  s.group_by = {"region", "channel"};
  s.metrics = {"revenue", "cost"};
  s.agg = MetricAggregation::Median;
  s.percentiles = {Percentile::P50, Percentile::P90};
  out.push_back(s);

  // Words, normalised names, a filter and a period keyed by the label.
  s.group_by = {"supplier_name"};
  s.agg = MetricAggregation::Sum;
  s.percentiles = {};
  s.normalize_text_groups = true;
  s.word_freq = true;
  s.where = {"channel=web"};
  s.period = period_on_order_date();
  s.top_insights = 3;
  out.push_back(s);

  // A period keyed by the region alone (the date is a grouping column too), blank exclusion; its
  // means, then its medians.
  s.group_by = {"order_date", "region"};
  s.agg = MetricAggregation::Mean;
  s.normalize_text_groups = false;
  s.word_freq = false;
  s.where = {};
  s.exclude_blank_groups = true;
  out.push_back(s);
  s.agg = MetricAggregation::Median;
  out.push_back(s);
  // The same where --min-records leaves segments out, and with them the keys no segment kept has.
  s.agg = MetricAggregation::Sum;
  s.min_records = 12;
  out.push_back(s);

  // Many segments: the customers, with every value kept.
  s = AnalysisSettings{};
  s.input = path;
  s.group_by = {"customer"};
  s.metrics = {"revenue"};
  s.agg = MetricAggregation::Median;
  s.percentiles = {Percentile::P90};
  s.min_records = 2;
  s.period = period_on_order_date();
  s.rank_by = "revenue";
  out.push_back(s);

  s = AnalysisSettings{};
  s.input = path;
  s.group_by = {"channel"};
  s.count_only = true;
  out.push_back(s);
  return out;
}

// The reports, then what the warnings of an empty report read: the records read and filtered
// out, and the span of the counted records' dates.
std::string outcome_text(const AnalysisSettings& s) {
  try {
    AnalysisResult r = compute_analysis(s);
    std::string figures =
        "read=" + std::to_string(r.records_read) + " filtered_out=" + std::to_string(r.records_filtered_out);
    if (r.period && r.period->dates.first) {
      figures += " dates=" + r.period->dates.first->to_string() + ".." + r.period->dates.last->to_string();
    }
    const std::string brief = render_brief(r);
    return brief + "\n----\n" + testing::report_text(AnalysisReport(std::move(r))) + "\n----\n" + figures;
  } catch (const base::Error& e) {
    return "error: " + e.message();
  }
}

// Every analysis with one thread reading the file as one chunk, then with 2, 3 and 8 threads and
// chunks of the given sizes.
void expect_same_for_any_threads(const std::string& path, std::initializer_list<std::size_t> chunk_sizes) {
  for (AnalysisSettings s : analyses(path)) {
    s.threads = 1;
    s.chunk_bytes = std::size_t{1} << 30;
    const std::string expected = outcome_text(s);
    for (std::size_t threads : {2u, 3u, 8u}) {
      for (std::size_t chunk_bytes : chunk_sizes) {
        s.threads = threads;
        s.chunk_bytes = chunk_bytes;
        s.threaded_lanes_from = 0;  // the lanes finished on several threads however few the segments
        ASSERT_EQ(outcome_text(s), expected)
            << "group by " << s.group_by.front() << ", " << threads << " threads, chunks of " << chunk_bytes;
      }
    }
  }
}

TEST(ParallelPass, SameReportsForAnyThreadsAndChunks) {
  testing::ScratchDir dir;
  const std::size_t scale = testing::kThreadSanitizer ? 4 : 1;
  expect_same_for_any_threads(dir.write("few.csv", dataset(800 / scale, 40, 1)), {1, 100, 4096});
  expect_same_for_any_threads(dir.write("many.csv", dataset(6000 / scale, 4000 / scale, 2)), {61, 8192});
}

// Small files, and date columns whose first non-empty cell, or only date, lies in a later
// chunk: the analyses with a period refuse the first and take the second as one thread does.
TEST(ParallelPass, SameReportsForSmallAndEdgeFiles) {
  testing::ScratchDir dir;
  const std::string header = "order_date,region,channel,supplier_name,customer,revenue,cost,notes";
  std::string late_text = header + "\n", late_date = header + "\n";
  for (int i = 0; i < 40; ++i) {
    late_text += std::string(i < 30 ? "" : "Jun 12 1998") + ",N,w,s,C1,1,2,x\n";
    late_date += std::string(i < 30 ? "2015/03/01" : "2024-03-05") + ",N,w,s,C1,1,2,x\n";
  }
  for (const std::string& text :
       {header + "\n", header, "\xEF\xBB\xBF" + header + "\r\n2024-03-01,N,w,s,C1,1,2,x\r\n",
        header + "\n2024-03-01,N,w,s,C1,1,2,\"x\n\"\n2024-01-01,S,w,s,C2,3,4,y", late_text, late_date}) {
    expect_same_for_any_threads(dir.write("edge.csv", text), {1, 100});
  }
}

// A record that cannot be read ends the analysis with the error one thread gives: the record's
// index, line and byte counted over the whole file, after records with line breaks in quotes.
TEST(ParallelPass, SameErrorForABadRecord) {
  testing::ScratchDir dir;
  const std::string good = dataset(testing::kThreadSanitizer ? 200 : 800, 30, 3);
  for (const std::string& bad :
       {std::string("2024-03-01,North,web\n"), std::string("2024-03-01,\xFF,web,s,C1,1,2,x\n")}) {
    const std::string path =
        dir.write("bad.csv", good + bad + dataset(300, 30, 4).substr(good.find('\n') + 1));
    for (AnalysisSettings s : analyses(path)) {
      s.threads = 1;
      s.chunk_bytes = std::size_t{1} << 30;
      const std::string expected = outcome_text(s);
      ASSERT_EQ(expected.rfind("error: CSV ", 0), 0u) << expected;
      for (std::size_t threads : {2u, 8u}) {
        for (std::size_t chunk_bytes : {5u, 512u}) {
          s.threads = threads;
          s.chunk_bytes = chunk_bytes;
          ASSERT_EQ(outcome_text(s), expected) << threads << " threads, chunks of " << chunk_bytes;
        }
      }
    }
  }
}

// Labels far longer than the blocks labels are stored in, and after them enough long labels to
// fill a block past its first megabyte, in every chunk of the file: each segment keeps its own
// label and count, read from a file, from a pipe and from a loaded table, at every thread count
// (checked against the labels written, not against another thread count).
TEST(ParallelPass, LabelsLongerThanAStorageBlockReadBackExactly) {
  const std::size_t mib = std::size_t{1} << 20;
  const int distinct = testing::kThreadSanitizer ? 800 : 1600;
  std::map<std::string, uint64_t> expected;
  std::string csv = "g,v\n";
  auto add = [&](const std::string& label) {
    csv += label + ",1\n";
    ++expected[label];
  };
  add(std::string(1500, 'a'));
  add(std::string(2 * mib, 'b'));
  for (int n = 0; n < distinct; ++n) add(std::to_string(n) + std::string(1500, 'c'));
  add(std::string(mib + 100'000, 'd'));
  for (int n = 0; n < distinct; ++n) add(std::to_string(n) + std::string(1500, 'e'));
  add(std::to_string(7) + std::string(1500, 'c'));
  testing::ScratchDir dir;
  const std::string path = dir.write("long.csv", csv);

  auto segments_of = [](const AnalysisResult& r) {
    std::map<std::string, uint64_t> out;
    for (std::size_t i = 0; i < r.rows.size(); ++i) out[std::string(r.rows.label(i))] += r.rows.count(i);
    return out;
  };
  for (std::size_t threads : {1u, 2u, 8u}) {
    AnalysisSettings s;
    s.group_by = {"g"};
    s.metrics = {"v"};
    s.threads = threads;
    s.input = path;
    EXPECT_TRUE(segments_of(compute_analysis(s)) == expected) << threads << " threads, file";
    base::testing::FedPipe pipe(csv, 65536);
    s.input = pipe.path();
    EXPECT_TRUE(segments_of(compute_analysis(s)) == expected) << threads << " threads, pipe";
    const LoadedTable table = LoadedTable::load(
        path,
        [](const std::vector<std::string>&) {
          return KeptColumns{{0}, {1}};
        },
        UINT64_MAX, threads);
    s.input = path;
    EXPECT_TRUE(segments_of(compute_analysis(s, TableScan{.table = &table})) == expected)
        << threads << " threads, loaded table";
  }
}

}  // namespace
}  // namespace tallowmere::analysis
