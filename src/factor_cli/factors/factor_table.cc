#include "factor_cli/factors/factor_table.h"

#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/csv.h"
#include "base/dates.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_io/readers.h"

namespace tallowmere::factors {

using factor_core::FactorColumn;
using factor_core::FactorTable;

factor_core::FactorTable read_factor_table(const std::filesystem::path& path) {
  base::CsvReader reader(path);
  const base::CsvRecord& header = reader.header();
  if (header.size() < 2) throw base::Error("factors CSV must contain date plus at least one factor column");

  size_t date_column = 0;
  for (size_t i = 0; i < header.size(); ++i) {
    if (base::equals_ignore_ascii_case(header[i], "date")) {
      date_column = i;
      break;
    }
  }
  FactorTable table;
  std::vector<FactorColumn> columns;
  // regression.json keys the betas by factor name, so a second column of one name would write
  // its beta over the first one's. Which of the two the user meant is unknowable: refuse.
  std::unordered_set<std::string_view> names;
  for (size_t i = 0; i < header.size(); ++i) {
    if (i == date_column) continue;
    if (!names.insert(header[i]).second) {
      throw base::Error("factor column '" + std::string(header[i]) +
                        "' appears more than once in --factors '" + base::path_text(path) +
                        "'; give every factor column its own name");
    }
    columns.push_back(FactorColumn{i, std::string(header[i])});
    table.factor_names.emplace_back(header[i]);
  }

  const std::string date_name(header[date_column]);
  while (const base::CsvRecord* record = reader.next()) {
    // The reader holds every record to the header's length, so this guards the contract only.
    if (date_column >= record->size()) throw base::Error("missing factor date");
    const std::string_view cell = base::trim((*record)[date_column]);
    std::string_view reason;
    const std::optional<base::Date> date = base::parse_ymd(cell, &reason);
    if (!date) {
      const factor_io::DateCellError bad(reason, date_name, record->position().line, std::string(cell));
      throw base::Error(factor_io::describe_date_error(bad, "--factors", path));
    }
    table.dates.push_back(*date);
    table.rows.insert_or_assign(*date, factor_core::parse_factor_row_cells(record->fields(), columns));
  }
  if (table.dates.empty()) throw base::Error("factors CSV has no rows");
  return table;
}

}  // namespace tallowmere::factors
