#include "factor_cli/factors/factor_inputs.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/format.h"
#include "base/strings.h"
#include "factor_core/attribution.h"
#include "factor_io/readers.h"

namespace tallowmere::factors {

using factor_core::PortfolioWeight;
using factor_core::PricePoint;

namespace {

// A holdings file may hold one ticker on several rows (lots, accounts), each a position with its
// own share of the total. The weights are looked up by ticker later, where a repeated ticker keeps
// its last entry only, which would drop the other positions: so the shares of a ticker are added
// up here, in file order, at the place of its first row.
std::vector<PortfolioWeight> add_up_positions(std::vector<PortfolioWeight> positions) {
  std::vector<PortfolioWeight> out;
  std::unordered_map<std::string, size_t> slot;
  for (PortfolioWeight& p : positions) {
    const auto [it, added] = slot.try_emplace(p.ticker, out.size());
    if (added) {
      out.push_back(std::move(p));
    } else {
      out[it->second].weight += p.weight;
    }
  }
  return out;
}

// How many tickers a warning names before it only counts the rest.
constexpr size_t kNamedTickers = 5;

// The first kNamedTickers items as `name(i)` gives them, then "and 3 more".
template <typename Name>
std::string first_named(size_t count, Name name) {
  std::string out;
  for (size_t i = 0; i < count && i < kNamedTickers; ++i) {
    if (i > 0) out.append(", ");
    out.append(name(i));
  }
  if (count > kNamedTickers) out.append(base::fmt(" and {} more", count - kNamedTickers));
  return out;
}

// The tickers of a left-out list as "'A', 'B' and 3 more".
std::string named_tickers(const std::vector<std::string_view>& tickers) {
  return first_named(tickers.size(), [&](size_t i) { return base::fmt("'{}'", tickers[i]); });
}

// Tickers with counts, the largest count first (equal ones in byte order, so the line is the same
// every run), as "'A' (40), 'B' (12) and 3 more".
template <typename Ticker>
std::string named_counts(std::vector<std::pair<Ticker, size_t>> counts) {
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return first_named(counts.size(),
                     [&](size_t i) { return base::fmt("'{}' ({})", counts[i].first, counts[i].second); });
}

// "tickers without a return on {dates}: 'A' (40), ..." for the tickers that lack returns (given
// in byte order), with how many of those dates each lacks.
std::string lacking_tickers(const factor_core::ReturnCoverage& coverage, std::string_view dates) {
  return base::fmt("tickers without a return on {}: {}", dates, named_counts(coverage.lacking));
}

// Runs `read` on the file of `option`: a failure of the system names the file by `role`, and a
// cell that does not read names its place with the option and the path.
template <typename Read>
decltype(auto) reading_cells_of(std::string_view option, std::string_view role, const std::string& path,
                                Read read) {
  try {
    return base::naming_file_errors(role, read);
  } catch (const factor_io::CellError& e) {
    throw base::Error(factor_io::describe_cell_error(e, option, path));
  }
}

}  // namespace

std::vector<outputs::NamedFile> weight_and_price_files(const std::string& prices,
                                                       const std::optional<std::string>& portfolio,
                                                       const std::optional<std::string>& holdings) {
  std::vector<outputs::NamedFile> files = {{"--prices", prices}};
  outputs::add_named_file(files, "--portfolio", portfolio);
  outputs::add_named_file(files, "--holdings", holdings);
  return files;
}

PriceInput read_prices_input(const std::string& prices, bool include_weekends,
                             const std::optional<std::string>& portfolio,
                             const std::optional<std::string>& holdings) {
  if (portfolio && holdings) throw base::Error("use either --portfolio or --holdings, not both");

  PriceInput in;
  in.points = base::naming_memory_while_reading(prices, [&] {
    return reading_cells_of("--prices", "prices", prices,
                            [&] { return factor_io::read_prices_csv(prices, &in.missing_closes); });
  });
  in.rows_read = in.points.size();
  if (!include_weekends) {
    in.weekend_rows_left_out = factor_io::retain_weekday_prices(in.points);
    // A weekend row is left out with its close or without one: only the weekday gaps are news.
    std::erase_if(in.missing_closes, [](const factor_io::MissingClose& m) { return m.date.is_weekend(); });
  }
  return in;
}

std::optional<std::string> PriceInput::missing_close_warning(const std::string& prices) const {
  if (missing_closes.empty()) return std::nullopt;
  std::map<std::string_view, size_t> by_ticker;
  for (const factor_io::MissingClose& m : missing_closes) ++by_ticker[m.ticker];
  std::vector<std::pair<std::string_view, size_t>> counts(by_ticker.begin(), by_ticker.end());
  const bool one = missing_closes.size() == 1;
  return base::fmt(
      "{} no close (empty or a marker such as NA), {} line {}, and {}: {}",
      one ? "1 price row of --prices '" + base::path_text(prices) + "' has"
          : base::fmt("{} price rows of --prices '{}' have", missing_closes.size(), base::path_text(prices)),
      one ? "on" : "the first on", missing_closes.front().line,
      one ? "is read as a missing price" : "are read as missing prices", named_counts(std::move(counts)));
}

std::optional<std::string> return_gaps_warning(const factor_core::ReturnCoverage& coverage, GapRule rule) {
  if (coverage.complete == coverage.dates) return std::nullopt;
  const size_t short_dates = coverage.dates - coverage.complete;
  if (rule == GapRule::DatesLeftOut) {
    return base::fmt(
        "{} of {} return dates were left out of the fit, as a date is used only when every ticker has "
        "a price on it and on an earlier date; {}; fill those prices, or leave those tickers out of "
        "--prices, to fit on more dates",
        short_dates, coverage.dates, lacking_tickers(coverage, "them"));
  }
  return base::fmt(
      "on {} of {} regression dates the portfolio return leaves out weighted tickers without a return "
      "there (no price on that date or on an earlier one), the other weights not scaled up; {}; fill "
      "those prices to count every ticker on every date",
      short_dates, coverage.dates, lacking_tickers(coverage, "them"));
}

std::string too_few_shared_dates(const factor_core::ReturnCoverage& coverage) {
  return base::fmt(
      "not enough overlapping return rows (need >= {}): only {} of {} return dates have a return of every "
      "ticker (a price on the date and on an earlier one); {}; fill those prices, or leave those tickers out "
      "of --prices",
      factor_core::kMinReturnRows, coverage.complete, coverage.dates,
      lacking_tickers(coverage, "the others"));
}

std::optional<std::string> PriceInput::weekend_warning() const {
  if (weekend_rows_left_out == 0) return std::nullopt;
  return base::fmt(
      "{} of {} price rows fall on a Saturday or a Sunday and were left out; pass --include-weekends to keep "
      "them",
      weekend_rows_left_out, rows_read);
}

std::vector<PortfolioWeight> read_weights_input(
    const std::optional<std::string>& portfolio, const std::optional<std::string>& holdings,
    const std::function<std::vector<std::string>()>& equal_weight_tickers) {
  if (holdings) {
    return add_up_positions(reading_cells_of("--holdings", "holdings", *holdings, [&] {
      return factor_io::read_holdings_as_weights_csv(*holdings);
    }));
  }
  if (portfolio) {
    return reading_cells_of("--portfolio", "portfolio", *portfolio,
                            [&] { return factor_io::read_portfolio_csv(*portfolio); });
  }
  const std::vector<std::string> tickers = equal_weight_tickers();
  std::vector<PortfolioWeight> weights;
  const double equal = 1.0 / static_cast<double>(tickers.size());
  for (const auto& ticker : tickers) weights.push_back(PortfolioWeight{ticker, equal});
  return weights;
}

void refuse_unusable_closes(const std::vector<PricePoint>& prices, const std::string& prices_path,
                            const std::function<bool(const std::string&)>& uses_ticker) {
  // A log return divides one close by the one before: a close of 0 gives an infinite return or
  // none on the next day, a negative or NaN close a NaN. Either would spread through every
  // figure of the run, so such a row is refused while its place is still easy to name.
  for (const PricePoint& p : prices) {
    if ((std::isfinite(p.close) && p.close > 0.0) || !uses_ticker(p.ticker)) continue;
    throw base::Error(base::fmt(
        "ticker '{}' has close '{}' on '{}' in --prices '{}'; closes must be positive numbers to give log "
        "returns: fix or remove that row",
        p.ticker, base::format_shortest(p.close), p.date.to_string(), base::path_text(prices_path)));
  }
}

std::optional<std::string> left_out_tickers_note(
    const std::vector<PortfolioWeight>& weights,
    const std::function<std::vector<std::string>()>& priced_tickers,
    const std::optional<std::string>& portfolio, const std::optional<std::string>& holdings) {
  if (!portfolio && !holdings) return std::nullopt;
  const std::vector<std::string> priced = priced_tickers();
  // Each ticker once, in file order, with the weight the run gives it (a repeated ticker keeps
  // its last entry, as in the attribution).
  const auto by_ticker = factor_core::weights_by_ticker(weights);
  std::unordered_set<std::string_view> seen;
  std::vector<double> magnitudes;
  std::vector<bool> is_left_out;
  std::vector<std::string_view> left_out;
  for (const PortfolioWeight& w : weights) {
    if (!seen.insert(w.ticker).second) continue;
    magnitudes.push_back(std::fabs(by_ticker.at(w.ticker)));
    is_left_out.push_back(!std::binary_search(priced.begin(), priced.end(), w.ticker));
    if (is_left_out.back()) left_out.push_back(w.ticker);
  }
  if (left_out.empty()) return std::nullopt;

  // The share counts weights by magnitude, so a short position left out counts as much as a long
  // one; each is divided by the largest first, so that finite weights never overflow the total.
  double largest = 0.0;
  for (double m : magnitudes) largest = std::max(largest, m);
  double total = 0.0, missing = 0.0;
  for (size_t i = 0; i < magnitudes.size(); ++i) {
    total += magnitudes[i] / largest;
    if (is_left_out[i]) missing += magnitudes[i] / largest;
  }
  const double share = missing / total * 100.0;
  const bool one = left_out.size() == 1;
  std::string note = base::fmt("Warning: {} ticker{} of {} '{}' {} no prices and {} left out: {}",
                               left_out.size(), one ? "" : "s", holdings ? "--holdings" : "--portfolio",
                               base::path_text(holdings ? *holdings : *portfolio), one ? "has" : "have",
                               one ? "is" : "are", named_tickers(left_out));
  // No share to give when the weights are not finite numbers or all 0.
  if (std::isfinite(share)) {
    note.append(base::fmt(" ({}% of the {})", base::format_fixed(share, 2),
                          holdings ? "holdings' value" : "portfolio's weight"));
  }
  // Tickers come from the user's file and reach the terminal.
  return base::escape_control(note);
}

}  // namespace tallowmere::factors
