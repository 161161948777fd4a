#include "factor_cli/analysis/detect.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "factor_cli/analysis/test_files.h"

namespace tallowmere::analysis {
namespace {

using testing::ScratchDir;

// Feeds `records` rows to a group scan; `cell(i, column)` gives each cell.
template <class Cell>
std::vector<std::string> groups(const std::vector<std::string>& header, std::size_t records, std::size_t k,
                                Cell cell) {
  GroupColumnScan scan(header);
  std::vector<std::string> storage(header.size());
  std::vector<std::string_view> record(header.size());
  for (std::size_t i = 0; i < records; ++i) {
    for (std::size_t c = 0; c < header.size(); ++c) {
      storage[c] = cell(i, c);
      record[c] = storage[c];
    }
    scan.add(record);
  }
  return scan.choose(k);
}

TEST(GroupDetection, CandidateRules) {
  // distinct counts 1, 2, 60, 61; only 2 and 60 qualify.
  std::vector<std::string> header = {"one", "two", "sixty", "sixtyone"};
  auto chosen = groups(header, 200, 5, [](std::size_t i, std::size_t c) {
    std::size_t distinct = c == 0 ? 1 : c == 1 ? 2 : c == 2 ? 60 : 61;
    return "v" + std::to_string(i % distinct);
  });
  EXPECT_EQ(chosen, (std::vector<std::string>{"two", "sixty"}));

  // Numbers never join the value set ("$1,200" and "free" do); identifier names never qualify.
  header = {"amount", "price", "customer_id", "status"};
  chosen = groups(header, 10, 5, [](std::size_t i, std::size_t c) -> std::string {
    if (c == 0) return std::to_string(i);
    if (c == 1) return i % 2 ? "$1,200" : "free";
    if (c == 2) return "C" + std::to_string(i);
    return i % 3 == 0 ? "EU" : i % 3 == 1 ? "eu" : "Eu";
  });
  EXPECT_EQ(chosen, (std::vector<std::string>{"price", "status"}));
}

// A one-record-per-state table (51 states in 4 regions): state and its abbreviation hold one
// record per value, keys that would make 51 segments of one record each, so only region groups;
// the scan names the keys it passed over. Under 10 records all-distinct values tell nothing: three
// regions in three records still group.
TEST(GroupDetection, KeysAreNoGroupings) {
  const std::vector<std::string> header = {"state", "abb", "region", "population", "total"};
  const char* regions[] = {"South", "West", "Northeast", "North Central"};
  auto cell = [&](std::size_t i, std::size_t c) -> std::string {
    switch (c) {
      case 0:
        return "State " + std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i);
      case 1:
        return std::string(1, static_cast<char>('A' + i % 26)) +
               std::string(1, static_cast<char>('A' + i / 26));
      case 2:
        return regions[i % 4];
      default:
        return std::to_string(1000 + i * 7);
    }
  };
  EXPECT_EQ(groups(header, 51, 5, cell), std::vector<std::string>{"region"});
  GroupColumnScan scan(header);
  std::vector<std::string> storage(header.size());
  std::vector<std::string_view> record(header.size());
  for (std::size_t i = 0; i < 51; ++i) {
    for (std::size_t c = 0; c < header.size(); ++c) record[c] = storage[c] = cell(i, c);
    scan.add(record);
  }
  EXPECT_EQ(scan.keys(), (std::vector<std::string>{"state", "abb"}));
  EXPECT_EQ(scan.keys("abb"), std::vector<std::string>{"state"});

