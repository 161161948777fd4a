// The investigation's query mode against the real server: one export, split by a date column
// into a previous-window file (base) and a current-window file (new).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/tempfile.h"
#include "factor_cli/inputs/investigate_inputs.h"
#include "pg_test_support.h"

namespace tallowmere::pgtest {
namespace {

using inputs::InvestigateInputs;

// Dates as text in several forms, with rows that must go nowhere: an empty date, an unreadable
// one, and dates before and after both windows.
const std::string kOrders =
    "select * from (values "
    "(1, '2024-02-01', 'North', 'a,b'), "
    "(2, '2024-02-29T23:59:59Z', 'South', ''), "
    "(3, '2024-03-01', 'North', 'q\"uote'), "
    "(4, '2024-03-31 10:00:00', 'West', E'multi\\nline'), "
    "(5, '', 'East', 'x'), "
    "(6, 'not a date', 'East', 'y'), "
    "(7, '2024-01-31', 'East', 'z'), "
    "(8, '2024-04-01', 'East', 'w'), "
    "(9, '  2024-03-15  ', 'South', 'v')"
    ") as t(id, order_date, region, note)";

// A fixed "today", so the default windows are the last complete month (March) as current and the
// month before it (February) as previous.
const base::Date kToday = base::Date::from_ymd(2024, 4, 10).value();

class PgInvestigate : public PgTest {
 protected:
  // Query-mode arguments that require TLS and verify against the test CA. The windows and the date
  // column keep their defaults unless a test sets them.
  options::InvestigateArgs args(const std::string& query) {
    options::InvestigateArgs a;
    a.postgres_url = pg("pg_url");
    a.postgres_ssl_mode = options::PostgresSslMode::Require;
    a.postgres_ca_file = pg("pg_ca");
    a.query = query;
    return a;
  }
  // Returns the message of the base::Error. When nothing throws, it records a failure and returns
  // "", so the caller's comparison fails as well.
  static std::string failure(const options::InvestigateArgs& a) {
    try {
      inputs::resolve_investigate_inputs(a, kToday);
    } catch (const base::Error& e) {
      return e.message();
    }
    ADD_FAILURE() << "no error";
    return "";
  }
  // The three files a query-mode run leaves: the export and the two window files.
  void expect_three_files() {
    // The names are sorted, so the order is the export ("analyze"), then the base window file,
    // then the new window file. Masking with 07777 checks that the mode is exactly owner read and
    // write.
    std::vector<std::string> files = temp_files();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].rfind("tallowmere_analyze_", 0), 0u);
    EXPECT_EQ(files[1].rfind("tallowmere_investigate_base_", 0), 0u);
    EXPECT_EQ(files[2].rfind("tallowmere_investigate_new_", 0), 0u);
    for (const std::string& f : files) {
      struct stat st {};
      ASSERT_EQ(::stat((tmp() / f).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    }
    // Both window files carry the same stamp.
    EXPECT_EQ(files[1].substr(std::string("tallowmere_investigate_base_").size()),
              files[2].substr(std::string("tallowmere_investigate_new_").size()));
  }
};

// Rows 1 and 2 fall in February and rows 3, 4 and 9 in March. Row 2 counts for February 29 despite
// its time of day. Row 9 is read despite its spaces but written as it came. Rows 5 to 8 (empty,
// unreadable, January 31, April 1) reach neither file. Rows keep their source order.
TEST_F(PgInvestigate, DetectsTheDateColumnAndSplitsTheLastCompleteMonth) {
  InvestigateInputs in = inputs::resolve_investigate_inputs(args(kOrders), kToday);
  EXPECT_EQ(in.base.parent_path(), tmp());
  EXPECT_EQ(in.base_label, "postgres query (order_date) previous window 2024-02-01..2024-02-29");
  EXPECT_EQ(in.new_label, "postgres query (order_date) current window 2024-03-01..2024-03-31");
  // Fields go through unchanged; the writer quotes only what needs quoting.
  EXPECT_EQ(slurp(in.base),
            "id,order_date,region,note\n"
            "1,2024-02-01,North,\"a,b\"\n"
            "2,2024-02-29T23:59:59Z,South,\n");
  EXPECT_EQ(slurp(in.new_),
            "id,order_date,region,note\n"
            "3,2024-03-01,North,\"q\"\"uote\"\n"
            "4,2024-03-31 10:00:00,West,\"multi\nline\"\n"
            "9,  2024-03-15  ,South,v\n");
  expect_three_files();
}

// February 29 and March 1 lie in both windows, and both rows land only in the base file. Rows 4
// and 9 lie only in the current window.
TEST_F(PgInvestigate, OverlappingWindowsSendTheOverlapToTheBaseOnly) {
  options::InvestigateArgs a = args(kOrders);
  a.date_column = "ORDER_DATE";  // resolved against the header: the labels use its spelling
  a.current_start = "2024-02-15";
  a.current_end = "2024-03-31";
  a.previous_start = "2024-02-01";
  a.previous_end = "2024-03-01";
  InvestigateInputs in = inputs::resolve_investigate_inputs(a, kToday);
  EXPECT_EQ(in.base_label, "postgres query (order_date) previous window 2024-02-01..2024-03-01");
  EXPECT_EQ(in.new_label, "postgres query (order_date) current window 2024-02-15..2024-03-31");
  EXPECT_EQ(slurp(in.base),
            "id,order_date,region,note\n"
            "1,2024-02-01,North,\"a,b\"\n"
            "2,2024-02-29T23:59:59Z,South,\n"
            "3,2024-03-01,North,\"q\"\"uote\"\n");
  EXPECT_EQ(slurp(in.new_),
            "id,order_date,region,note\n"
            "4,2024-03-31 10:00:00,West,\"multi\nline\"\n"
            "9,  2024-03-15  ,South,v\n");
}

// Each row clears tmp() first, so expect_three_files sees only this run's files. The error comes
// after the export and both window files are written, and the files stay. In the backwards window,
// March 31 to March 1 holds nothing, while rows 1 and 2 still fill the previous window.
TEST_F(PgInvestigate, AnEmptySideIsAnErrorAndTheFilesStay) {
  struct Row {
    const char* name;
    const char* current_start;
    const char* current_end;
    const char* previous_start;
    const char* previous_end;
    const char* message;
  };
  const Row rows[] = {
      {"nothing previous", "2024-03-01", "2024-03-31", "2023-01-01", "2023-01-31",
       "period windows contain no comparable rows from postgres query (previous=0, current=3)"},
      {"nothing current", "2025-01-01", "2025-01-31", "2024-02-01", "2024-02-29",
       "period windows contain no comparable rows from postgres query (previous=2, current=0)"},
      // Explicit windows are taken as typed: a backwards window holds no date.
      {"backwards current window", "2024-03-31", "2024-03-01", "2024-02-01", "2024-02-29",
       "period windows contain no comparable rows from postgres query (previous=2, current=0)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(tmp());
    fs::create_directory(tmp());
    options::InvestigateArgs a = args(kOrders);
    a.current_start = r.current_start;
    a.current_end = r.current_end;
    a.previous_start = r.previous_start;
    a.previous_end = r.previous_end;
    EXPECT_EQ(failure(a), r.message);
    expect_three_files();
  }
}

// The date column is matched after trimming the spaces around it, and the message lists the
// header's columns in order. Setting previous_end without current_start breaks a period rule. That
// error only appears once the export and date detection have succeeded.
TEST_F(PgInvestigate, ErrorsAfterTheExport) {
  struct Row {
    const char* name;
    std::string query;
    std::optional<std::string> date_column;
    std::optional<std::string> previous_end;
    std::string message;
  };
  const Row rows[] = {
      {"unknown date column", kOrders, std::string(" shipped_at "), std::nullopt,
       "date column 'shipped_at' not found. Available columns: id, order_date, region, note"},
      {"no date-like column", "select 1 as id, 'x' as name", std::nullopt, std::nullopt,
       "failed to auto-detect date column from postgres query output; pass --date-column"},
      // The period rules are checked after the export and the date column.
      {"period rule", kOrders, std::nullopt, std::string("2024-01-01"), "--current-start is required"},
      {"bad query", "select 1;", std::nullopt, std::nullopt,
       "failed to run COPY export for query: ERROR: syntax error at or near \";\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    options::InvestigateArgs a = args(r.query);
    a.date_column = r.date_column;
    a.previous_end = r.previous_end;
    EXPECT_EQ(failure(a), r.message);
  }
}

// NameSquatter takes every time-stamped "new" name ahead of the clock, so creating the
// current-window file fails with "File exists". The stamp taken from the message points to a file
// that still holds "keep\n", which shows it was not overwritten.
TEST_F(PgInvestigate, AnExistingWindowFileIsNeverOverwritten) {
  NameSquatter squatter(tmp(), "tallowmere_investigate_new_");
  std::string got = failure(args(kOrders));
  const std::string prefix = "failed to create '" + tmp().string() + "/tallowmere_investigate_new_";
  EXPECT_EQ(got.rfind(prefix, 0), 0u) << got;
  EXPECT_TRUE(got.ends_with(".csv': File exists")) << got;
  std::string stamp = got.substr(prefix.size(), got.find(".csv'") - prefix.size());
  EXPECT_EQ(slurp(tmp() / ("tallowmere_investigate_new_" + stamp + ".csv")), "keep\n");
}

}  // namespace
}  // namespace tallowmere::pgtest
