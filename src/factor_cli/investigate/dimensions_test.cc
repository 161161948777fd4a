// Starts threads: a detection tallies the columns and reads a long file once more on every core.
#include "factor_cli/investigate/dimensions.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "base/csv_chunks.h"
#include "base/test_files.h"
#include "factor_cli/investigate/test_support.h"

namespace tallowmere::investigate {
namespace {

using nlohmann::json;
using testing::error_of;

class DimensionsTest : public ::testing::Test {
 protected:
  base::testing::ScratchDir scratch_;
};

TEST(CheckInputKinds, ByExtension) {
  EXPECT_FALSE(check_input_kinds("a/base.JSON", "new.json"));
  EXPECT_TRUE(check_input_kinds("base.txt", "dir.json/new"));
  EXPECT_TRUE(check_input_kinds("base.csv", ".json"));  // a leading dot is no extension
  EXPECT_TRUE(check_input_kinds("base.csv", "x.json.csv"));
  EXPECT_EQ(error_of([] { check_input_kinds("base.json", "new.csv"); }),
            "--base/--new must both be JSON artifacts or both be CSV datasets");
  EXPECT_EQ(error_of([] { check_input_kinds("base.csv", "new.Json"); }),
            "--base/--new must both be JSON artifacts or both be CSV datasets");
}

TEST(ResolveDimensions, FromTheOptions) {
  options::InvestigateArgs s;
  s.dimensions = {"region", "channel"};
  InvestigateDimensions d = resolve_investigate_dimensions(s, "b.csv", "n.csv", true, nullptr, nullptr);
  EXPECT_EQ(d.top, "region");
  EXPECT_EQ(d.drill, (std::vector<std::string>{"channel"}));
  s.drill_fields = {"product"};
  d = resolve_investigate_dimensions(s, "b.csv", "n.csv", true, nullptr, nullptr);
  EXPECT_EQ(d.top, "region");
  EXPECT_EQ(d.drill, (std::vector<std::string>{"product"}));
}

// Rows for detection: `cells(i)` gives the row's text.
std::string csv(const std::string& header, size_t rows, const std::function<std::string(size_t)>& cells) {
  std::string out = header + "\n";
  for (size_t i = 0; i < rows; ++i) out += cells(i) + "\n";
  return out;
}

TEST_F(DimensionsTest, DetectsCategoricalColumns) {
  const std::string header = "order_id,Revenue,region,order_date,rating,price,note,only_base,code";
  auto row = [](size_t i) {
    return std::to_string(i) + "," + std::to_string(i * 3 % 97) + "," + (i % 3 == 0 ? "North" : "South") +
           ",2024-01-" + std::to_string(10 + i % 20) + "," + std::to_string(1 + i % 5) + "," +
           std::to_string(1000 + i) + ".5,note " + std::to_string(i) + ",x," + std::to_string(i % 30);
  };
  // Rows past the first 300 would make "note" look categorical; they are never read.
  std::string base = csv(header, 300, row);
  for (int i = 0; i < 300; ++i) base += "1,1,North,2024-01-01,1,1,same,x,1\n";
  std::string b = scratch_.write("b.csv", base);
  std::string n = scratch_.write(
      "n.csv", csv("ORDER_ID,revenue,Region,order_date,rating,price,note,code", 300, [&](size_t i) {
        std::string r = row(i);
        // Drop the only_base cell.
        size_t cut = r.rfind(",x,");
        return r.substr(0, cut) + r.substr(cut + 2);
      }));
  options::InvestigateArgs s;
  s.metric = "revenue";
  InvestigateDimensions d = resolve_investigate_dimensions(s, b, n, true, nullptr, nullptr);
  // Skipped: order_id (an identifier), Revenue (the metric in another letter case), order_date
  // (dates), price (free numbers), note (300 distinct texts, no concentrated metric), only_base
  // (missing from the new file) and code (30 numeric codes: too many for the small-code
  // exception). Kept: region and rating (five numeric codes).
  EXPECT_EQ(d.top, "region");
  EXPECT_EQ(d.drill, (std::vector<std::string>{"rating"}));

  s.drill_fields = {"custom"};
  d = resolve_investigate_dimensions(s, b, n, true, nullptr, nullptr);
  EXPECT_EQ(d.drill, (std::vector<std::string>{"custom"}));

  std::string flat_b = scratch_.write("fb.csv", csv("id,when", 3, [](size_t i) {
                                        return std::to_string(i) + ",2024-01-0" + std::to_string(i + 1);
                                      }));
  EXPECT_EQ(error_of([&] { resolve_investigate_dimensions(s, flat_b, flat_b, true, nullptr, nullptr); }),
            "could not auto-detect categorical dimensions from CSVs; pass --dimensions explicitly");
  std::string missing = (scratch_.path() / "missing.csv").string();
  EXPECT_EQ(error_of([&] { resolve_investigate_dimensions(s, missing, flat_b, true, nullptr, nullptr); }),
            "failed to read csv '" + missing + "': No such file or directory");
  // The two files are read side by side; where both fail, the base file's failure is the one told.
  const std::string also_missing = (scratch_.path() / "also_missing.csv").string();
  EXPECT_EQ(
      error_of([&] { resolve_investigate_dimensions(s, missing, also_missing, true, nullptr, nullptr); }),
      "failed to read csv '" + missing + "': No such file or directory");
  EXPECT_EQ(
      error_of([&] { resolve_investigate_dimensions(s, flat_b, also_missing, true, nullptr, nullptr); }),
      "failed to read csv '" + also_missing + "': No such file or directory");
}

// Poll numbers that are mostly gaps written NA (or #N/A, NULL, ...) are no dimension: the markers
// are empty cells, not values that make the column look like a few texts ("strongest mover NA").
TEST_F(DimensionsTest, MissingValueMarkersAreEmptyCells) {
  const char* gaps[] = {"NA", "N/A", "n/a", "#N/A", "NULL", "null", "None"};
  auto rows = [&](size_t i) {
    const std::string poll = i % 5 != 0 ? gaps[i % 7] : std::to_string(i) + ".5";
    return std::string(i % 2 ? "Ohio" : "Utah") + "," + poll + "," + std::to_string(100 + i);
  };
  std::string b = scratch_.write("polls.csv", csv("state,adjpoll_mcmullin,samplesize", 300, rows));
  options::InvestigateArgs s;
  s.metric = "samplesize";
  InvestigateDimensions d = resolve_investigate_dimensions(s, b, b, true, nullptr, nullptr);
  EXPECT_EQ(d.top, "state");
  EXPECT_TRUE(d.drill.empty());
}

// A yearly panel: the base file holds 2023's rows, the new file 2024's. Grouped by the year (or by
// a country that never changes) a comparison only sets one whole snapshot against the other ("On
// year the strongest mover is 2024"), so a column that holds one value in each file is no
// dimension, whether the two values differ or not. A region that reads North through the first
// 300 rows of a file sorted by region is a dimension all the same: the whole file shows it, read
// on several threads once it is longer than a chunk.
TEST_F(DimensionsTest, OneValuePerSnapshotIsNoDimension) {
  auto panel = [&](const std::string& name, const std::string& year, size_t rows,
                   const std::function<std::string(size_t)>& region) {
    return scratch_.write(name, csv("year,country,region,sales", rows, [&](size_t i) {
                            return year + ",US," + region(i) + "," + std::to_string(100 + i % 7);
                          }));
  };
  const char* regions[] = {"North", "South", "East", "West"};
  auto cycled = [&](size_t i) { return std::string(regions[i % 4]); };
  const std::string base = panel("base.csv", "2023", 20, cycled);
  const std::string next = panel("new.csv", "2024", 20, cycled);
  options::InvestigateArgs s;
  s.metric = "sales";
  InvestigateDimensions d = resolve_investigate_dimensions(s, base, next, true, nullptr, nullptr);
  EXPECT_EQ(d.top, "region");
  EXPECT_TRUE(d.drill.empty());
  EXPECT_EQ(d.detected, std::vector<std::string>{"region"});
  // A dimension the user names as a drill field is not a detected one.
  s.drill_fields = {"REGION"};
  EXPECT_TRUE(resolve_investigate_dimensions(s, base, next, true, nullptr, nullptr).detected.empty());
  s.drill_fields.clear();
  // Named, the year is compared as asked.
  s.dimensions = {"year"};
  d = resolve_investigate_dimensions(s, base, next, true, nullptr, nullptr);
  EXPECT_EQ(d.top, "year");
  EXPECT_TRUE(d.detected.empty());
  s.dimensions.clear();

  auto sorted = [&](size_t i) { return i < 15000 ? std::string("North") : cycled(i); };
  const std::string sorted_base = panel("sorted_base.csv", "2023", 20000, sorted);
  const std::string sorted_new = panel("sorted_new.csv", "2024", 20000, sorted);
  ASSERT_GT(std::filesystem::file_size(sorted_base), base::CsvChunks::kChunkBytes);
  d = resolve_investigate_dimensions(s, sorted_base, sorted_new, true, nullptr, nullptr);
  EXPECT_EQ(d.top, "region");
  EXPECT_TRUE(d.drill.empty());
  // Only the new file's first rows all say North: the base file's region varies from its head.
  d = resolve_investigate_dimensions(s, base, sorted_new, true, nullptr, nullptr);
  EXPECT_EQ(d.top, "region");

  // A file that cannot be read to its end keeps what its head showed: the first comparison
  // reports its error.
  std::string broken =
      csv("year,country,region,sales", 400, [&](size_t i) { return "2023,US," + sorted(i) + ",1"; });
  broken += "2023,US\n";
  const std::string broken_path = scratch_.write("broken.csv", broken);
  d = resolve_investigate_dimensions(s, broken_path, sorted_new, true, nullptr, nullptr);
  EXPECT_EQ(d.top, "year");
  EXPECT_EQ(d.drill, (std::vector<std::string>{"country", "region"}));
}

TEST_F(DimensionsTest, ConcentratedMetricKeepsAManyValuedColumn) {
  // 300 distinct customers, but one of them holds most of the (absolute) metric.
  auto rows = [](size_t i) { return "c" + std::to_string(i) + "," + (i == 7 ? "-1000" : "1"); };
  std::string b = scratch_.write("b.csv", csv("customer,amount", 300, rows));
  options::InvestigateArgs s;
  // Without a metric the customers are too many and the two amounts look like codes.
  InvestigateDimensions d = resolve_investigate_dimensions(s, b, b, true, nullptr, nullptr);
  EXPECT_EQ(d.top, "amount");
  s.metric = "AMOUNT";
  d = resolve_investigate_dimensions(s, b, b, true, nullptr, nullptr);
  EXPECT_EQ(d.top, "customer");
  EXPECT_TRUE(d.drill.empty());
}

// The columns of a wide header are tallied in blocks of neighbouring columns, row by row, on
// several threads. Each kind below is kept or passed over by the rule whatever block it lands in,
// whatever the thread count, and wherever (and in whatever ASCII case) the new file holds it. The
// values also test the table of a column's distinct values: texts of up to eight bytes compared
// as words, longer ones that share their first bytes, a table that grows past its first sizes, and
// cells with a "-" that are no dates.
TEST_F(DimensionsTest, WideHeadersKeepWhatTheRuleKeeps) {
  struct Kind {
    std::string name;
    std::function<std::string(size_t row, bool base)> cell;
    bool kept;
  };
  const char* regions[] = {"North", "South", "East", "West"};
  const std::vector<Kind> kinds = {
      {"region", [&](size_t r, bool) { return std::string(regions[r % 4]); }, true},
      // Six labels alike in their first 22 bytes.
      {"segment", [](size_t r, bool) { return "customer segment alpha-" + std::to_string(r % 6); }, true},
      // Two texts of eight bytes that differ in their last byte only.
      {"pair", [](size_t r, bool) { return std::string(r % 2 ? "abcdefgh" : "abcdefgi"); }, true},
      {"route", [](size_t r, bool) { return std::string(r % 3 ? "north-east" : "south-west"); }, true},
      {"rating", [](size_t r, bool) { return std::to_string(1 + r % 5); }, true},
      // 170 distinct texts, one of them in a fifth of the rows.
      {"brand",
       [](size_t r, bool base) {
         return r % 5 ? (base ? "brand b" : "brand n") + std::to_string(r) : "acme";
       },
       true},
      // 210 distinct texts, none concentrated: the table grows five times.
      {"note", [](size_t r, bool base) { return (base ? "note b" : "note n") + std::to_string(r); }, false},
      {"code", [](size_t r, bool) { return std::to_string(1 + r % 30); }, false},
      {"price", [](size_t r, bool base) { return std::to_string(r * 7 + (base ? 1 : 3)) + ".25"; }, false},
      {"day", [](size_t r, bool) { return "2024-01-" + std::to_string(10 + r % 20); }, false},
      {"stamp", [](size_t r, bool) { return "2024-03-" + std::to_string(10 + r % 9) + "T08:00:00Z"; }, false},
      {"row_id", [](size_t r, bool) { return std::to_string(r % 4); }, false},
      {"poll", [](size_t r, bool) { return r % 5 ? std::string("NA") : std::to_string(r) + ".5"; }, false},
      {"year", [](size_t, bool base) { return std::string(base ? "2023" : "2024"); }, false},
  };
  constexpr size_t kRepeats = 12;  // 168 columns: three blocks
  const size_t base_rows = 120, new_rows = 90;
  std::vector<std::string> names;
  for (size_t k = 0; k < kRepeats; ++k) {
    for (const Kind& kind : kinds) names.push_back(kind.name + "_" + std::to_string(k));
  }
  std::vector<std::string> expected;
  for (size_t i = 0; i < names.size(); ++i) {
    if (kinds[i % kinds.size()].kept) expected.push_back(names[i]);
  }
  // The base file: amount, every column, and one the new file lacks. The new file: the columns in
  // the opposite order, every third name in capitals, then amount.
  auto file = [&](bool base) {
    std::string text = base ? "amount" : "";
    std::vector<size_t> order(names.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = base ? i : order.size() - 1 - i;
    for (size_t i : order) {
      std::string name = names[i];
      if (!base && i % 3 == 0) {
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      text += (text.empty() ? "" : ",") + name;
    }
    text += base ? ",only_base\n" : ",amount\n";
    for (size_t r = 0; r < (base ? base_rows : new_rows); ++r) {
      const std::string amount = std::to_string(1 + r % 9);
      std::string row = base ? amount : "";
      for (size_t i : order) row += (row.empty() ? "" : ",") + kinds[i % kinds.size()].cell(r, base);
      text += row + (base ? ",x\n" : "," + amount + "\n");
    }
    return text;
  };
  const std::string b = scratch_.write("wide_base.csv", file(true));
  const std::string n = scratch_.write("wide_new.csv", file(false));
  options::InvestigateArgs s;
  s.metric = "amount";
  base::testing::ScopedEnv env;
  for (const char* threads : {"1", "8"}) {
    env.set("TALLOWMERE_THREADS", threads);
    const InvestigateDimensions d = resolve_investigate_dimensions(s, b, n, true, nullptr, nullptr);
    std::vector<std::string> all{d.top};
    all.insert(all.end(), d.drill.begin(), d.drill.end());
    EXPECT_EQ(all, expected) << threads << " threads";
    EXPECT_EQ(d.detected, expected) << threads << " threads";
  }
}

// Every column of a header of a quarter of a million columns is a dimension: each is detected
// once, in header order, the first and the last among them. (How the detection's time grows with
// the columns is the investigate_wide benchmark's to show.)
TEST_F(DimensionsTest, AQuarterOfAMillionDimensionsAreDetected) {
  constexpr size_t kColumns = 250'000;
  std::string text;
  for (size_t c = 0; c < kColumns; ++c) text += (c ? ",d" : "d") + std::to_string(c);
  text += '\n';
  for (size_t r = 0; r < 12; ++r) {
    std::string row;
    for (size_t c = 0; c < kColumns; ++c) row += (c ? "," : "") + std::string(1, "abc"[(r + c) % 3]);
    text += row + '\n';
  }
  const std::string path = scratch_.write("dims.csv", text);
  const InvestigateDimensions d = resolve_investigate_dimensions({}, path, path, true, nullptr, nullptr);
  EXPECT_EQ(d.top, "d0");
  ASSERT_EQ(d.drill.size(), kColumns - 1);
  EXPECT_EQ(d.drill.front(), "d1");
  EXPECT_EQ(d.drill.back(), "d" + std::to_string(kColumns - 1));
  EXPECT_EQ(d.detected.size(), kColumns);
}

// A column of many distinct values (64 or more, in 35% of the cells or more) is kept only where a
// few of its values hold the cells or the metric: its largest count in 12% of the cells, its five
// largest counts in 35%, its largest metric sum in 12% of the total, its five largest in 40%. Each
// case sits on one of those bounds or just below it, with the largest values seen last, after a
// sixth value only a little smaller: the sums are of the five largest, whatever the order in which
// the values come. The cells are compared trimmed: a year written with and without padding is one
// value in each file, and no dimension.
TEST_F(DimensionsTest, ConcentrationBoundsOfAManyValuedColumn) {
  struct Cells {
    std::string key;
    size_t times;
    std::string amount;
  };
  struct Case {
    const char* what;
    std::vector<Cells> runs;  // each run's cells in turn; a key ending in '#' is one per cell and file
    bool kept;
  };
  auto five = [](size_t times, const std::string& amount) {
    std::vector<Cells> runs;
    for (const char* key : {"A", "B", "C", "D", "E"}) runs.push_back(Cells{key, times, amount});
    return runs;
  };
  auto with = [](std::vector<Cells> head, const std::vector<Cells>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {"five counts of 21 in 300 cells, after one of 20",
       with({{"F", 20, "1"}, {"s#", 175, "1"}}, five(21, "1")), true},
      {"six counts of 20 in 300 cells", with({{"F", 20, "1"}, {"s#", 180, "1"}}, five(20, "1")), false},
      {"one count of 36 in 300 cells", {{"s#", 264, "1"}, {"X", 36, "1"}}, true},
      {"one count of 35 in 300 cells", {{"s#", 265, "1"}, {"X", 35, "1"}}, false},
      {"five sums of 38.5 in 480.5, after one of 38",
       with({{"F", 1, "38"}, {"s#", 250, "1"}}, five(1, "38.5")), true},
      {"five sums of 38.3 in 479.5, after one of 38",
       with({{"F", 1, "38"}, {"s#", 250, "1"}}, five(1, "38.3")), false},
      {"one sum of 0.12 of the total", {{"s#", 264, "1"}, {"X", 1, "36"}}, true},
      {"one sum below 0.12 of the total", {{"s#", 265, "1"}, {"X", 1, "35"}}, false},
      {"one padded year in each file",
       {{" 2023", 100, "1"},
        {"2023\t", 100, "1"},
        {"\xC2\xA0"
         "2023",
         100, "1"}},
       false},
      {"two padded years", {{" 2023", 150, "1"}, {"2024 ", 150, "1"}}, true},
  };
  options::InvestigateArgs s;
  s.metric = "amount";
  for (const Case& c : cases) {
    auto text = [&](const std::string& side) {
      std::string out = "customer,amount,region\n";
      size_t row = 0;
      for (const Cells& run : c.runs) {
        for (size_t i = 0; i < run.times; ++i, ++row) {
          const std::string key = run.key.ends_with('#') ? run.key + side + std::to_string(row) : run.key;
          out += key + "," + run.amount + "," + (row % 2 ? "North" : "South") + "\n";
        }
      }
      return out;
    };
    const std::string b = scratch_.write("base.csv", text("b"));
    const std::string n = scratch_.write("new.csv", text("n"));
    const InvestigateDimensions d = resolve_investigate_dimensions(s, b, n, true, nullptr, nullptr);
    const std::vector<std::string> expected =
        c.kept ? std::vector<std::string>{"customer", "region"} : std::vector<std::string>{"region"};
    EXPECT_EQ(d.detected, expected) << c.what;
  }
}

json artifact(std::optional<json> group_by) {
  json a = {{"records", 1}};
  if (group_by) a["group_by"] = *group_by;
  return a;
}

TEST(ResolveDimensions, FromJsonArtifacts) {
  options::InvestigateArgs s;
  auto resolve = [&s](const json& b, const json& n) {
    const analysis::ReportContents base = testing::contents_of(b);
    const analysis::ReportContents new_ = testing::contents_of(n);
    return resolve_investigate_dimensions(s, "b.json", "n.json", false, &base, &new_);
  };
  auto fails = [&](const json& b, const json& n) { return error_of([&] { resolve(b, n); }); };

  EXPECT_EQ(resolve(artifact(json{"region", "x"}), artifact(json{"region"})).top, "region");
  EXPECT_EQ(fails(artifact(json{"region"}), artifact(json{"Region"})),
            "base/new artifacts use different group_by dimensions ('region' vs 'Region')");
  EXPECT_EQ(resolve(artifact(json::array()), artifact(json{"channel"})).top, "channel");
  EXPECT_EQ(resolve(artifact(json{"store"}), artifact(json{5})).top, "store");
  EXPECT_EQ(fails(artifact(std::nullopt), artifact(json("region"))),
            "could not infer grouping dimension from artifact JSON; pass --dimensions explicitly");

  s.dimensions = {"REGION", "channel"};
  InvestigateDimensions d = resolve(artifact(json{"region"}), artifact(json{"region"}));
  EXPECT_EQ(d.top, "region");  // as the artifacts write it
  EXPECT_EQ(d.drill, (std::vector<std::string>{"channel"}));
  EXPECT_EQ(fails(artifact(json{"store"}), artifact(json{"store"})),
            "for JSON artifacts, --dimensions must match artifact grouping 'store' (got 'REGION')");
  d = resolve(artifact(std::nullopt), artifact(std::nullopt));
  EXPECT_EQ(d.top, "REGION");
  s.drill_fields = {"product"};
  EXPECT_EQ(resolve(artifact(std::nullopt), artifact(std::nullopt)).drill,
            (std::vector<std::string>{"product"}));
}

TEST(OrderedUniqueDimensions, FirstSpellingWins) {
  EXPECT_EQ(ordered_unique_dimensions("region", {"Region", "channel", "CHANNEL"}),
            (std::vector<std::string>{"region", "channel"}));
  EXPECT_EQ(ordered_unique_dimensions("a", {}), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace tallowmere::investigate