  // One value twice makes the column no key: 10 records, 9 distinct texts.
  EXPECT_EQ(groups({"city"}, 10, 5, [](std::size_t i, std::size_t) { return "c" + std::to_string(i % 9); }),
            std::vector<std::string>{"city"});
  EXPECT_EQ(groups({"region"}, 3, 5, [&](std::size_t i, std::size_t) { return std::string(regions[i]); }),
            std::vector<std::string>{"region"});
  EXPECT_TRUE(
      groups({"name"}, 10, 5, [](std::size_t i, std::size_t) { return "n" + std::to_string(i); }).empty());
}

// With only keys to group by, the error names them.
TEST(GroupDetection, OnlyKeysLeftIsAnError) {
  ScratchDir dir;
  std::string text = "name,e-mail,score\n";
  for (int i = 0; i < 12; ++i) {
    text += "person " + std::to_string(i) + ",p" + std::to_string(i) + "@example.org," +
            std::to_string(i * 3) + "\n";
  }
  const std::string path = dir.write("people.csv", text);
  try {
    analysis_group_columns({}, path, {"name", "e-mail", "score"}, 5, "group column");
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(),
              "no grouping columns selected or detected: no column other than identifiers has from 2 to 60 "
              "distinct texts (numbers aside) in the first 2000 records (one record per value, so no "
              "grouping: 'name', 'e-mail'); pass --group-by with the columns to group by");
  }
}

TEST(GroupDetection, FillShareMustExceedOneFifth) {
  std::vector<std::string> header = {"exact", "above"};
  auto chosen = groups(header, 2000, 5, [](std::size_t i, std::size_t c) -> std::string {
    std::size_t filled = c == 0 ? 400 : 401;
    return i < filled ? (i % 2 ? "a" : "b") : "  ";
  });
  EXPECT_EQ(chosen, (std::vector<std::string>{"above"}));
}

TEST(GroupDetection, OrderAndLimit) {
  std::vector<std::string> header = {"five_a", "eight", "three", "five_b"};
  auto chosen = groups(header, 100, 2, [](std::size_t i, std::size_t c) {
    std::size_t distinct = c == 1 ? 8 : c == 2 ? 3 : 5;
    return "x" + std::to_string(i % distinct);
  });
  EXPECT_EQ(chosen, (std::vector<std::string>{"three", "five_a"}));
  EXPECT_TRUE(
      groups(header, 100, 0, [](std::size_t i, std::size_t) { return "x" + std::to_string(i % 3); }).empty());
}

// Columns of the same header text share their counts and value set, however far apart they stand
// in a wide header; names that differ in letter case are different columns. Each "pair" column
// holds one value on its own, two with its twin, so only the shared sets qualify; the result is in
// first-occurrence order of the names.
TEST(GroupDetection, RepeatedNamesShareOneColumn) {
  const std::size_t width = 20000;
  std::vector<std::string> header;
  for (std::size_t c = 0; c < width; ++c) header.push_back("c" + std::to_string(c));
  header[10] = header[width - 1] = "pair";
  header[20] = "Pair";
  header[30] = "PAIR";
  header[width - 2] = "Pair";
  auto chosen = groups(header, 10, 5, [&](std::size_t, std::size_t c) -> std::string {
    if (c < 40 || c >= width - 2) return c < width / 2 ? "a" : "b";
    return "";
  });
  EXPECT_EQ(chosen, (std::vector<std::string>{"pair", "Pair"}));
}

std::vector<DetectedMetric> metrics(const std::vector<std::string>& header,
                                    const std::vector<std::vector<std::string>>& rows,
                                    const std::vector<std::string>& group_by) {
  MetricColumnScan scan(header);
  for (const auto& row : rows) {
    std::vector<std::string_view> record(row.begin(), row.end());
    scan.add(record);
  }
  return scan.choose(group_by);
}

TEST(MetricDetection, CandidateRulesAndOrder) {
  std::vector<std::string> header = {"region", "Date", "order_date", "store_key", "a", "b", "c", "d", "b"};
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 100; ++i) {
    auto cell = [&](int filled) { return i < filled ? std::to_string(i) : std::string(); };
    rows.push_back({std::to_string(i), "1", cell(95), "7", cell(100), cell(90), cell(90), cell(50), "nan"});
  }
  // region is grouped; Date and store_key are excluded by name. By non-empty count: a (100) and
  // the second b (100, NaN texts are numbers) in header order, then order_date (95); the first b
  // repeats a name already taken.
  EXPECT_EQ(metrics(header, rows, {"region"}),
            (std::vector<DetectedMetric>{{"a", 4}, {"b", 8}, {"order_date", 2}}));
}

