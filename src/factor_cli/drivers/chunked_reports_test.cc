// The driver commands read their inputs in chunks on every core into a compact table and add up
// their sums block by block; their reports and their standard output must stay those of the
// whole-file reader they replaced, byte for byte, for any number of threads and wherever the
// chunks end. The expected texts in tests/fixtures/drivers_chunked/ were written by that reader
// (the program before the chunked one) on the generated data below, run in the data's directory;
// TM_UPDATE_GOLDEN=1 rewrites them from a run on one thread in one chunk (review the diff: they
// are the contract).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/test_files.h"
#include "factor_cli/drivers/analyze_investigate_command.h"
#include "factor_cli/drivers/driver_test_data.h"
#include "factor_cli/drivers/drivers_command.h"

namespace tallowmere::drivers {
namespace {

namespace fs = std::filesystem;
using testing::OrderDates;

const fs::path kExpected = fs::path(TM_SOURCE_DIR) / "tests/fixtures/drivers_chunked";

// The data of every run: two snapshots (January, then February) and one file of both months,
// March and undated records; a record cut short deep in a copy of each.
class ChunkedReports : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string header = std::string(testing::kOrdersHeader) + "\n";
    const std::string all = testing::order_records(14000, 3, OrderDates::Mixed);
    const std::string new_ = testing::order_records(6000, 2, OrderDates::February);
    dir_.write("base.csv", header + testing::order_records(6000, 1, OrderDates::January));
    dir_.write("new.csv", header + new_);
    dir_.write("all.csv", header + all);
    // The records cut short lie past the head of 5000 records that a command reads first on its own
    // thread (the second snapshot has none).
    const size_t all_cut = line_start(all, 9000);
    dir_.write("bad_all.csv",
               header + all.substr(0, all_cut) + "2024-02-03,North,web\n" + all.substr(all_cut));
    const size_t new_cut = line_start(new_, 3000);
    dir_.write("bad_new.csv",
               header + new_.substr(0, new_cut) + "2024-02-03,North,\"web\n" + new_.substr(new_cut));
  }

  // Where the first line at or after line `line` (from 0) that begins a record starts.
  static size_t line_start(const std::string& text, size_t line) {
    bool quoted = false;
    size_t lines = 0;
    for (size_t at = 0; at < text.size(); ++at) {
      if (text[at] == '"') quoted = !quoted;
      if (text[at] == '\n' && !quoted && ++lines >= line) return at + 1;
    }
    return text.size();
  }

  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  // What a run printed and wrote (the markdown, then the JSON report), with the data's directory
  // left out of every path; or its error.
  std::string outcome(const std::function<void()>& run, const std::string& out) {
    std::string text;
    try {
      base::testing::StdoutCapture capture(dir_.path() / "stdout.txt");
      run();
      text = capture.take() + "----\n" + base::read_file(path(out + ".md")) + "----\n" +
             base::read_file(path(out + ".json"));
    } catch (const base::Error& e) {
      text = "Error: " + base::error_text(e) + "\n";
    }
    const std::string prefix = dir_.path().string() + "/";
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at))
      text.erase(at, prefix.size());
    return text;
  }

  // The run on one thread in one chunk gives the expected text (or rewrites it), and so does
  // every run on several threads in small chunks.
  void expect_same_for_any_threads(const std::string& name,
                                   const std::function<std::string(ReadSettings)>& run) {
    const fs::path expected_file = kExpected / (name + ".txt");
    const std::string whole = run({1, std::size_t{1} << 30});
    if (std::getenv("TM_UPDATE_GOLDEN") != nullptr) std::ofstream(expected_file, std::ios::binary) << whole;
    ASSERT_EQ(whole, base::read_file(expected_file)) << name;
    for (const ReadSettings read : {ReadSettings{2, 61}, ReadSettings{3, 333}, ReadSettings{8, 4096}}) {
      ASSERT_EQ(run(read), whole) << name << ", " << read.threads << " threads, chunks of "
                                  << read.chunk_bytes;
    }
  }

  options::AnalyzeDriversArgs drivers_args(const std::string& input, std::optional<std::string> input_new,
                                           const std::string& out) const {
    options::AnalyzeDriversArgs args;
    args.input = path(input);
    if (input_new) args.input_new = path(*input_new);
    args.metric = "revenue";
    args.output_format = options::OutputFormat::Both;
    args.out = path(out + ".md");
    if (!input_new) set_windows(args);
    return args;
  }

  options::AnalyzeInvestigateArgs investigate_args(const std::string& input, const std::string& out) const {
    options::AnalyzeInvestigateArgs args;
    args.input = path(input);
    args.metric = "revenue";
    args.output_format = options::OutputFormat::Both;
    args.out = path(out + ".md");
    set_windows(args);
    return args;
  }

  static void set_windows(options::PeriodArgs& args) {
    args.date_column = "order_date";
    args.current_start = "2024-02-01";
    args.current_end = "2024-02-29";
    args.previous_start = "2024-01-01";
    args.previous_end = "2024-01-31";
  }

  base::testing::ScratchDir dir_;
};

TEST_F(ChunkedReports, AnalyzeDriversOnTwoSnapshots) {
  expect_same_for_any_threads("two_snapshots", [&](ReadSettings read) {
    return outcome([&] { run_analyze_drivers_reading(drivers_args("base.csv", "new.csv", "two"), read); },
                   "two");
  });
}

TEST_F(ChunkedReports, AnalyzeDriversOnOneFileSplitByDate) {
  expect_same_for_any_threads("one_file", [&](ReadSettings read) {
    return outcome([&] { run_analyze_drivers_reading(drivers_args("all.csv", std::nullopt, "one"), read); },
                   "one");
  });
}

TEST_F(ChunkedReports, AnalyzeInvestigateWithAutomaticDrivers) {
  expect_same_for_any_threads("investigate_automatic", [&](ReadSettings read) {
    return outcome([&] { run_analyze_investigate_reading(investigate_args("all.csv", "automatic"), read); },
                   "automatic");
  });
}

TEST_F(ChunkedReports, AnalyzeInvestigateWithTypedDrivers) {
  expect_same_for_any_threads("investigate_typed", [&](ReadSettings read) {
    options::AnalyzeInvestigateArgs args = investigate_args("all.csv", "typed");
    args.drivers = {"units",          "avg(price)", "count(*)", "count(notes)", "count_distinct(customer_id)",
                    "avg(visit_time)"};
    return outcome([&] { run_analyze_investigate_reading(args, read); }, "typed");
  });
}

// A record cut short after the head ends the run with the error, and the position, that the
// whole-file reader gave.
TEST_F(ChunkedReports, SameErrorForABadRecord) {
  expect_same_for_any_threads("bad_record", [&](ReadSettings read) {
    return outcome([&] { run_analyze_drivers_reading(drivers_args("base.csv", "bad_new.csv", "x"), read); },
                   "x") +
           outcome([&] { run_analyze_drivers_reading(drivers_args("bad_all.csv", std::nullopt, "x"), read); },
                   "x") +
           outcome([&] { run_analyze_investigate_reading(investigate_args("bad_all.csv", "x"), read); }, "x");
  });
}

}  // namespace
}  // namespace tallowmere::drivers
