// The inputs factors fit and factors regress both start from: the prices of --prices and the
// portfolio weights of --holdings or --portfolio (equal weights without either).
//
// They come in two reads because each command does its own work in between (fit fits the model,
// regress reads --factors), and the errors of that work come before any weight file is opened.
// Callers may rely on:
//   - `read_prices_input` refuses --portfolio together with --holdings with "use either
//     --portfolio or --holdings, not both" before it opens any file, so that refusal wins over
//     every other error;
//   - weekend rows (Saturday, Sunday) are dropped from the prices unless --include-weekends;
//   - the readers' own errors (a malformed record) pass through without added context; a
//     failure of the system names the file ("cannot open prices 'p.csv': No such file or
//     directory"), and so does a cell that does not read ("value 'Jan 1 2000' of date column
//     'date' on line 2 of --prices 'p.csv' is not a date; dates are written YYYY-MM-DD", "value
//     'abc' of column 'weight' on line 3 of --portfolio 'w.csv' (ticker 'AAA') is not a number;
//     ..."), which the readers cannot do as they know no roles;
//   - a close that is empty or NA (or another missing-value marker) is a missing price: the row
//     is left out, and the run warns of it (`missing_close_warning`) and of the dates that the
//     tickers' gaps cost (`return_gaps_warning`);
//   - `refuse_unusable_closes` names the first row, in file order, whose close is 0, negative or
//     not a finite number, before anything is computed or written;
//   - `left_out_tickers_note` is empty when every ticker of the weight file has prices.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "factor_cli/outputs/same_file_guard.h"
#include "factor_core/model.h"
#include "factor_core/records.h"
#include "factor_io/readers.h"

namespace tallowmere::factors {

// --prices, --portfolio and --holdings as given, for refusing outputs that are one of them.
std::vector<outputs::NamedFile> weight_and_price_files(const std::string& prices,
                                                       const std::optional<std::string>& portfolio,
                                                       const std::optional<std::string>& holdings);

// The price rows a command works with, the weekend rows it left out of the rows read, and the
// rows it works without as their close is missing (weekday ones only, unless --include-weekends).
struct PriceInput {
  std::vector<factor_core::PricePoint> points;
  size_t rows_read = 0;
  size_t weekend_rows_left_out = 0;
  std::vector<factor_io::MissingClose> missing_closes;

  // The warning (without "Warning: ") when weekend rows were left out, else nothing.
  std::optional<std::string> weekend_warning() const;

  // The warning when rows have no close: how many, the first one's line in the file `prices`,
  // and the tickers with the most of them.
  std::optional<std::string> missing_close_warning(const std::string& prices) const;
};

// What a command does on a date on which some tickers have no return (no price on it, or none
// before it): factors fit leaves the date out, as its model needs every ticker's return on every
// date; factors regress keeps it, adding the weighted tickers that have a return.
enum class GapRule { DatesLeftOut, TickersLeftOut };

// The warning when the tickers' return dates do not all agree: how many dates the rule costs or
// changes, of how many, and the tickers lacking the most of them with their counts. Nothing when
// every ticker has a return on every date.
std::optional<std::string> return_gaps_warning(const factor_core::ReturnCoverage& coverage, GapRule rule);

// The error of a fit that is left with too few shared return dates because of the tickers' gaps
// (`coverage.complete < coverage.dates`), naming the tickers lacking the most.
std::string too_few_shared_dates(const factor_core::ReturnCoverage& coverage);

// Checks that at most one of --portfolio and --holdings is given, then reads --prices.
PriceInput read_prices_input(const std::string& prices, bool include_weekends,
                             const std::optional<std::string>& portfolio,
                             const std::optional<std::string>& holdings);

// The weights of --holdings (one entry per ticker: the shares of a ticker held on several rows
// add up), else of --portfolio (as read), else 1/n for each of the n tickers that
// `equal_weight_tickers` gives. It is called only when neither file is given, so that regress
// lists the tickers of every price record only when it uses them.
std::vector<factor_core::PortfolioWeight> read_weights_input(
    const std::optional<std::string>& portfolio, const std::optional<std::string>& holdings,
    const std::function<std::vector<std::string>()>& equal_weight_tickers);

// Refuses a price row of a ticker that `uses_ticker` accepts when its close is not a positive
// finite number, naming ticker, date, close and the --prices file.
void refuse_unusable_closes(const std::vector<factor_core::PricePoint>& prices,
                            const std::string& prices_path,
                            const std::function<bool(const std::string&)>& uses_ticker);

// The warning for tickers of --portfolio or --holdings that the run leaves out, as they are
// missing from the list `priced_tickers` gives (ascending byte order; it is called only when a
// weight file is given): the first few of them in file order, their count and their share of the
// weight (by magnitude) or value. Empty when every ticker has prices or when the weights are
// equal ones (neither file given).
std::optional<std::string> left_out_tickers_note(
    const std::vector<factor_core::PortfolioWeight>& weights,
    const std::function<std::vector<std::string>()>& priced_tickers,
    const std::optional<std::string>& portfolio, const std::optional<std::string>& holdings);

}  // namespace tallowmere::factors
