#include "factor_io/readers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "base/test_files.h"

namespace tallowmere::factor_io {
namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch directory, and cases in one test overwrite the same input.csv in
// turn.
class Readers : public ::testing::Test {
 protected:
  // Written in binary mode so that bytes such as a lone \xff and a \r\n ending reach the reader
  // unchanged; the default name makes each call replace the previous case's file.
  fs::path file(const std::string& content, const std::string& name = "input.csv") {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }
  // Writes `content` and returns the message of the error that `read` throws on it, for cases
  // whose expected result is an error.
  template <typename F>
  std::string error_of(F&& read, const std::string& content) {
    return base::testing::error_of([&] { read(file(content)); });
  }
  // Declared before dir_ so that it is built first: members are initialized in declaration order,
  // and dir_ reads its path.
  base::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
};

base::Date ymd(int y, int m, int d) { return base::Date::from_ymd(y, m, d).value(); }

// read_prices_csv has a default second argument, which a function passed as a value does not
// carry, so this one-argument wrapper is what error_of can call with a path.
std::vector<PricePoint> read_prices(const fs::path& path) { return read_prices_csv(path); }

TEST_F(Readers, PriceErrors) {
  const std::string header = "date,ticker,close\n";
  struct Case {
    std::string content;
    std::string message;
  };
  // Byte offsets are where the failing record starts: 18 is the length of the "Date,Ticker,Close"
  // header and its newline, and 35 is 18 plus the 17 bytes of the first data row. Header names are
  // case-sensitive, so "Date" leaves `date` missing, named first because it is declared first; a
  // file with no data row is reported as empty before its columns are checked.
  const Case cases[] = {
      {"", "prices file is empty"},
      {header, "prices file is empty"},
      {"Date,Ticker,Close\n", "prices file is empty"},
      {"Date,Ticker,Close\n2024-01-02,ABC,1\n",
       "CSV deserialize error: record 1 (line: 2, byte: 18): missing field `date`"},
      {"ticker,date\nABC,2024-01-02\n",
       "CSV deserialize error: record 1 (line: 2, byte: 12): missing field `close`"},
      {header + "2024-01-02,ABC,1\n2024-01-03,ABC\n",
       "CSV error: record 2 (line: 3, byte: 35): found record with 2 fields, but the previous record has 3 "
       "fields"},
      {"date,ticker,close,date\n2024-01-02,ABC,1,2024-01-02\n",
       "CSV deserialize error: record 1 (line: 2, byte: 23): duplicate field `date`"},
      // The record's columns are checked before any cell is read: the repeated column comes
      // before the close that is no number.
      {"close,ticker,close\nx,ABC,1\n",
       "CSV deserialize error: record 1 (line: 2, byte: 19): duplicate field `close`"},
      {header + "2024-01-02,A\xff,1\n",
       "CSV deserialize error: record 1 (line: 2, byte: 18): invalid utf-8: invalid UTF-8 in field 1 near "
       "byte index 1"},
      // Rows whose closes are all missing leave no price.
      {header + "2024-01-02,ABC,  \n2024-01-03,ABC,NA\n",
       "every close in the prices file is missing (empty or a marker such as NA); give the closes as "
       "numbers"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_prices, c.content), c.message) << c.content;
  // The lambda ignores the path it is given and reads a file that was never written, so the
  // message is the operating system's text alone.
  EXPECT_EQ(error_of([&](const fs::path&) { read_prices_csv(dir_ / "missing.csv"); }, ""),
            "No such file or directory");
}

// A date that does not read keeps its place apart from the parser's text, so that the command
// can name the cell, its line and the file in one line.
TEST_F(Readers, PriceDateErrors) {
  struct Case {
    std::string rows;  // after the header "date,ticker,close"
    std::string reason;
    std::string cell;
    uint64_t line;
  };
  const Case cases[] = {
      {"Jan 1 2000,ABC,1\n", "input contains invalid characters", "Jan 1 2000", 2},
      {"2024/01/02,ABC,1\n", "input contains invalid characters", "2024/01/02", 2},
      {"01/02/2024,ABC,1\n", "input contains invalid characters", "01/02/2024", 2},
      {"2024-01-02 00:00:00,ABC,1\n", "trailing input", "2024-01-02 00:00:00", 2},
      {"2024-01-02T00:00:00Z,ABC,1\n", "trailing input", "2024-01-02T00:00:00Z", 2},
      {"2024-01,ABC,1\n", "premature end of input", "2024-01", 2},
      {"2024-13-01,ABC,1\n", "input is out of range", "2024-13-01", 2},
      {"2024-02-30,ABC,1\n", "input is out of range", "2024-02-30", 2},
      {" ,ABC,1\n", "premature end of input", "", 2},
      // The date is read before the close, and is named first.
      {"xx,ABC,y\n", "input contains invalid characters", "xx", 2},
      {"xx,ABC,NA\n", "input contains invalid characters", "xx", 2},
      // The line is the one the record starts on: after a good row, an empty line, and a
      // quoted field that spans two lines.
      {"2024-01-02,ABC,1\n\n  20240103 ,ABC,1\n", "input contains invalid characters", "20240103", 4},
      {"2024-01-02,\"A\nB\",1\n3 Jan 2024,ABC,1\n", "input contains invalid characters", "3 Jan 2024", 4},
  };
  // A read that returns is a failure; an error other than CellError escapes the loop and fails the
  // test.
  for (const auto& c : cases) {
    try {
      read_prices_csv(file("date,ticker,close\n" + c.rows));
      ADD_FAILURE() << c.rows;
    } catch (const CellError& e) {
      EXPECT_EQ(e.message(), c.reason) << c.rows;
      EXPECT_EQ(e.place().cell, c.cell) << c.rows;
      EXPECT_EQ(e.place().line, c.line) << c.rows;
      EXPECT_EQ(e.place().column, "date") << c.rows;
    }
  }

  // The command's line: the cell is cut to 80 bytes, the path shown as text.
  auto date_place = [](std::string column, uint64_t line, std::string cell) {
    // Built with the same fields date_in fills, so the text describe_cell_error makes from it is
    // the one a bad date produces.
    return CellError::Place{.expected = CellError::Expected::Date,
                            .role = "date",
                            .column = std::move(column),
                            .line = line,
                            .cell = std::move(cell),
                            .ticker = "",
                            .date = "",
                            .hint = std::string(kDateHint)};
  };
  const CellError month("input contains invalid characters", date_place("date", 2, "Jan 1 2000"));
  EXPECT_EQ(describe_cell_error(month, "--prices", "data/p.csv"),
            "value 'Jan 1 2000' of date column 'date' on line 2 of --prices 'data/p.csv' is not a date; "
            "dates are written YYYY-MM-DD");
  // A 100-byte cell is shown as its first 77 bytes plus "...", 80 bytes in all; the column name
  // comes from the place, so "Day" replaces "date".
  const CellError long_cell("input contains invalid characters",
                            date_place("Day", 12, std::string(100, 'x')));
  EXPECT_EQ(describe_cell_error(long_cell, "--factors", "f.csv"),
            "value '" + std::string(77, 'x') +
                "...' of date column 'Day' on line 12 of --factors 'f.csv' is "
                "not a date; dates are written YYYY-MM-DD");
}

// A number cell that does not read names its text, column, line and row: the ticker and, in
// prices, the date. A weight must be given (NA and an empty cell are bad weights); an empty or NA
// cell of holdings is an absent one, any other text is refused.
TEST_F(Readers, NumberCellErrors) {
  using Read = void (*)(const fs::path&);
  // Capture-less lambdas convert to a plain function pointer, which lets the three readers share
  // one Case type and drops their return values.
  const Read prices = [](const fs::path& p) { read_prices_csv(p); };
  const Read portfolio = [](const fs::path& p) { read_portfolio_csv(p); };
  const Read holdings = [](const fs::path& p) { read_holdings_as_weights_csv(p); };
  const std::string close_hint =
      "is not a number; write closes as plain numbers such as 101.5, and a missing price as NA or an empty "
      "cell";
  const std::string weight_hint =
      "is not a number; give each ticker's weight as a plain number such as 0.25, or remove its row";
  const std::string holdings_hint =
      "is not a number; write it as a plain number such as 1250.5, or leave the cell empty";
  struct Case {
    Read read;
    std::string content;
    std::string message;
  };
  // A quoted "1,5" reaches the parser as one cell and is refused, as is lowercase "na", which is
  // not taken as a missing marker. Prices rows show their date; portfolio and holdings rows show
  // only the ticker.
  const Case cases[] = {
      {prices, "date,ticker,close\n2024-01-02,ABC,1\n2024-01-03,ABC,1.5x\n",
       "value '1.5x' of column 'close' on line 3 of --x 'f.csv' (ticker 'ABC', date '2024-01-03') " +
           close_hint},
      {prices, "ticker,close,date\nABC,\"1,5\",2024-01-02\n",
       "value '1,5' of column 'close' on line 2 of --x 'f.csv' (ticker 'ABC', date '2024-01-02') " +
           close_hint},
      {prices, "date,ticker,close\n2024-01-02,ABC,na\n",
       "value 'na' of column 'close' on line 2 of --x 'f.csv' (ticker 'ABC', date '2024-01-02') " +
           close_hint},
      {portfolio, "ticker,weight\nAAA,0.5\nBBB,NA\n",
       "value 'NA' of column 'weight' on line 3 of --x 'f.csv' (ticker 'BBB') " + weight_hint},
      {portfolio, "ticker,weight\nAAA, \n",
       "value '' of column 'weight' on line 2 of --x 'f.csv' (ticker 'AAA') " + weight_hint},
      {holdings, "ticker,shares,price\nAAA,10,$5\n",
       "value '$5' of column 'price' on line 2 of --x 'f.csv' (ticker 'AAA') " + holdings_hint},
      {holdings, "ticker,market_value\nAAA,12k\n",
       "value '12k' of column 'market_value' on line 2 of --x 'f.csv' (ticker 'AAA') " + holdings_hint},
  };
  for (const auto& c : cases) {
    try {
      c.read(file(c.content));
      ADD_FAILURE() << c.content;
    } catch (const CellError& e) {
      EXPECT_EQ(describe_cell_error(e, "--x", "f.csv"), c.message) << c.content;
    }
  }
}

// Panels exported from R, spreadsheets or databases mark a missing close NA, #N/A, NULL or leave
// it empty: such a row is no price, and the reader lists it apart with its ticker, date and line.
TEST_F(Readers, MissingClosesAreListedApart) {
  std::vector<MissingClose> missing;
  // The quotes around NULL are removed and " #N/A " is trimmed before the cell is judged, so both
  // count as missing, as does "None".
  const auto prices = read_prices_csv(file("date,ticker,close\n"
                                           "2024-01-02,AAA,10\n"
                                           "2024-01-02,BBB,NA\n"
                                           "2024-01-03,AAA,\n"
                                           "2024-01-03,BBB,20\n"
                                           "2024-01-04,AAA, #N/A \n"
                                           "2024-01-04,BBB,\"NULL\"\n"
                                           "2024-01-05,AAA,None\n"
                                           "2024-01-05,BBB,21\n"),
                                      &missing);
  EXPECT_EQ(prices,
            (std::vector<PricePoint>{
                {"AAA", ymd(2024, 1, 2), 10}, {"BBB", ymd(2024, 1, 3), 20}, {"BBB", ymd(2024, 1, 5), 21}}));
  EXPECT_EQ(missing, (std::vector<MissingClose>{{"BBB", ymd(2024, 1, 2), 3},
                                                {"AAA", ymd(2024, 1, 3), 4},
                                                {"AAA", ymd(2024, 1, 4), 6},
                                                {"BBB", ymd(2024, 1, 4), 7},
                                                {"AAA", ymd(2024, 1, 5), 8}}));
}

TEST_F(Readers, PricesAreTrimmedAndKeptAsWritten) {
  // The volume column is ignored, header names are trimmed before they are matched, and rows keep
  // file order although the dates go backwards; closes of 0, -3, NaN and inf are all returned, and
  // the quoted "A,B" keeps its comma.
  const auto prices =
      read_prices_csv(file(" date , ticker , close , volume\n"
                           " 2024-01-02 , ABC , 10.5 , 7\n"
                           "2024-01-01,ABC,0,1\n"
                           "2024-01-01,ZZ,-3,1\n"
                           "2024-01-01,ABC,NaN,1\n"
                           "\"2024-01-03\",\"A,B\",inf,1\r\n"));
  ASSERT_EQ(prices.size(), 5u);
  EXPECT_EQ(prices[0], (PricePoint{"ABC", ymd(2024, 1, 2), 10.5}));
  EXPECT_EQ(prices[1].close, 0.0);
  EXPECT_EQ(prices[2].close, -3.0);
  EXPECT_TRUE(std::isnan(prices[3].close));
  EXPECT_EQ(prices[4].ticker, "A,B");
  EXPECT_TRUE(std::isinf(prices[4].close));
}

TEST_F(Readers, Portfolio) {
  // A header alone is empty; a missing weight column is reported on the first data record, at byte
  // 7, the length of "ticker" and its newline.
  EXPECT_EQ(error_of(read_portfolio_csv, "ticker,weight\n"), "portfolio file is empty");
  EXPECT_EQ(error_of(read_portfolio_csv, "ticker\nAAA\n"),
            "CSV deserialize error: record 1 (line: 2, byte: 7): missing field `weight`");
  // Columns in reverse order, a repeated ticker, a negative weight and nan are all returned as
  // written.
  const auto weights = read_portfolio_csv(file("weight,ticker\n0.1,AAA\n-2,BBB\n0.3,AAA\nnan,CCC\n"));
  ASSERT_EQ(weights.size(), 4u);
  EXPECT_EQ(weights[0], (PortfolioWeight{"AAA", 0.1}));
  EXPECT_EQ(weights[1], (PortfolioWeight{"BBB", -2.0}));
  EXPECT_EQ(weights[2], (PortfolioWeight{"AAA", 0.3}));
  EXPECT_TRUE(std::isnan(weights[3].weight));
}

TEST_F(Readers, Holdings) {
  const std::string none = "holdings file '" + (dir_ / "input.csv").string() +
                           "' has no positive positions; expected ticker + market_value or shares*price";
  struct Case {
    std::string content;
    std::vector<PortfolioWeight> weights;
    std::string message;
  };
  // Worked shares: 10x5=50 and 30x5=150 sum to 200, giving 0.25 and 0.75. With nan, -1, 3 and 1,
  // the first two are not above 0 and are dropped, leaving 0.75 and 0.25 with the repeated C kept.
  // Shares without a price multiply by an absent 0. Two values of 1e308 sum past the largest
  // double yet still get 0.5 each.
  const Case cases[] = {
      {"ticker,market_value\nA,0\nB,0\n", {}, none},
      {"ticker,shares,price\nA,10,5\nB,30,5\n", {{"A", 0.25}, {"B", 0.75}}, ""},
      // A present market value wins even when it is 0; an empty one is absent.
      {"ticker,shares,price,market_value\nA,10,5,0\nB,10,5,\n", {{"B", 1.0}}, ""},
      {"ticker,shares\nA,10\n", {}, none},
      {"ticker,market_value\nA,nan\nB,-1\nC,3\nC,1\n", {{"C", 0.75}, {"C", 0.25}}, ""},
      // An NA cell is absent, as an empty one is.
      {"ticker,shares,price,market_value\nA,10,5,NA\nB,NULL,5,#N/A\n", {{"A", 1.0}}, ""},
      {"shares\n1\n", {}, "CSV deserialize error: record 1 (line: 2, byte: 7): missing field `ticker`"},
      {"ticker,price,price\nA,1,2\n",
       {},
       "CSV deserialize error: record 1 (line: 2, byte: 19): duplicate field `price`"},
      {"ticker,market_value\n", {}, none},
      // Finite values whose sum overflows still get their shares.
      {"ticker,market_value\nAAA,1e308\nBBB,1e308\n", {{"AAA", 0.5}, {"BBB", 0.5}}, ""},
      {"ticker,market_value\nAAA,1e308\nBBB,-5\nCCC,1e308\nDDD,1e308\nEEE,1e308\n",
       {{"AAA", 0.25}, {"CCC", 0.25}, {"DDD", 0.25}, {"EEE", 0.25}},
       ""},
  };
  // Each case fills either `got` or `message`, and both are compared, so an error case also checks
  // that nothing was returned.
  for (const auto& c : cases) {
    std::vector<PortfolioWeight> got;
    std::string message;
    try {
      got = read_holdings_as_weights_csv(file(c.content));
    } catch (const base::Error& e) {
      message = e.message();
    }
    EXPECT_EQ(message, c.message) << c.content;
    EXPECT_EQ(got, c.weights) << c.content;
  }
}

TEST_F(Readers, RetainWeekdayPrices) {
  // 2024-01-05 is a Friday and 2024-01-08 a Monday; the weekend rows between them are dropped and
  // the rest keep their order.
  std::vector<PricePoint> prices = {{"A", ymd(2024, 1, 5), 1},
                                    {"A", ymd(2024, 1, 6), 2},
                                    {"A", ymd(2024, 1, 7), 3},
                                    {"A", ymd(2024, 1, 8), 4}};
  retain_weekday_prices(prices);
  EXPECT_EQ(prices, (std::vector<PricePoint>{{"A", ymd(2024, 1, 5), 1}, {"A", ymd(2024, 1, 8), 4}}));
}

}  // namespace
}  // namespace tallowmere::factor_io
