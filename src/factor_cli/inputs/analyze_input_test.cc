/*
 * Tests resolve_analyze_input against a table of option combinations. Each row's arguments are
 * resolved, and the result is turned into one line of text, so a chosen CSV path and an error
 * message compare the same way. The fixture clears DATABASE_URL and writes two query files into a
 * scratch directory before each test. The rows that reach postgres use kNoServer, so they end in a
 * connection error rather than a result.
 */
#include "factor_cli/inputs/analyze_input.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/test_files.h"
#include "factor_cli/inputs/test_support.h"

namespace tallowmere::inputs {
namespace {

namespace fs = std::filesystem;
using options::PostgresSslMode;

// A server that cannot exist: connecting fails at once, without any network traffic.
using testing::kNoServer;

// The error every conflicting or empty combination expects. A CSV input mixed with any postgres
// option, even an SSL mode or a CA file alone, counts as conflicting.
const std::string kInputSource =
    "choose exactly one input source: --input <csv> OR --postgres-url + (--query | --query-file)";

class ResolveAnalyzeInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, a DATABASE_URL inherited from the runner's environment would turn the rows
    // that name no connection into postgres rows.
    env_.unset("DATABASE_URL");
    std::ofstream(dir_ / "query.sql") << "select 1\n";
    // A lone 0xE9 byte followed by a newline is no valid UTF-8 sequence, which the read-failure
    // row relies on.
    std::ofstream(dir_ / "latin1.sql") << "select '\xe9'\n";
  }

  // The outcome as text: "csv <path> export <path|->" or "error: <message>".
  static std::string outcome(const options::AnalyzeArgs& args) {
    // Only base::Error becomes an outcome. Any other exception leaves this function and fails the
    // test.
    try {
      AnalyzeInput in = resolve_analyze_input(args);
      // "-" stands for an input with no exported CSV, as in the plain --input rows.
      return "csv " + in.csv_path.string() + " export " + (in.exported_csv ? in.exported_csv->string() : "-");
    } catch (const base::Error& e) {
      return "error: " + e.message();
    }
  }

  base::testing::ScopedEnv env_;
  base::testing::ScratchDir scratch_;
  // Members initialise in declaration order, so scratch_ already exists when dir_ reads its path.
  // Declaring dir_ above scratch_ would read an unconstructed object.
  const fs::path dir_ = scratch_.path();
};

// Judging by the row names, the second field of a row is the DATABASE_URL it sets. Empty braces
// leave the variable unset, while "" sets it to an empty string.
TEST_F(ResolveAnalyzeInput, OptionTable) {
  using Row = testing::OptionCase<options::AnalyzeArgs>;
  const std::string query_file = (dir_ / "query.sql").string();
  const std::string latin1_file = (dir_ / "latin1.sql").string();
  // This file is never written, so reading it fails with the system's "No such file or directory".
  const std::string missing_file = (dir_ / "missing.sql").string();
  const Row rows[] = {
      {"input alone", {}, [](auto& a) { a.input = "data.csv"; }, "csv data.csv export -"},
      // The file is used and the variable is not even looked at.
      {"input with DATABASE_URL", "postgresql://ignored", [](auto& a) { a.input = "data.csv"; },
       "csv data.csv export -"},
      {"input with require",
       {},
       [](auto& a) {
         a.input = "data.csv";
         a.postgres_ssl_mode = PostgresSslMode::Require;
       },
       "error: " + kInputSource},
      {"input with disable",
       {},
       [](auto& a) {
         a.input = "data.csv";
         a.postgres_ssl_mode = PostgresSslMode::Disable;
       },
       "error: " + kInputSource},
      {"input with url",
       {},
       [](auto& a) {
         a.input = "data.csv";
         a.postgres_url = kNoServer;
       },
       "error: " + kInputSource},
      {"input with query",
       {},
       [](auto& a) {
         a.input = "data.csv";
         a.query = "select 1";
       },
       "error: " + kInputSource},
      {"input with query file",
       {},
       [&](auto& a) {
         a.input = "data.csv";
         a.query_file = query_file;
       },
       "error: " + kInputSource},
      {"input with ca file",
       {},
       [](auto& a) {
         a.input = "data.csv";
         a.postgres_ca_file = "ca.pem";
       },
       "error: " + kInputSource},
      {"nothing at all", {}, [](auto&) {}, "error: " + kInputSource},
      {"query without connection",
       {},
       [](auto& a) { a.query = "select 1"; },
       "error: --query/--query-file require --postgres-url (or DATABASE_URL env var)"},
      {"query file without connection",
       {},
       [&](auto& a) { a.query_file = query_file; },
       "error: --query/--query-file require --postgres-url (or DATABASE_URL env var)"},
      {"DATABASE_URL that is not UTF-8 counts as unset", "host=\xff", [](auto& a) { a.query = "select 1"; },
       "error: --query/--query-file require --postgres-url (or DATABASE_URL env var)"},
      {"url, query and query file",
       {},
       [&](auto& a) {
         // A URL with both a query and a query file is a second way of naming two sources, so it
         // gets the input-source error rather than a query error.
         a.postgres_url = kNoServer;
         a.query = "select 1";
         a.query_file = query_file;
       },
       "error: " + kInputSource},
      {"url without query",
       {},
       [](auto& a) { a.postgres_url = kNoServer; },
       "error: postgres analyze requires one of --query or --query-file"},
      {"empty DATABASE_URL counts as set", "", [](auto&) {},
       "error: postgres analyze requires one of --query or --query-file"},
      // The query file is read before any connection is tried.
      {"missing query file",
       {},
       [&](auto& a) {
         a.postgres_url = kNoServer;
         a.query_file = missing_file;
       },
       "error: failed to read query file '" + missing_file + "': No such file or directory"},
      {"query file that is not UTF-8",
       {},
       [&](auto& a) {
         a.postgres_url = kNoServer;
         a.query_file = latin1_file;
       },
       "error: failed to read query file '" + latin1_file + "': stream did not contain valid UTF-8"},
      // The CA file is opened for prefer and require only, before connecting.
      {"missing ca file with prefer",
       {},
       [](auto& a) {
         // No SSL mode is set here, and the row's name calls that prefer. The CA file is opened,
         // and fails, before any socket is tried.
         a.postgres_url = kNoServer;
         a.query = "select 1";
         a.postgres_ca_file = "/nonexistent/ca.pem";
       },
       "error: failed to connect to postgres: failed to open --postgres-ca-file '/nonexistent/ca.pem': "
       "No such file or directory"},
      {"missing ca file with disable is never opened",
       {},
       [](auto& a) {
         // Disable never opens the CA file, so the failure comes from the socket instead.
         a.postgres_url = kNoServer;
         a.query = "select 1";
         a.postgres_ca_file = "/nonexistent/ca.pem";
         a.postgres_ssl_mode = PostgresSslMode::Disable;
       },
       "error: failed to connect to postgres: non-tls connect error: connection to server on socket ..."},
      {"DATABASE_URL is the connection", kNoServer,
       [&](auto& a) {
         a.query_file = query_file;
         a.postgres_ssl_mode = PostgresSslMode::Disable;
       },
       "error: failed to connect to postgres: non-tls connect error: connection to server on socket "
       "\"/nonexistent-tallowmere-socket-dir/.s.PGSQL.1\" failed: No such file or directory..."},
  };
  // Each row's outcome is compared with its expected text, with env_ passed in for the rows that
  // set DATABASE_URL.
  testing::expect_outcomes(env_, std::span<const Row>(rows), outcome);
}

}  // namespace
}  // namespace tallowmere::inputs
