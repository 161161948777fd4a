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
//   - each reader reads its file once and returns the whole list or throws the first error met,
//     with no context added: the operating system's text, the CSV reader's record-length error,
//     "CSV deserialize error: record {} (line: {}, byte: {}): {}" for a record that does not
//     decode (cause "missing field `x`", "duplicate field `x`", "field {}: invalid float
//     literal", "field {}: cannot parse float from empty string", or the UTF-8 error),
//     `DateCellError` for a date that is not "%Y-%m-%d", and "prices file is empty" /
//     "portfolio file is empty" / "holdings file '{}' has no positive positions; expected
//     ticker + market_value or shares*price" (the path);
//   - a missing or repeated column is reported on the first data record, so a file holding only
//     a header is "empty" whatever its columns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "factor_core/records.h"

namespace tallowmere::factor_io {

using factor_core::PortfolioWeight;
using factor_core::PricePoint;

// A date cell that does not read as "%Y-%m-%d". The message is the date parser's text alone
// ("input contains invalid characters", ...); the place is kept apart so that a caller that
// knows the file's role can name it all in one line (`describe_date_error`).
class DateCellError : public base::Error {
 public:
  DateCellError(std::string_view reason, std::string column, uint64_t line, std::string cell)
      : base::Error(std::string(reason)), column_(std::move(column)), line_(line), cell_(std::move(cell)) {}

  const std::string& column() const { return column_; }  // the header name of the date column
  uint64_t line() const { return line_; }                // the line on which the record starts
  const std::string& cell() const { return cell_; }      // the cell as it was read (trimmed)

 private:
  std::string column_;
  uint64_t line_;
  std::string cell_;
};

// One line naming the cell (cut to 80 bytes), its column and line, the file by its option and
// path, and the form that reads: "value 'Jan 1 2000' of date column 'date' on line 2 of --prices
// 'p.csv' is not a date; dates are written YYYY-MM-DD".
std::string describe_date_error(const DateCellError& e, std::string_view option,
                                const std::filesystem::path& path);

std::vector<PricePoint> read_prices_csv(const std::filesystem::path& path);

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
