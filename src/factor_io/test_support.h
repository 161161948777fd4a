// Dates and file texts for the factor_io unit tests.
#pragma once

#include <filesystem>
#include <string>

#include "base/dates.h"
#include "base/files.h"

namespace tallowmere::factor_io::testing {

// 2024-01-01 moved by `offset` days.
inline base::Date day(int offset) { return base::Date::from_ymd(2024, 1, 1).value().add_days(offset); }

// The whole text of a file.
inline std::string slurp(const std::filesystem::path& path) { return base::read_file(path); }

}  // namespace tallowmere::factor_io::testing