TEST(MetricDetection, NumericShareThreshold) {
  std::vector<std::string> header = {"x79", "x80"};
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 100; ++i) rows.push_back({i < 79 ? "$1,000" : "n/q", i < 80 ? " 12 " : "twelve"});
  EXPECT_EQ(metrics(header, rows, {"g"}), (std::vector<DetectedMetric>{{"x80", 1}}));

  std::vector<std::vector<std::string>> text_only(3, std::vector<std::string>{"a", "b"});
  EXPECT_THROW(metrics(header, text_only, {"g"}), base::Error);
  EXPECT_TRUE(metrics(header, {}, {"g"}).empty());
}

// A txhousing-like panel: year and month are when the sales happened, whole numbers under a
// calendar name, so the metrics are the amounts after them, fullest first. A calendar word over
// fractions (a weekly average) and a plural (days on market) are amounts and stay metrics.
TEST(MetricDetection, CalendarPartsAreNoMetrics) {
  const std::vector<std::string> header = {"city",     "year",          "month",         "sales",
                                           "week_avg", "FiscalQuarter", "days_on_market"};
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 60; ++i) {
    rows.push_back({i % 2 ? "Austin" : "Waco", std::to_string(2000 + i / 12), std::to_string(1 + i % 12),
                    std::to_string(100 + i), std::to_string(i) + ".25", std::to_string(1 + i % 4),
                    i < 50 ? std::to_string(30 + i) : ""});
  }
  EXPECT_EQ(metrics(header, rows, {"city"}),
            (std::vector<DetectedMetric>{{"sales", 3}, {"week_avg", 4}, {"days_on_market", 6}}));
  // One fraction makes the column no calendar part: a year column of 2000.5 is a measure of time.
  rows[7][1] = "2000.5";
  EXPECT_EQ(metrics(header, rows, {"city"}).front(), (DetectedMetric{"year", 1}));
  // Named, a calendar part is summed as asked (the file is not read for named metrics).
  EXPECT_EQ(analysis_metric_columns({"year", "month"}, false, "year", "unread.csv", header, {"city"}),
            (std::vector<DetectedMetric>{{"year", 1}, {"month", 2}}));
}

// Keys are no metrics: identifiers by name (the words of movieId, userId, id_str) and a rank
// that runs 1..n in any order over the records read. A column of small whole numbers that is no
// such run stays a metric, and so does a rank over fewer than 10 records.
TEST(MetricDetection, IdentifiersAndRanksAreNoMetrics) {
  const std::vector<std::string> header = {"rank", "movieId", "userId", "id_str", "revenue", "units"};
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 12; ++i) {
    const int rank = (i * 5) % 12 + 1;  // 1..12, each once, out of order
    rows.push_back({std::to_string(rank), std::to_string(31 + i), std::to_string(7 + i * 2),
                    std::to_string(668000000000000000LL + i), std::to_string(5000 - rank * 100),
                    std::to_string(1 + i % 5)});
  }
  EXPECT_EQ(metrics(header, rows, {"sector"}), (std::vector<DetectedMetric>{{"revenue", 4}, {"units", 5}}));
  // A repeated rank (a tie) is no run: the column is summed as before.
  rows[3][0] = rows[4][0];
  EXPECT_EQ(metrics(header, rows, {"sector"}).front(), (DetectedMetric{"rank", 0}));
  rows.resize(9);
  for (int i = 0; i < 9; ++i) rows[i][0] = std::to_string(i + 1);
  EXPECT_EQ(metrics(header, rows, {"sector"}).front(), (DetectedMetric{"rank", 0}));
}

// A numeric column whose gaps are written NA (R), #N/A, NULL, ...: the markers are empty cells,
// so the column is a metric (every value a number) and no grouping (no text among its values);
// a text column keeps its other values, and its markers fill nothing.
TEST(Detection, MissingValueMarkersAreEmptyCells) {
  const std::vector<std::string> header = {"state", "adjpoll_mcmullin", "grade", "sparse"};
  const char* gaps[] = {"NA", "N/A", "n/a", "#N/A", "NULL", "null", "None"};
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 70; ++i) {
    const bool gap = i % 2 == 0;
    rows.push_back({i % 3 ? "Ohio" : "Utah", gap ? gaps[i % 7] : std::to_string(i % 9) + ".5",
                    gap ? gaps[(i + 3) % 7] : (i % 4 == 1 ? "A" : "B"), i < 14 ? "x" : gaps[i % 7]});
  }
  EXPECT_EQ(groups(header, rows.size(), 5, [&](std::size_t i, std::size_t c) { return rows[i][c]; }),
            (std::vector<std::string>{"state", "grade"}));
  EXPECT_EQ(metrics(header, rows, {"state", "grade"}),
            (std::vector<DetectedMetric>{{"adjpoll_mcmullin", 1}}));
}

