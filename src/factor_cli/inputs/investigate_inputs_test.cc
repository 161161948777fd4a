// The mode checks of the investigation inputs, which come before any file or network access.
// The query mode against a real server is tested in tests/pg.
#include "factor_cli/inputs/investigate_inputs.h"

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

using testing::kNoServer;
// The refusal for mixing the two input modes; several rows expect exactly this text.
const std::string kInputMode =
    "error: choose one input mode: (--base and --new) OR (--postgres-url + --query/--query-file)";
const std::string kMissing =
    "error: missing input: provide --base/--new OR --postgres-url (or DATABASE_URL) + --query/--query-file";

// Each test points TMPDIR at a fresh "tmp" subdirectory of its scratch directory. Any window file
// or export the code under test wrote would land there and be caught by the emptiness check at the
// end.
class ResolveInvestigateInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "tmp");
    env_.set("TMPDIR", (dir_ / "tmp").string());
  }
  // Turns one call into a single comparable string: either the two paths and two labels joined by
  // " | ", or the base::Error message prefixed with "error: ". A fixed date stands in for today.
  static std::string outcome(const options::InvestigateArgs& args) {
    try {
      InvestigateInputs in = resolve_investigate_inputs(args, base::Date::from_ymd(2024, 4, 10).value());
      return in.base.string() + " | " + in.new_.string() + " | " + in.base_label + " | " + in.new_label;
    } catch (const base::Error& e) {
      return "error: " + e.message();
    }
  }
  base::testing::ScopedEnv env_;
  base::testing::ScratchDir scratch_;
  // This initialiser reads scratch_, so dir_ must stay declared after scratch_.
  const fs::path dir_ = scratch_.path();
};

// Each row gives a case name, a second value handed to expect_outcomes together with env_, a
// change applied to default arguments, and the expected outcome string.
TEST_F(ResolveInvestigateInputs, ModeTable) {
  using Row = testing::OptionCase<options::InvestigateArgs>;
  const std::string missing_sql = (dir_ / "missing.sql").string();
  const Row rows[] = {
      // Nothing is opened in file mode, so files that do not exist are fine.
      {"two files",
       {},
       [](auto& a) {
         a.base = "a.csv";
         a.new_ = "b.csv";
       },
       "a.csv | b.csv | a.csv | b.csv"},
      {"two files with DATABASE_URL", kNoServer,
       [](auto& a) {
         a.base = "a.csv";
         a.new_ = "b.csv";
         // File mode opens nothing, so TLS settings naming an unreadable CA file make no
         // difference.
         a.postgres_ssl_mode = options::PostgresSslMode::Require;
         a.postgres_ca_file = "/nonexistent/ca.pem";
       },
       "a.csv | b.csv | a.csv | b.csv"},
      {"base alone",
       {},
       [](auto& a) { a.base = "a.csv"; },
       "error: --new is required when using file input mode"},
      {"new alone",
       {},
       [](auto& a) { a.new_ = "b.csv"; },
       "error: --base is required when using file input mode"},
      {"files and url without a query",
       {},
       [](auto& a) {
         a.base = "a.csv";
         a.new_ = "b.csv";
         a.postgres_url = kNoServer;
       },
       kInputMode},
      {"new alone and url",
       {},
       [](auto& a) {
         a.new_ = "b.csv";
         a.postgres_url = kNoServer;
       },
       kInputMode},
      {"query with base",
       {},
       [](auto& a) {
         a.query = "select 1";
         a.base = "a.csv";
       },
       kInputMode},
      {"query file with new, url, everything", kNoServer,
       [&](auto& a) {
         // The mode clash is reported before the query file is read, which is why a missing file
         // still yields the mode message.
         a.query_file = missing_sql;
         a.new_ = "b.csv";
         a.postgres_url = kNoServer;
       },
       kInputMode},
      {"nothing", {}, [](auto&) {}, kMissing},
      {"DATABASE_URL and no query", kNoServer, [](auto&) {},
       "error: postgres investigate requires one of --query or --query-file"},
      {"url and no query",
       {},
       [](auto& a) { a.postgres_url = kNoServer; },
       "error: postgres investigate requires one of --query or --query-file"},
      {"query without connection", {}, [](auto& a) { a.query = "select 1"; }, kMissing},
      {"query and query file",
       {},
       [&](auto& a) {
         // Having both query sources is refused before the query file is read, so the message
         // names the clash rather than the missing file.
         a.postgres_url = kNoServer;
         a.query = "select 1";
         a.query_file = missing_sql;
       },
       "error: use only one of --query or --query-file"},
      {"missing query file", kNoServer, [&](auto& a) { a.query_file = missing_sql; },
       "error: failed to read query file '" + missing_sql + "': No such file or directory"},
      // The export's error comes back unchanged.
      {"export fails",
       {},
       [](auto& a) {
         a.postgres_url = kNoServer;
         a.query = "select 1";
         // With TLS disabled, the connection failure is the plain non-TLS one, passed through
         // unchanged.
         a.postgres_ssl_mode = options::PostgresSslMode::Disable;
       },
       "error: failed to connect to postgres: non-tls connect error: connection to server on socket ..."},
  };
  testing::expect_outcomes(env_, std::span<const Row>(rows), outcome);
  // No row, the failed export included, leaves anything in the temporary directory.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

}  // namespace
}  // namespace tallowmere::inputs
