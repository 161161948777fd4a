// Readers of the factor commands' input files: prices, portfolio weights and holdings.
//
// Each file is CSV with a header record; every field, the header's included, is trimmed of ASCII
// white space; every record must be as long as the header. Columns are found by their exact
// (case-sensitive) header name in any order, other columns are ignored:
//   prices     date, ticker, close                   (all required)
//   portfolio  ticker, weight                        (both required)
//   holdings   ticker (required), shares, price, market_value (optional; an empty cell is absent)
//
// Callers may rely on:
//   - lists keep the file order; nothing is sorted, merged, de-duplicated or validated (closes of
//     0, negative or NaN, and weights as written, are returned as they are);
//   - a close that is empty or a missing-value marker (NA, NULL, ...: base::is_missing_marker)
//     is a missing price: its row is left out of the list and, when asked, listed apart; so is
//     an empty or marker cell of shares, price or market_value in holdings an absent one. A
//     missing weight is no missing price: it is a bad weight;
//   - each reader reads its file once and returns the whole list or throws the first error met,
//     with no context added: the operating system's text, the CSV reader's record-length error,
//     "CSV deserialize error: record {} (line: {}, byte: {}): {}" for a record that does not
//     decode (cause "missing field `x`", "duplicate field `x`", or the UTF-8 error), `CellError`
//     for a date that is not "%Y-%m-%d" or a number cell that does not read, and "prices file is
//     empty" / "portfolio file is empty" / "holdings file '{}' has no positive positions;
//     expected ticker + market_value or shares*price" (the path);
//   - a missing or repeated column is reported on the first data record, so a file holding only
//     a header is "empty" whatever its columns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/dates.h"
#include "base/error.h"
#include "factor_core/records.h"

namespace tallowmere::factor_io {

using factor_core::PortfolioWeight;
using factor_core::PricePoint;

// A cell that does not read as what its column holds: a date that is not "%Y-%m-%d", or a
// number that is not one. The message is the parser's text alone ("input contains invalid
// characters", "invalid float literal"); the place is kept apart so that a caller that knows the
// file's role can name it all in one line (`describe_cell_error`).
class CellError : public base::Error {
 public:
  enum class Expected { Date, Number };

  struct Place {
    Expected expected = Expected::Number;
    std::string role;    // what the column holds, when its name does not say it: "date", "factor"
    std::string column;  // the header name of the column
    uint64_t line = 0;   // the line on which the record starts
    std::string cell;    // the cell as it was read (trimmed)
    std::string ticker;  // the row's ticker, when the file has one
    std::string date;    // the row's date, when the file has one and it was read
    std::string hint;    // how such a cell is written
  };

  CellError(std::string_view reason, Place place)
      : base::Error(std::string(reason)), place_(std::move(place)) {}

  const Place& place() const { return place_; }

 private:
  Place place_;
};

// One line naming the cell (cut to 80 bytes), its column and line, the file by its option and
// path, the row's ticker and date, and how such a cell is written: "value 'Jan 1 2000' of date
// column 'date' on line 2 of --prices 'p.csv' is not a date; dates are written YYYY-MM-DD",
// "value 'abc' of column 'close' on line 3 of --prices 'p.csv' (ticker 'AAA', date '2024-01-02')
// is not a number; ...".
std::string describe_cell_error(const CellError& e, std::string_view option,
                                const std::filesystem::path& path);

// The hint of a date cell that does not read.
inline constexpr std::string_view kDateHint = "dates are written YYYY-MM-DD";

// A price row whose close is missing (empty or a missing-value marker).
struct MissingClose {
  std::string ticker;
  base::Date date;
  uint64_t line = 0;  // the line on which the record starts

  bool operator==(const MissingClose&) const = default;
};

// The rows with a close, in file order; the rows whose close is missing are left out and, when
// `missing` is given, appended to it in file order.
std::vector<PricePoint> read_prices_csv(const std::filesystem::path& path,
                                        std::vector<MissingClose>* missing = nullptr);

// Weights as written, repeats kept.
std::vector<PortfolioWeight> read_portfolio_csv(const std::filesystem::path& path);

// One weight per row whose position value is above 0, in file order, summing to 1. The value is
// market_value when present (even when 0 or negative), else shares x price (an absent one
// counting 0). Finite values whose sum overflows are scaled by the largest first, so they still
// get their shares; an infinite value makes its weight NaN (and the others 0) for the caller to
// report.
std::vector<PortfolioWeight> read_holdings_as_weights_csv(const std::filesystem::path& path);

// Drops the rows dated Saturday or Sunday, keeping the others in order.
// Returns how many rows it left out.
size_t retain_weekday_prices(std::vector<PricePoint>& prices);

}  // namespace tallowmere::factor_io
