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

enum class CellKind { Text, Float, OptionalFloat };

struct Column {
  std::string_view name;
  CellKind kind;
};

struct Cell {
  std::string_view text;
  double number = 0.0;
  bool present = false;
};

// Decodes the records of one file into its declared columns, found by header name. The header
// is fixed, so the column roles are worked out once; the errors are found per record, in the
// order a record is read: its UTF-8, then its fields in header order (a declared name seen
// again is a duplicate), then the missing columns in declaration order.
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
      const Column& column = columns_[static_cast<size_t>(role)];
      if (seen[role]) fail(record, base::fmt("duplicate field `{}`", column.name));
      seen[role] = true;
      Cell& cell = cells[role];
      cell.text = record[i];
      cell.present = true;
      if (column.kind == CellKind::Text) continue;
      if (column.kind == CellKind::OptionalFloat && cell.text.empty()) {
        cell.present = false;
        continue;
      }
      std::string_view reason;
      std::optional<double> value = base::parse_decimal(cell.text, &reason);
      if (!value) fail(record, base::fmt("field {}: {}", i, reason));
      cell.number = *value;
    }
    for (size_t c = 0; c < columns_.size(); ++c) {
      if (seen[c]) continue;
      if (columns_[c].kind != CellKind::OptionalFloat) {
        fail(record, base::fmt("missing field `{}`", columns_[c].name));
      }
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

std::string describe_date_error(const DateCellError& e, std::string_view option,
                                const std::filesystem::path& path) {
  return base::fmt(
      "value '{}' of date column '{}' on line {} of {} '{}' is not a date; dates are written "
      "YYYY-MM-DD",
      base::cut_with_ellipsis(e.cell(), 80), e.column(), e.line(), option, base::path_text(path));
}

std::vector<PricePoint> read_prices_csv(const std::filesystem::path& path) {
  base::CsvReader reader = open_factor_csv(path);
  const RowDecoder decoder(
      reader.header(), {{"date", CellKind::Text}, {"ticker", CellKind::Text}, {"close", CellKind::Float}});
  std::vector<PricePoint> prices;
  prices.reserve(expected_records(path, 20));  // "2024-01-02,ABCD,123.45\n" is 23 bytes
  // The list is written once from front to back right after it is allocated: huge pages make its
  // first touch cost one page fault per 2 MiB rather than one per 4 KiB, and page faults are most
  // of the cost of building a long price list.
  base::advise_huge_pages(prices.data(), prices.capacity() * sizeof(PricePoint));
  Cell cells[3];
  while (const base::CsvRecord* record = reader.next()) {
    decoder.decode(*record, cells);
    std::string_view reason;
    std::optional<base::Date> date = base::parse_ymd(cells[0].text, &reason);
    if (!date) throw DateCellError(reason, "date", record->position().line, std::string(cells[0].text));
    prices.push_back(PricePoint{std::string(cells[1].text), *date, cells[2].number});
  }
  if (prices.empty()) throw base::Error("prices file is empty");
  return prices;
}

std::vector<PortfolioWeight> read_portfolio_csv(const std::filesystem::path& path) {
  base::CsvReader reader = open_factor_csv(path);
  const RowDecoder decoder(reader.header(), {{"ticker", CellKind::Text}, {"weight", CellKind::Float}});
  std::vector<PortfolioWeight> weights;
  Cell cells[2];
  while (const base::CsvRecord* record = reader.next()) {
    decoder.decode(*record, cells);
    weights.push_back(PortfolioWeight{std::string(cells[0].text), cells[1].number});
  }
  if (weights.empty()) throw base::Error("portfolio file is empty");
  return weights;
}

std::vector<PortfolioWeight> read_holdings_as_weights_csv(const std::filesystem::path& path) {
  base::CsvReader reader = open_factor_csv(path);
  const RowDecoder decoder(reader.header(), {{"ticker", CellKind::Text},
                                             {"shares", CellKind::OptionalFloat},
                                             {"price", CellKind::OptionalFloat},
                                             {"market_value", CellKind::OptionalFloat}});
  std::vector<PortfolioWeight> positions;
  Cell cells[4];
  while (const base::CsvRecord* record = reader.next()) {
    decoder.decode(*record, cells);
    auto number = [&](int c) { return cells[c].present ? cells[c].number : 0.0; };
    // A present market value wins, even when it is 0 or negative.
    const double value = cells[3].present ? cells[3].number : number(1) * number(2);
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
