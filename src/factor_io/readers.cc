#include "factor_io/readers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/check.h"
#include "base/csv.h"
#include "base/dates.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/huge_pages.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_core/attribution.h"

namespace tallowmere::factor_io {
namespace {

struct Column {
  std::string_view name;
  bool required;
};

struct Cell {
  std::string_view text;
  bool present = false;
};

// Decodes the records of one file into its declared columns, found by header name. The header
// is fixed, so the column roles are worked out once; the errors are found per record, in the
// order a record is read: its UTF-8, then its fields in header order (a declared name seen
// again is a duplicate), then the missing required columns in declaration order. Cells stay
// text: each reader reads its numbers itself, so that a cell that does not read is named with
// its row's ticker and date.
class RowDecoder {
 public:
  RowDecoder(const base::CsvRecord& header, std::initializer_list<Column> columns) : columns_(columns) {
    TM_CHECK(columns_.size() <= 8);
    roles_.reserve(header.size());
    for (std::string_view name : header) {
      int role = -1;
      for (size_t c = 0; c < columns_.size(); ++c) {
        if (columns_[c].name == name) role = static_cast<int>(c);
      }
      roles_.push_back(role);
    }
  }

  // Fills one cell per declared column.
  void decode(const base::CsvRecord& record, Cell* cells) const {
    for (size_t i = 0; i < record.size(); ++i) {
      if (auto bad = base::find_invalid_utf8(record[i])) fail(record, base::csv_utf8_error_text(i, *bad));
    }
    bool seen[8] = {};
    for (size_t i = 0; i < record.size(); ++i) {
      const int role = roles_[i];
      if (role < 0) continue;
      if (seen[role])
        fail(record, base::fmt("duplicate field `{}`", columns_[static_cast<size_t>(role)].name));
      seen[role] = true;
      cells[role] = Cell{record[i], true};
    }
    for (size_t c = 0; c < columns_.size(); ++c) {
      if (seen[c]) continue;
      if (columns_[c].required) fail(record, base::fmt("missing field `{}`", columns_[c].name));
      cells[c] = Cell{};
    }
  }

 private:
  [[noreturn]] static void fail(const base::CsvRecord& record, std::string_view cause) {
    const base::CsvPosition& at = record.position();
    throw base::Error(base::fmt("CSV deserialize error: record {} (line: {}, byte: {}): {}", at.record,
                                at.line, at.byte, cause));
  }

  std::vector<Column> columns_;
  std::vector<int> roles_;
};

// The number in a cell, or a CellError naming the cell with the place `place_of` gives (its
// column, its row's ticker and date, the hint). The place is built only for the error: a price
// row must not pay for its texts.
template <typename PlaceOf>
double number_in(std::string_view cell, PlaceOf place_of) {
  std::string_view reason;
  if (std::optional<double> value = base::parse_decimal(cell, &reason)) return *value;
  CellError::Place place = place_of();
  place.cell = std::string(cell);
  throw CellError(reason, std::move(place));
}

// The date of a price row, or a CellError naming its cell.
base::Date date_in(std::string_view cell, const base::CsvRecord& record) {
  std::string_view reason;
  if (std::optional<base::Date> date = base::parse_ymd(cell, &reason)) return *date;
  throw CellError(reason, {.expected = CellError::Expected::Date,
                           .role = "date",
                           .column = "date",
                           .line = record.position().line,
                           .cell = std::string(cell),
                           .ticker = "",
                           .date = "",
                           .hint = std::string(kDateHint)});
}

// The place of a number cell of `column` on the line of `record`, in the row of `ticker` (on
// `date`, where the file has dates).
CellError::Place number_place(std::string_view column, const base::CsvRecord& record, std::string_view ticker,
                              std::string date, std::string_view hint) {
  return {.expected = CellError::Expected::Number,
          .role = "",
          .column = std::string(column),
          .line = record.position().line,
          .cell = "",
          .ticker = std::string(ticker),
          .date = std::move(date),
          .hint = std::string(hint)};
}

// A guess at the number of records from the file size, so that a large price list is allocated
// once instead of being copied as it grows (every copy touches fresh memory).
size_t expected_records(const std::filesystem::path& path, size_t bytes_per_record) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return 0;
  return static_cast<size_t>(std::min<uintmax_t>(size / bytes_per_record, uintmax_t{1} << 28));
}

base::CsvReader open_factor_csv(const std::filesystem::path& path) {
  base::CsvReaderOptions options;
  options.trim_ascii = true;
  options.validate_utf8 = false;  // checked per field by RowDecoder, to report the field
  return base::CsvReader(path, options);
}

}  // namespace

std::string describe_cell_error(const CellError& e, std::string_view option,
                                const std::filesystem::path& path) {
  const CellError::Place& at = e.place();
  std::string row;
  if (!at.ticker.empty()) row = base::fmt("ticker '{}'", base::cut_with_ellipsis(at.ticker, 80));
  if (!at.date.empty()) row += base::fmt("{}date '{}'", row.empty() ? "" : ", ", at.date);
  if (!row.empty()) row = " (" + row + ")";
  return base::fmt("value '{}' of {}column '{}' on line {} of {} '{}'{} is not {}; {}",
                   base::cut_with_ellipsis(at.cell, 80), at.role.empty() ? "" : at.role + " ", at.column,
                   at.line, option, base::path_text(path), row,
                   at.expected == CellError::Expected::Date ? "a date" : "a number", at.hint);
}

