#include "factor_cli/factors/factor_table.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/csv.h"
#include "base/dates.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_io/readers.h"

namespace tallowmere::factors {

using factor_core::FactorTable;

namespace {

// One factor column of the file: its position in the record and its header cell.
struct FactorColumn {
  size_t index = 0;
  std::string name;
};

// The record's factor values in the order of `columns`, each cell trimmed and read as a decimal
// number (a sign, an exponent, inf and nan allowed). A cell that does not read, NA and an empty
// one included, is refused with its place: counted as 0 it would be a factor move the file does
// not hold, and the regression would fit it without a word.
std::vector<double> factor_values(const base::CsvRecord& record, const std::vector<FactorColumn>& columns,
                                  base::Date date) {
  std::vector<double> values;
  values.reserve(columns.size());
  for (const FactorColumn& column : columns) {
    const std::string_view cell = base::trim(record[column.index]);
    std::string_view reason;
    const std::optional<double> value = base::parse_decimal(cell, &reason);
    if (!value) {
      throw factor_io::CellError(
          reason, {.expected = factor_io::CellError::Expected::Number,
                   .role = "factor",
                   .column = column.name,
                   .line = record.position().line,
                   .cell = std::string(cell),
                   .ticker = "",
                   .date = date.to_string(),
                   .hint = "write factor values as plain numbers such as 0.0123, or remove that date's row"});
    }
    values.push_back(*value);
  }
  return values;
}

// The date column (the first header cell that is "date" in any ASCII letter case, else the first
// column) and the factor columns, every other one in header order.
struct Layout {
  size_t date_column = 0;
  std::vector<FactorColumn> factors;
};

Layout layout_of(const base::CsvRecord& header, const std::filesystem::path& path) {
  if (header.size() < 2) throw base::Error("factors CSV must contain date plus at least one factor column");
  Layout layout;
  for (size_t i = 0; i < header.size(); ++i) {
    if (base::equals_ignore_ascii_case(header[i], "date")) {
      layout.date_column = i;
      break;
    }
  }
  // regression.json keys the betas by factor name, so a second column of one name would write
  // its beta over the first one's. Which of the two the user meant is unknowable: refuse.
  std::unordered_set<std::string_view> names;
  for (size_t i = 0; i < header.size(); ++i) {
    if (i == layout.date_column) continue;
    if (!names.insert(header[i]).second) {
      throw base::Error("factor column '" + std::string(header[i]) +
                        "' appears more than once in --factors '" + base::path_text(path) +
                        "'; give every factor column its own name");
    }
    layout.factors.push_back(FactorColumn{i, std::string(header[i])});
  }
  return layout;
}

FactorTable read_factor_file(const std::filesystem::path& path) {
  base::CsvReader reader(path);
  const Layout layout = layout_of(reader.header(), path);
  FactorTable table;
  for (const FactorColumn& column : layout.factors) table.factor_names.push_back(column.name);

  const std::string date_name(reader.header()[layout.date_column]);
  while (const base::CsvRecord* record = reader.next()) {
    // The reader holds every record to the header's length, so this guards the contract only.
    if (layout.date_column >= record->size()) throw base::Error("missing factor date");
    const std::string_view cell = base::trim((*record)[layout.date_column]);
    std::string_view reason;
    const std::optional<base::Date> date = base::parse_ymd(cell, &reason);
    if (!date) {
      throw factor_io::CellError(reason, {.expected = factor_io::CellError::Expected::Date,
                                          .role = "date",
                                          .column = date_name,
                                          .line = record->position().line,
                                          .cell = std::string(cell),
                                          .ticker = "",
                                          .date = "",
                                          .hint = std::string(factor_io::kDateHint)});
    }
    table.dates.push_back(*date);
    table.rows.insert_or_assign(*date, factor_values(*record, layout.factors, *date));
  }
  if (table.dates.empty()) throw base::Error("factors CSV has no rows");
  return table;
}

}  // namespace

FactorTable read_factor_table(const std::filesystem::path& path) {
  try {
    return read_factor_file(path);
  } catch (const factor_io::CellError& e) {
    throw base::Error(factor_io::describe_cell_error(e, "--factors", path));
  }
}

}  // namespace tallowmere::factors
