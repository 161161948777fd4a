// The analysis over a loaded table against the analysis of the file it was loaded from: for every
// setting the table supports, the brief and the report must be the same text, including when
// the table is read through the records an enclosing filter kept.
#include "factor_cli/analysis/loaded_table.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "factor_cli/analysis/analyze_segments.h"
#include "factor_cli/analysis/test_files.h"

namespace tallowmere::analysis {
namespace {

// Region cells with the traps of grouping and filtering: untrimmed copies of a value, blanks,
// a value inside another one, a quoted comma, letter case and non-ASCII text.
const std::vector<std::string> kTableRegions = {
    "North", "  North ", "North East", "north", "", "---", "\"a, b\"", "Z\u00fcrich", "\u00a0Z\u00fcrich"};
const std::vector<std::string> kTableChannels = {"web", "store", " ", "Caf\u00e9"};
const std::vector<std::string> kNumbers = {"",   "n/a",    "NaN", "\"$1,234\"", "12.5",
                                           "-3", " 7.25 ", "1e3", "0.1"};

// `rows` records: id, region, channel, customer (70,000 distinct values once rows exceed it),
// revenue, cost.
std::string table_dataset(int rows) {
  std::mt19937_64 rng(20261214);
  std::uniform_int_distribution<size_t> region(0, kTableRegions.size() - 1);
  std::uniform_int_distribution<size_t> channel(0, kTableChannels.size() - 1);
  std::uniform_int_distribution<size_t> shape(0, kNumbers.size() - 1);
  std::uniform_int_distribution<int> cents(-50000, 500000);
  auto number = [&] {
    size_t s = shape(rng);
    if (s < kNumbers.size() - 3) return kNumbers[s];
    return std::to_string(cents(rng) / 100) + "." + std::to_string(std::abs(cents(rng)) % 100);
  };
  std::string text = "id,region,channel,customer,revenue,cost\n";
  for (int i = 0; i < rows; ++i) {
    text += std::to_string(i) + "," + kTableRegions[region(rng)] + "," + kTableChannels[channel(rng)] + ",C" +
            std::to_string(i % 70000) + "," + number() + "," + number() + "\n";
  }
  return text;
}

KeptColumns all_but_id(const std::vector<std::string>&) { return KeptColumns{{1, 2, 3}, {4, 5}}; }

// The brief and the report as one text, or the error.
template <class Run>
std::string table_outcome(Run run) {
  try {
    AnalysisOutcome o = run();
    return o.markdown + "\n" + testing::report_text(o.report);
  } catch (const base::Error& e) {
    return "error: " + e.message();
  }
}

AnalysisSettings base_settings(const std::string& path) {
  AnalysisSettings s;
  s.input = path;
  s.group_by = {"region"};
  s.metrics = {"revenue"};
  s.rank_by = "revenue";
  s.top = 10;
  return s;
}

TEST(LoadedTable, AnalysisEqualsTheFileAnalysis) {
  testing::ScratchDir dir;
  const std::string path = dir.write("orders.csv", table_dataset(80000));
  const LoadedTable table = LoadedTable::load(path, all_but_id);
  ASSERT_EQ(table.rows(), 80000u);
  EXPECT_EQ(table.text_column(1)->code_width(), 1u);
  EXPECT_EQ(table.text_column(3)->code_width(), 4u);  // past 65,536 distinct customers
  EXPECT_EQ(table.text_column(0), nullptr);

  struct Case {
    const char* name;
    void (*change)(AnalysisSettings&);
  };
  const std::vector<Case> cases = {
      {"defaults", [](AnalysisSettings&) {}},
      {"by channel", [](AnalysisSettings& s) { s.group_by = {"Channel"}; }},
      {"by customer", [](AnalysisSettings& s) { s.group_by = {"customer"}; }},
      {"filter", [](AnalysisSettings& s) { s.where = {"region=North"}; }},
      {"two filters",
       [](AnalysisSettings& s) {
         s.where = {"channel=web", " Region = North"};
       }},
      {"filter on the grouping column", [](AnalysisSettings& s) { s.where = {"region=Z\u00fcrich"}; }},
      {"filter matching nothing", [](AnalysisSettings& s) { s.where = {"customer=nobody"}; }},
      {"mean", [](AnalysisSettings& s) { s.agg = options::MetricAggregation::Mean; }},
      {"two metrics",
       [](AnalysisSettings& s) {
         s.metrics = {"cost", "revenue"};
       }},
      {"count only",
       [](AnalysisSettings& s) {
         s.metrics = {};
         s.count_only = true;
         s.rank_by = std::nullopt;
       }},
      {"blanks excluded", [](AnalysisSettings& s) { s.exclude_blank_groups = true; }},
      {"normalised labels", [](AnalysisSettings& s) { s.normalize_text_groups = true; }},
      {"minimum records", [](AnalysisSettings& s) { s.min_records = 9000; }},
      {"unknown group", [](AnalysisSettings& s) { s.group_by = {"segment"}; }},
      {"unknown metric", [](AnalysisSettings& s) { s.metrics = {"Revenue"}; }},
      {"bad filter", [](AnalysisSettings& s) { s.where = {"region"}; }},
  };
  for (const Case& c : cases) {
    AnalysisSettings s = base_settings(path);
    c.change(s);
    const std::string want = table_outcome([&] { return analyze_segments(s); });
    EXPECT_EQ(table_outcome([&] { return analyze_segments(s, TableScan{.table = &table}); }), want) << c.name;
  }
}

// Loaded on several threads in chunks that end anywhere, the table holds what one thread reading
// it as one chunk holds: the same codes, numbered in first-seen order, and the same values.
TEST(LoadedTable, SameTableForAnyThreadsAndChunks) {
  testing::ScratchDir dir;
  const std::string path = dir.write("orders.csv", table_dataset(testing::kThreadSanitizer ? 3000 : 8000) +
                                                       "1,\"Sou\nth\",web,C1,1,2\r\n2,x,y,C2,3,");
  const LoadedTable one = LoadedTable::load(path, all_but_id, UINT64_MAX, 1, std::size_t{1} << 30);
  for (std::size_t threads : {2u, 8u}) {
    for (std::size_t chunk_bytes : {1u, 100u, 4096u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, chunks of " + std::to_string(chunk_bytes));
      const LoadedTable many = LoadedTable::load(path, all_but_id, UINT64_MAX, threads, chunk_bytes);
      ASSERT_EQ(many.rows(), one.rows());
      for (std::size_t column : {1u, 2u, 3u}) {
        const TextColumn& want = *one.text_column(column);
        const TextColumn& got = *many.text_column(column);
        ASSERT_EQ(got.distinct(), want.distinct());
        ASSERT_EQ(got.code_width(), want.code_width());
        for (uint32_t code = 0; code < want.distinct(); ++code) ASSERT_EQ(got.text(code), want.text(code));
        for (std::size_t row = 0; row < one.rows(); ++row) ASSERT_EQ(got.code(row), want.code(row));
      }
      for (std::size_t column : {4u, 5u}) {
        for (std::size_t row = 0; row < one.rows(); ++row) {
          const std::optional<double> want = one.number_column(column)->value(row);
          const std::optional<double> got = many.number_column(column)->value(row);
          ASSERT_EQ(got.has_value(), want.has_value());
          if (want) {
            ASSERT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(*want));
          }
        }
      }
    }
  }
}

// A narrower analysis reads only the records an enclosing one kept, in record order.
TEST(LoadedTable, KeptRecordsServeNarrowerFilters) {
  testing::ScratchDir dir;
  const std::string path = dir.write("orders.csv", table_dataset(5000));
  const LoadedTable table = LoadedTable::load(path, all_but_id);

  AnalysisSettings outer = base_settings(path);
  outer.where = {"region=North"};
  TableRows north;
  const std::string want_outer = table_outcome([&] { return analyze_segments(outer); });
  EXPECT_EQ(
      table_outcome([&] { return analyze_segments(outer, TableScan{.table = &table, .kept = &north}); }),
      want_outer);
  ASSERT_FALSE(north.empty());
  EXPECT_TRUE(std::is_sorted(north.begin(), north.end()));
  // Two of the nine region spellings pass ("North" and the untrimmed "  North "): a minority.
  EXPECT_LT(north.size(), 5000u / 2);

  AnalysisSettings inner = base_settings(path);
  inner.group_by = {"customer"};
  inner.where = {"region=North", "channel=web"};
  TableRows north_web;
  const std::string want_inner = table_outcome([&] { return analyze_segments(inner); });
  EXPECT_EQ(table_outcome([&] {
              return analyze_segments(inner, TableScan{.table = &table, .rows = &north, .kept = &north_web});
            }),
            want_inner);
  EXPECT_LT(north_web.size(), north.size());
  inner.group_by = {"channel"};
  EXPECT_EQ(
      table_outcome([&] { return analyze_segments(inner, TableScan{.table = &table, .rows = &north_web}); }),
      table_outcome([&] { return analyze_segments(inner); }));
}

TEST(LoadedTable, MissingColumnsAndLimits) {
  testing::ScratchDir dir;
  const std::string path = dir.write("orders.csv", table_dataset(3000));
  const LoadedTable regions_only = LoadedTable::load(path, [](const std::vector<std::string>&) {
    return KeptColumns{{1}, {4}};
  });
  AnalysisSettings s = base_settings(path);
  EXPECT_NO_THROW(analyze_segments(s, TableScan{.table = &regions_only}));
  s.where = {"channel=web"};
  EXPECT_THROW(analyze_segments(s, TableScan{.table = &regions_only}), ColumnNotKept);
  s = base_settings(path);
  s.metrics = {"cost"};
  s.rank_by = "cost";
  EXPECT_THROW(analyze_segments(s, TableScan{.table = &regions_only}), ColumnNotKept);

  // Five kept columns of 3,000 records take well over 1,000 bytes.
  EXPECT_THROW(LoadedTable::load(path, all_but_id, 1000), base::Error);
  EXPECT_NO_THROW(LoadedTable::load(path, all_but_id, 1000000));

  // The reader's errors come through as they are.
  const std::string ragged = dir.write("ragged.csv", "region,revenue\nNorth,1\nSouth\n");
  const std::string load_error = testing::error_of([&] {
    LoadedTable::load(ragged, [](const std::vector<std::string>&) { return KeptColumns{{0}, {1}}; });
  });
  EXPECT_NE(load_error, "<no error>");
  EXPECT_EQ(load_error, testing::error_of([&] { analyze_segments(base_settings(ragged)); }));
}

}  // namespace
}  // namespace tallowmere::analysis
