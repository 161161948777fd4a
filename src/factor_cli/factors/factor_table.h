// The factors file of factors regress: one date column and one column per known factor.
//
// The file is CSV as the shared reader reads it in its plain setting (comma, double quotes, a
// header record, every record as long as the header, valid UTF-8, fields not trimmed).
//   - The date column is the first header cell that is "date" in any ASCII letter case, exactly
//     (" date" is not); without one, the first column holds the dates whatever its header.
//   - Every other column is a factor, named by its header cell as written (not trimmed), in
//     header order; no two factor columns may share a name (byte for byte).
//   - A date cell is trimmed and read as "%Y-%m-%d"; a factor cell is trimmed and read as a
//     decimal number (a sign, an exponent, inf and nan allowed), and one that does not read
//     (letters, NA, empty, "1,000", "$5") is refused.
//   - A date given on several records appears as often in `dates`, and `rows` holds the values
//     of its last record.
//
// Callers may rely on these failures, without context added: the CSV reader's error (a file
// that cannot be opened, a record of the wrong length, invalid UTF-8), "factors CSV must
// contain date plus at least one factor column", "factor column '{}' appears more than once in
// --factors '{}'; ..." (the name, the path), "missing factor date", "value '{}' of date column
// '{}' on line {} of --factors '{}' is not a date; dates are written YYYY-MM-DD" (the trimmed
// cell, the date column's header, the line, the path), "value '{}' of factor column '{}' on line
// {} of --factors '{}' (date '{}') is not a number; ..." and "factors CSV has no rows". The file
// is read once and closed before the function returns.
#pragma once

#include <filesystem>

#include "factor_core/regression.h"

namespace tallowmere::factors {

factor_core::FactorTable read_factor_table(const std::filesystem::path& path);

}  // namespace tallowmere::factors
