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
//     literal", "field {}: cannot parse float from empty string", or the UTF-8 error), the date
//     parser's text alone for a date that is not "%Y-%m-%d", and "prices file is empty" /
//     "portfolio file is empty" / "holdings file has no positive positions; expected ticker +
//     market_value or shares*price";
//   - a missing or repeated column is reported on the first data record, so a file holding only
//     a header is "empty" whatever its columns.
#pragma once

#include <filesystem>
#include <vector>

#include "factor_core/records.h"

namespace tallowmere::factor_io {

using factor_core::PortfolioWeight;
using factor_core::PricePoint;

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
void retain_weekday_prices(std::vector<PricePoint>& prices);

}  // namespace tallowmere::factor_io