// The date column of a period comparison is never also a detected group, however few its dates.
TEST(Detection, TheRunsDateColumnIsNoDetectedGroup) {
  ScratchDir dir;
  std::string text = "Poll_Date,pollster,share\n";
  for (int i = 0; i < 40; ++i) {
    text += "2016-11-0" + std::to_string(1 + i % 3) + "," + (i % 2 ? "Ipsos" : "Gallup") + ",0.4\n";
  }
  const std::string path = dir.write("polls.csv", text);
  const std::vector<std::string> header = {"Poll_Date", "pollster", "share"};
  EXPECT_EQ(detect_group_columns(path, header, 5), (std::vector<std::string>{"pollster", "Poll_Date"}));
  EXPECT_EQ(detect_group_columns(path, header, 5, "poll_date"), std::vector<std::string>{"pollster"});
  EXPECT_EQ(analysis_group_columns({}, path, header, 5, "group column", "Poll_Date"),
            std::vector<std::string>{"pollster"});
}

TEST(Detection, ReadsOnlyTheHeadOfTheFile) {
  ScratchDir dir;
  std::string csv = "region,amount\n";
  for (int i = 0; i < 1500; ++i) csv += std::string(i % 2 ? "a" : "b") + "," + std::to_string(i) + "\n";
  csv += "broken\n";  // record 1501 is malformed: beyond the metric head, within the group head
  const std::string path = dir.write("d.csv", csv);
  std::vector<std::string> header = {"region", "amount"};
  EXPECT_EQ(detect_metric_columns(path, header, {"region"}), (std::vector<DetectedMetric>{{"amount", 1}}));
  EXPECT_THROW(detect_group_columns(path, header, 5), base::Error);

  const std::string empty = dir.write("e.csv", "region,amount\n");
  EXPECT_TRUE(detect_group_columns(empty, header, 5).empty());
  EXPECT_TRUE(detect_metric_columns(empty, header, {"region"}).empty());
}

TEST(ColumnIndex, ExactMatch) {
  std::vector<std::string> header = {"Amount", "amount", "amount"};
  EXPECT_EQ(metric_column_index("amount", header), 1u);
  EXPECT_THROW(metric_column_index("AMOUNT", header), base::Error);
  EXPECT_EQ(group_column_index("amount", header), 1u);
}

// Each requested metric once, where first named (a second header field of the same text is never
// used); every name is checked, repeats included.
TEST(ColumnIndex, RequestedMetricsOnce) {
  const std::vector<std::string> header = {"region", "revenue", "cost", "revenue"};
  const std::vector<std::string> names = {"cost", "revenue", "cost", "revenue"};
  EXPECT_EQ(requested_metric_columns(names, header),
            (std::vector<DetectedMetric>{{"cost", 2}, {"revenue", 1}}));
  const std::vector<std::string> bad = {"revenue", "revenue", "Cost"};
  EXPECT_EQ(testing::error_of([&] { requested_metric_columns(bad, header); }),
            "metric column 'Cost' not found. Available columns: region, revenue, cost, revenue");
}

// Each requested percentile once, in the order first given, as the metrics.
TEST(ColumnIndex, RequestedPercentilesOnce) {
  using options::Percentile;
  const std::vector<Percentile> given = {Percentile::P90, Percentile::P50, Percentile::P90, Percentile::P50};
  EXPECT_EQ(requested_percentiles(given), (std::vector<Percentile>{Percentile::P90, Percentile::P50}));
  EXPECT_TRUE(requested_percentiles({}).empty());
}

}  // namespace
}  // namespace tallowmere::analysis
