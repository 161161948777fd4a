#include "factor_cli/factors/factor_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/test_files.h"

namespace tallowmere::factors {
namespace {

namespace fs = std::filesystem;
using factor_core::FactorTable;

base::Date date(int y, int m, int d) { return base::Date::from_ymd(y, m, d).value(); }

class FactorTableFile : public ::testing::Test {
 protected:
  fs::path write(const std::string& text) {
    const fs::path path = dir_ / ("factors" + std::to_string(count_++) + ".csv");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string error(const std::string& text) {
    return base::testing::error_of([&] { read_factor_table(write(text)); });
  }
  base::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
  int count_ = 0;
};

// Which column holds the dates, and the factor names, as written, in header order.
TEST_F(FactorTableFile, DateColumnAndFactorNames) {
  struct Case {
    std::string header;
    std::string row;
    std::vector<std::string> names;
    std::vector<double> values;
  };
  const Case cases[] = {
      {"Date,MKT,SMB", "2024-01-02,1,2", {"MKT", "SMB"}, {1, 2}},
      {"MKT,DATE,SMB", "1,2024-01-02,2", {"MKT", "SMB"}, {1, 2}},
      {"day,MKT", "2024-01-02,1", {"MKT"}, {1}},
      // A padded "date" is not the date column: the first column is, and " date" a factor.
      {"x, date,MKT", "2024-01-02,1,2", {" date", "MKT"}, {1, 2}},
      {"MKT,dAtE,date", "1,2024-01-02,2", {"MKT", "date"}, {1, 2}},
      {"date,\"a,b\", c ", "2024-01-02,1,2", {"a,b", " c "}, {1, 2}},
  };
  for (const auto& c : cases) {
    const FactorTable table = read_factor_table(write(c.header + "\n" + c.row + "\n"));
    EXPECT_EQ(table.factor_names, c.names) << c.header;
    EXPECT_EQ(table.dates, std::vector<base::Date>{date(2024, 1, 2)}) << c.header;
    EXPECT_EQ(table.rows.at(date(2024, 1, 2)), c.values) << c.header;
  }
}

// Cells are trimmed (Unicode white space too); a repeated date is listed twice and holds its last
// record's values; empty lines and CR line ends are fine.
TEST_F(FactorTableFile, RowsAndCells) {
  const FactorTable table =
      read_factor_table(write("date,A,B,C,D\r\n"
                              " 2024-01-03 , 1.5 ,-2e-3,INF,+.5\r\n"
                              "\r\n"
                              "2024-01-02,\xC2\xA0"
                              "7,-1e-2,nan,+3\r\n"
                              "2024-01-03,7,8,9,10\n"));
  EXPECT_EQ(table.factor_names, (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(table.dates, (std::vector<base::Date>{date(2024, 1, 3), date(2024, 1, 2), date(2024, 1, 3)}));
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(table.rows.at(date(2024, 1, 3)), (std::vector<double>{7, 8, 9, 10}));
  const auto& second = table.rows.at(date(2024, 1, 2));
  EXPECT_EQ(second[0], 7.0);
  EXPECT_EQ(second[1], -0.01);
  EXPECT_TRUE(std::isnan(second[2]));
  EXPECT_EQ(second[3], 3.0);

  const FactorTable first = read_factor_table(write("date,A,B,C,D\n 2024-01-03 , 1.5 ,-2e-3,INF,+.5\n"));
  EXPECT_EQ(first.rows.at(date(2024, 1, 3)),
            (std::vector<double>{1.5, -0.002, std::numeric_limits<double>::infinity(), 0.5}));
}

// A factor cell that is not a number is refused with its text, factor column, line and date: as 0
// it would be a factor move the file does not hold. A gap (NA, empty) is no value either.
TEST_F(FactorTableFile, CellsThatAreNoNumbers) {
  for (const std::string cell : {"abc", "NA", "", "1,000", "$5", "5%"}) {
    const fs::path path = write("Date,MKT,SMB\n2024-01-02,0.01,0.02\n 2024-01-03 ,0.01,\"" + cell + "\"\n");
    EXPECT_EQ(
        base::testing::error_of([&] { read_factor_table(path); }),
        "value '" + cell + "' of factor column 'SMB' on line 3 of --factors '" + path.string() +
            "' (date '2024-01-03') is not a number; write factor values as plain numbers such as 0.0123, "
            "or remove that date's row")
        << cell;
  }
}

TEST_F(FactorTableFile, Failures) {
  const std::pair<std::string, std::string> cases[] = {
      {"date\n2024-01-02\n", "factors CSV must contain date plus at least one factor column"},
      {"", "factors CSV must contain date plus at least one factor column"},
      {"date,MKT\n", "factors CSV has no rows"},
      {"date,MKT\n\n\n", "factors CSV has no rows"},
      {"date,MKT,SMB\n2024-01-02,1\n",
       "CSV error: record 1 (line: 2, byte: 13): found record with 2 fields, but the previous record has 3 "
       "fields"},
      {"date,MKT\n2024-01-02,1\n2024-01-03,1,2\n",
       "CSV error: record 2 (line: 3, byte: 22): found record with 3 fields, but the previous record has 2 "
       "fields"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error(text), message) << text;

  // A date that does not read names its cell (trimmed), the date column as written, the line the
  // record starts on and the file.
  const std::pair<std::string, std::string> dates[] = {
      {"date,MKT\n01/02/2024,1\n", "value '01/02/2024' of date column 'date' on line 2"},
      {"Date,MKT\n2024-01-02,1\n  2024-02-30  ,1\n", "value '2024-02-30' of date column 'Date' on line 3"},
      {"date,MKT\n2024-01-02 00:00:00,1\n", "value '2024-01-02 00:00:00' of date column 'date' on line 2"},
      {"MKT,DATE\n1,Jan 2 2024\n", "value 'Jan 2 2024' of date column 'DATE' on line 2"},
      // Without a "date" header the first column holds the dates, whatever it is called.
      {"MKT,SMB\n0.01,0.02\n", "value '0.01' of date column 'MKT' on line 2"},
      {"date,MKT\r\n2024-01-02,1\r\n\r\n,1\r\n", "value '' of date column 'date' on line 4"},
  };
  for (const auto& [text, place] : dates) {
    const fs::path path = write(text);
    EXPECT_EQ(base::testing::error_of([&] { read_factor_table(path); }),
              place + " of --factors '" + path.string() + "' is not a date; dates are written YYYY-MM-DD")
        << text;
  }

  // regression.json keys the betas by factor name, so a name may stand on one factor column
  // only (the header alone decides, before any record); the date column and names that differ
  // as written do not count.
  for (const std::string header : {"date,MKT,MKT", "MKT,date,SMB,MKT", "day,MKT,MKT"}) {
    const fs::path path = write(header + "\n");
    try {
      read_factor_table(path);
      ADD_FAILURE() << header;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "factor column 'MKT' appears more than once in --factors '" + path.string() +
                                 "'; give every factor column its own name");
    }
  }
  for (const std::string header : {"date,date,MKT", "DATE,date,MKT", "date,MKT, MKT", "date,MKT,mkt"}) {
    EXPECT_EQ(read_factor_table(write(header + "\n2024-01-02,1,2\n")).factor_names.size(), 2u) << header;
  }

  try {
    read_factor_table(dir_ / "missing.csv");
    ADD_FAILURE() << "expected a failure";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "No such file or directory");
  }
}

}  // namespace
}  // namespace tallowmere::factors
