#include "factor_cli/investigate/side_analysis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/test_files.h"
#include "base/threads.h"
#include "factor_cli/investigate/coverage.h"
#include "factor_cli/investigate/step_analysis.h"
#include "factor_cli/investigate/test_support.h"

namespace tallowmere::investigate {
namespace {

class CsvSideAnalyzerTest : public ::testing::Test {
 protected:
  base::testing::ScratchDir scratch_;
};

// The loaded tables must never change a side: every request gives exactly the side of the
// analysis of the original file. The fixture has the traps of a table: untrimmed cells, values
// that are part of other values, quoted cells with commas, quotes and line breaks, a header
// with two spellings of one column, columns the run does not name and a value holding "=";
// and those of the figures: metric cells that are blank, not numbers, infinite or negative zero,
// a sum that overflows, equal sums on both sides of the fifth place of the rank order ("(blank)"
// and "South"), and metrics named like the keys of a report's group row; and missing-value markers,
// blank segments of a dimension the run detected and values of one it was given.
TEST_F(CsvSideAnalyzerTest, SidesEqualTheAnalysisOfTheOriginalFile) {
  const std::string path =
      scratch_.write("orders.csv",
                     "id,Region,channel,note,region,revenue,comment,count,group,Count_Share_Pct\n"
                     "1,North,Online,a=b,x,10,\"big, \"\"first\"\" order\",1,1,1\n"
                     "2, North ,Retail,a=b,y,5,plain,-0,,nan\n"
                     "3,North East,Online,plain,x,1.5,\"two\nlines\",inf,2,\n"
                     "4,South,\"Online, partner\",a=b,x,7,,3,-inf,3\n"
                     "5,south,Retail,(blank),y,9,x,,,\n"
                     "6,,Online,,x,3,,4,4,4\n"
                     "7,---,Retail,,y,4,,5,5,-0\n"
                     "8,North,Retail,a=b,y,n/a,,6,6,6\n"
                     "9,North,Online,a=b,x,\"1,000\",,7,7,7\n"
                     "10,(unknown),Partner,,x,1e308,,8,8,8\n"
                     "11,(unknown),Partner,,y,1e308,,,,\n"
                     "12,West,Partner,,y,-0,,,,\n"
                     "13,East,Partner,,y,nan,,,,\n"
                     "14,Pacific,Partner,,y,8,,,,\n"
                     "15,NA,n/a,NA,x,2,,,,\n"
                     "16,#N/A,None,null,y,6,,,,\n");
  struct Case {
    const char* dimension;
    Scope scope;
  };
  const std::vector<Case> cases = {
      {"Region", {}},
      {"channel", {}},
      {"channel", {{"Region", "North"}}},
      {"channel", {{"Region", "North East"}}},
      {"note", {{"Region", "North"}, {"channel", "Retail"}}},
      {"Region", {{"channel", "Online, partner"}}},
      {"channel", {{"note", "a=b"}}},
      {"channel", {{"note", "(blank)"}}},
      {"channel", {{"Region", "(blank)"}}},
      // Names resolve ignoring ASCII case, to the first spelling in the header.
      {"REGION", {{"CHANNEL", "Online"}}},
      {"region", {{"Region", "south"}}},
      // A column the run did not name: the original file is analysed.
      {"comment", {{"Region", "North"}}},
      {"channel", {{"comment", "plain"}}},
      {"Region", {{"channel", "Partner"}}},
  };
  const std::vector<std::string> named = {"Region", "channel", "note"};
  // Detected dimensions (their missing-value markers blank) or named ones; "comment" is neither.
  for (const std::vector<std::string>& detected : {std::vector<std::string>{}, named}) {
    for (const char* metric : {"revenue", "Revenue", "id", "count", "group", "Count_Share_Pct"}) {
      // The table keeps these metrics only: the others are read from the file.
      const SideAnalyzer analyze =
          csv_side_analyzer(named, {"revenue", "count", "group", "Count_Share_Pct"}, {path}, detected);
      for (const Case& c : cases) {
        const bool is_detected = !detected.empty() && base::ascii_lower(c.dimension) != "comment";
        for (int round = 0; round < 2; ++round) {  // the second round reads the kept scope rows
          StepSide want, got;
          const std::string want_error = testing::error_of([&] {
            want = investigate::analyze_dimension_csv(path, c.dimension, metric, c.scope, is_detected);
          });
          const std::string got_error =
              testing::error_of([&] { got = analyze(path, c.dimension, metric, c.scope); });
          EXPECT_EQ(got_error, want_error) << c.dimension << " " << scope_label(c.scope);
          EXPECT_EQ(testing::side_text(got), testing::side_text(want))
              << c.dimension << " " << scope_label(c.scope);
        }
      }
    }
  }
}

// Requests from several threads at once, many of them for the same scope or for scopes within
// scopes that others are analysing, each give the side (or the error) of the original file.
TEST_F(CsvSideAnalyzerTest, ThreadsAtOnceGiveTheSidesOfTheFile) {
  std::string text = "region,channel,product,note,revenue\n";
  const char* regions[] = {"North", "South", "East", " West"};
  const char* channels[] = {"Online", "Retail", "Partner"};
  for (int i = 0; i < 600; ++i) {
    text += base::fmt("{},{},P{},n{},{}\n", regions[i % 4], channels[i % 7 % 3], i % 11, i % 5,
                      i % 13 == 0 ? std::string("x") : std::to_string(i * 0.25 - 30));
  }
  const std::string path = scratch_.write("orders.csv", text);
  struct Request {
    const char* dimension;
    Scope scope;
  };
  std::vector<Request> requests;
  for (const char* dimension : {"region", "channel", "product"}) {
    for (Scope scope : std::vector<Scope>{{},
                                          {{"region", "North"}},
                                          {{"region", "South"}},
                                          {{"region", "West"}},
                                          {{"region", "North"}, {"channel", "Online"}},
                                          {{"region", "North"}, {"channel", "Retail"}},
                                          {{"region", "South"}, {"channel", "Online"}},
                                          {{"product", "P3"}, {"region", "North"}}})
      requests.push_back({dimension, std::move(scope)});
  }
  // Read from the file: a column the tables lack, as the dimension or in the scope; one that the
  // file lacks.
  requests.push_back({"note", {{"region", "North"}}});
  requests.push_back({"channel", {{"region", "North"}, {"note", "n1"}}});
  requests.push_back({"channel", {{"zone", "x"}}});
  requests.push_back({"missing", {}});
  // A failing analysis of a scope that others keep or wait for: they must wake, and go on.
  requests.push_back({"missing", {{"region", "North"}}});
  std::vector<std::string> want(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    StepSide side;
    const std::string error = testing::error_of([&] {
      side = investigate::analyze_dimension_csv(path, requests[i].dimension, "revenue", requests[i].scope,
                                                false);
    });
    want[i] = error + "\n" + testing::side_text(side);
  }
  const SideAnalyzer analyze = csv_side_analyzer({"region", "channel", "product"}, {"revenue"}, {path});
  constexpr size_t kThreads = 8;
  std::atomic<size_t> next_thread = 0;
  std::vector<std::vector<std::string>> got(kThreads, std::vector<std::string>(requests.size()));
  base::run_on_threads(kThreads, [&] {
    const size_t thread = next_thread.fetch_add(1);
    for (size_t k = 0; k < requests.size(); ++k) {
      // Each thread starts elsewhere, and half of them walk backwards, so that a scope is asked
      // for from several threads at once, before and after the scopes around it.
      const size_t i = (thread % 2 == 0 ? k : requests.size() - 1 - k) + thread * 7 % requests.size();
      const Request& r = requests[i % requests.size()];
      StepSide side;
      const std::string error =
          testing::error_of([&] { side = analyze(path, r.dimension, "revenue", r.scope); });
      got[thread][i % requests.size()] = error + "\n" + testing::side_text(side);
    }
  });
  for (size_t thread = 0; thread < kThreads; ++thread) {
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(got[thread][i], want[i]) << requests[i].dimension << " " << scope_label(requests[i].scope);
    }
  }
}

// The side of one more analysis, on a thread of its own, or none when it does not come within a
// minute: it waits for a scope that no analysis will finish. (Left waiting, the thread keeps the
// analyser alive.)
std::optional<StepSide> analyzed_within_a_minute(const SideAnalyzer& analyze, const std::string& path,
                                                 const std::string& dimension, const Scope& scope) {
  auto task = std::make_shared<std::packaged_task<StepSide()>>(
      [analyze, path, dimension, scope] { return analyze(path, dimension, "revenue", scope); });
  std::future<StepSide> side = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (side.wait_for(std::chrono::minutes(1)) != std::future_status::ready) return std::nullopt;
  return side.get();
}

// An analysis within a scope that runs out of memory at any of its allocations leaves the scope
// to the next analysis of it: that one neither waits for ever for the records the failed one was
// to keep nor reads others. Each allocation of the analysis fails in turn, on a fresh analyser
// whose table is loaded; a second analysis of the same scope follows each.
TEST_F(CsvSideAnalyzerTest, AnAnalysisThatRunsOutOfMemoryLeavesItsScopeToTheNext) {
  if (!base::testing::FailingAllocation::available()) GTEST_SKIP() << "no failing allocations here";
  std::string text = "region,channel,product,revenue\n";
  for (int i = 0; i < 200; ++i) {
    text += base::fmt("{},{},P{},{}\n", i % 3 ? "North" : "South", i % 4 ? "Online" : "Retail", i % 5, i);
  }
  const std::string path = scratch_.write("orders.csv", text);
  const Scope scope = {{"region", "North"}, {"channel", "Online"}};
  const std::string want =
      testing::side_text(investigate::analyze_dimension_csv(path, "product", "revenue", scope, false));
  auto loaded = [&] {
    SideAnalyzer analyze = csv_side_analyzer({"region", "channel", "product"}, {"revenue"}, {path});
    analyze(path, "region", "revenue", {});
    return analyze;
  };
  SideAnalyzer analyze = loaded();
  StepSide got;
  base::testing::with_each_allocation_failing(
      [&] { got = analyze(path, "product", "revenue", scope); },
      [&](std::size_t failed) {
        const std::optional<StepSide> again = analyzed_within_a_minute(analyze, path, "product", scope);
        ASSERT_TRUE(again) << "allocation " << failed
                           << " failed: the next analysis of the scope waits for ever";
        EXPECT_EQ(testing::side_text(*again), want) << "allocation " << failed << " failed";
        analyze = loaded();
      });
  EXPECT_EQ(testing::side_text(got), want);
}

// Dimensions whose codes take one, two and four bytes a record give the sides of the file, with
// and without a scope: 70,000 customers (past 65,536), 300 stores (past 256), three tiers; metric
// cells without a value all through the records.
TEST_F(CsvSideAnalyzerTest, WideCodesGiveTheSidesOfTheFile) {
  std::string text = "tier,store,customer,revenue\n";
  for (int i = 0; i < 70000; ++i) {
    const std::string revenue = i % 7 == 0 ? "" : i % 11 == 0 ? "n/a" : std::to_string(i % 1000) + ".25";
    text += base::fmt("T{},S{},C{},{}\n", i % 3, i * 7 % 300, i, revenue);
  }
  const std::string path = scratch_.write("wide.csv", text);
  const SideAnalyzer analyze = csv_side_analyzer({"tier", "store", "customer"}, {"revenue"}, {path});
  for (const char* dimension : {"tier", "store", "customer"}) {
    for (const Scope& scope : {Scope{}, Scope{{"tier", "T1"}}}) {
      const StepSide want = investigate::analyze_dimension_csv(path, dimension, "revenue", scope, false);
      EXPECT_EQ(testing::side_text(analyze(path, dimension, "revenue", scope)), testing::side_text(want))
          << dimension << " " << scope_label(scope);
    }
  }
}

// "a>b " for each of `dims` that determines another, in the order of `dims`.
std::string links_of(const DimensionHierarchy& h, const std::vector<std::string>& dims) {
  std::string text;
  for (const std::string& a : dims) {
    for (const std::string& d : dims) {
      if (h.determines(a, d)) text += a + ">" + d + " ";
    }
  }
  return text;
}

// How the dimensions nest, over every record of both files and with the labels the steps give
// their values: each country lies in one region and each region in one continent, in each file
// and across them. A country written with blanks around it is that country; a record without a
// country says nothing of what a country determines; one record past the first few hundred that
// puts a country in another region, or a file that puts it elsewhere than the other, breaks the
// link; a file that cannot be read knows of no link.
TEST_F(CsvSideAnalyzerTest, HowTheDimensionsNest) {
  const std::string header = "country,region,continent,channel,gdp\n";
  std::string base_text = header +
                          "China,Eastern Asia,Asia,Online,1\n"
                          " China ,Eastern Asia,Asia,Retail,1\n"
                          "Japan,Eastern Asia,Asia,Online,1\n"
                          "India,Southern Asia,Asia,Retail,1\n"
                          ",Western Europe,Europe,Online,1\n"
                          ",Southern Asia,Asia,Retail,1\n";
  for (int i = 0; i < 400; ++i) base_text += "France,Western Europe,Europe,Online,1\n";
  const std::string base = scratch_.write("base.csv", base_text);
  const std::string new_ = scratch_.write("new.csv", header +
                                                         "China,Eastern Asia,Asia,Online,2\n"
                                                         "India,Southern Asia,Asia,Online,2\n"
                                                         "Chile,South America,Americas,Retail,2\n");
  const std::vector<std::string> dims{"country", "region", "continent", "channel"};
  auto links = [&](const std::string& b, const std::string& n) {
    return links_of(CsvSides(dims, {"gdp"}, {b, n}).hierarchy(b, n, dims), dims);
  };
  EXPECT_EQ(links(base, new_), "country>region country>continent region>continent ");
  EXPECT_EQ(links(base, base), "country>region country>continent region>continent ");

  const std::string moved =
      scratch_.write("moved.csv", base_text + "France,Eastern Europe,Europe,Online,1\n");
  EXPECT_EQ(links(moved, new_), "country>continent region>continent ");
  const std::string elsewhere =
      scratch_.write("elsewhere.csv", header + "India,Eastern Asia,Asia,Online,2\n");
  EXPECT_EQ(links(base, elsewhere), "country>continent region>continent ");
  EXPECT_EQ(links(base, (scratch_.path() / "missing.csv").string()), "");
}

// A dimension with one named value over both files (USD everywhere, a blank aside) goes with one
// value of every other dimension, yet it determines nothing and nothing determines it: taken for
// the coarsest, it would become the top dimension and spend a depth on one segment. A second
// value, in the other file alone, makes it an ordinary dimension again.
TEST_F(CsvSideAnalyzerTest, ADimensionWithOneValueIsOutsideTheHierarchy) {
  const std::string header = "region,channel,currency,revenue\n";
  const std::string usd = header +
                          "North,Online,USD,1\n"
                          "North,Retail,USD,1\n"
                          "South,Retail,USD,1\n"
                          "East,Web,,1\n";
  const std::string base = scratch_.write("base.csv", usd);
  const std::string new_ = scratch_.write("new.csv", usd);
  const std::string dollars = scratch_.write("dollars.csv", header +
                                                                "North,Online,USD,1\n"
                                                                "North,Retail,USD,1\n"
                                                                "South,Online,USD,1\n");
  const std::string euros = scratch_.write("euros.csv", header +
                                                            "North,Online,USD,2\n"
                                                            "West,Retail,EUR,2\n");
  const std::vector<std::string> dims{"region", "channel", "currency"};
  auto links = [&](const std::string& b, const std::string& n) {
    const DimensionHierarchy h = CsvSides(dims, {"revenue"}, {b, n}).hierarchy(b, n, dims);
    return links_of(h, dims) + "| " + base::join(h.coarse_to_fine(dims), ",");
  };
  EXPECT_EQ(links(base, new_), "| region,channel,currency");
  EXPECT_EQ(links(base, base), "| region,channel,currency");
  // EUR in the other file: each region has its one currency, and the currency comes first.
  EXPECT_EQ(links(dollars, euros), "region>currency | currency,region,channel");
}

// Every failure is the one the original file gives, whatever the tables hold.
TEST_F(CsvSideAnalyzerTest, ErrorsAreThoseOfTheOriginalFile) {
  const std::string good = scratch_.write("good.csv", "region,channel,revenue\nNorth,Online,1\n");
  const std::string ragged =
      scratch_.write("ragged.csv", "region,channel,revenue\nNorth,Online,1\nSouth,Retail\n");
  const std::string bad_utf8 =
      scratch_.write("bad.csv", "region,channel,revenue,note\nNorth,Online,1,\xff\n");
  const std::string missing = (scratch_.path() / "missing.csv").string();
  struct Case {
    std::string path;
    const char* dimension;
    Scope scope;
  };
  const std::vector<Case> cases = {
      {good, "segment", {}},
      {good, "channel", {{"zone", "x"}}},
      {good, "channel", {{"region", "North"}, {"zone", "x"}}},
      {ragged, "region", {}},
      {ragged, "channel", {{"region", "North"}}},
      // The bad byte is in a column that no table keeps: the original still fails.
      {bad_utf8, "region", {}},
      {missing, "region", {}},
  };
  const SideAnalyzer analyze =
      csv_side_analyzer({"region", "channel"}, {"revenue"}, {good, ragged, bad_utf8, missing});
  for (const Case& c : cases) {
    const std::string want = testing::error_of(
        [&] { investigate::analyze_dimension_csv(c.path, c.dimension, "revenue", c.scope, false); });
    EXPECT_NE(want, "<no error>") << "the original analysis succeeds for " << c.path;
    EXPECT_EQ(testing::error_of([&] { analyze(c.path, c.dimension, "revenue", c.scope); }), want)
        << c.path << " " << c.dimension;
  }
}

}  // namespace
}  // namespace tallowmere::investigate