std::vector<PricePoint> read_prices_csv(const std::filesystem::path& path,
                                        std::vector<MissingClose>* missing) {
  base::CsvReader reader = open_factor_csv(path);
  const RowDecoder decoder(reader.header(), {{"date", true}, {"ticker", true}, {"close", true}});
  std::vector<PricePoint> prices;
  prices.reserve(expected_records(path, 20));  // "2024-01-02,ABCD,123.45\n" is 23 bytes
  // The list is written once from front to back right after it is allocated: huge pages make its
  // first touch cost one page fault per 2 MiB rather than one per 4 KiB, and page faults are most
  // of the cost of building a long price list.
  base::advise_huge_pages(prices.data(), prices.capacity() * sizeof(PricePoint));
  Cell cells[3];
  size_t rows = 0;
  while (const base::CsvRecord* record = reader.next()) {
    ++rows;
    decoder.decode(*record, cells);
    const base::Date date = date_in(cells[0].text, *record);
    const std::string_view close = cells[2].text;
    // Panels exported from R, spreadsheets or databases write a gap as NA, #N/A, NULL or nothing.
    if (base::is_missing_cell(close)) {
      if (missing)
        missing->push_back(MissingClose{std::string(cells[1].text), date, record->position().line});
      continue;
    }
    const double value = number_in(close, [&] {
      return number_place(
          "close", *record, cells[1].text, date.to_string(),
          "write closes as plain numbers such as 101.5, and a missing price as NA or an empty cell");
    });
    prices.push_back(PricePoint{std::string(cells[1].text), date, value});
  }
  if (rows == 0) throw base::Error("prices file is empty");
  if (prices.empty()) {
    throw base::Error(
        "every close in the prices file is missing (empty or a marker such as NA); give the closes as "
        "numbers");
  }
  return prices;
}

std::vector<PortfolioWeight> read_portfolio_csv(const std::filesystem::path& path) {
  base::CsvReader reader = open_factor_csv(path);
  const RowDecoder decoder(reader.header(), {{"ticker", true}, {"weight", true}});
  std::vector<PortfolioWeight> weights;
  Cell cells[2];
  while (const base::CsvRecord* record = reader.next()) {
    decoder.decode(*record, cells);
    // A weight left out is not a weight of 0: the run cannot guess it, so NA is refused too.
    const double weight = number_in(cells[1].text, [&] {
      return number_place("weight", *record, cells[0].text, "",
                          "give each ticker's weight as a plain number such as 0.25, or remove its row");
    });
    weights.push_back(PortfolioWeight{std::string(cells[0].text), weight});
  }
  if (weights.empty()) throw base::Error("portfolio file is empty");
  return weights;
}

std::vector<PortfolioWeight> read_holdings_as_weights_csv(const std::filesystem::path& path) {
  static constexpr std::string_view kNumbers[] = {"shares", "price", "market_value"};
  base::CsvReader reader = open_factor_csv(path);
  const RowDecoder decoder(
      reader.header(), {{"ticker", true}, {kNumbers[0], false}, {kNumbers[1], false}, {kNumbers[2], false}});
  std::vector<PortfolioWeight> positions;
  Cell cells[4];
  while (const base::CsvRecord* record = reader.next()) {
    decoder.decode(*record, cells);
    // An empty cell or a missing-value marker is an absent one.
    double numbers[3] = {};
    bool present[3] = {};
    for (size_t c = 0; c < 3; ++c) {
      const Cell& cell = cells[c + 1];
      present[c] = cell.present && !base::is_missing_cell(cell.text);
      if (!present[c]) continue;
      numbers[c] = number_in(cell.text, [&] {
        return number_place(kNumbers[c], *record, cells[0].text, "",
                            "write it as a plain number such as 1250.5, or leave the cell empty");
      });
    }
    // A present market value wins, even when it is 0 or negative.
    const double value = present[2] ? numbers[2] : numbers[0] * numbers[1];
    if (value > 0.0) positions.push_back(PortfolioWeight{std::string(cells[0].text), value});
  }
  if (positions.empty()) {
    throw base::Error(base::fmt(
        "holdings file '{}' has no positive positions; expected ticker + market_value or shares*price",
        base::path_text(path)));
  }
  std::vector<double> values;
  values.reserve(positions.size());
  for (const auto& p : positions) values.push_back(p.weight);
  // Finite values whose sum overflows are scaled by the largest first (see weight_total), so the
  // shares are kept instead of every weight becoming 0.
  const factor_core::WeightTotal total = factor_core::weight_total(values);
  if (!(total.sum > 0.0)) throw base::Error("holdings total market value is non-positive");
  for (auto& p : positions) p.weight = p.weight / total.scale / total.sum;
  return positions;
}

size_t retain_weekday_prices(std::vector<PricePoint>& prices) {
  return std::erase_if(prices, [](const PricePoint& p) { return p.date.is_weekend(); });
}

}  // namespace tallowmere::factor_io
