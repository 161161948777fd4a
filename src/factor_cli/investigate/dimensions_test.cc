// Starts threads: a detection reads a long file once more on every core (base/csv_chunks.h).
#include "factor_cli/investigate/dimensions.h"

#include <gtest/gtest.h>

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
