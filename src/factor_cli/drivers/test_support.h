// Test helpers of the driver commands (header only): what the tests compare of a driver list and
// of a column ranking, as lists of texts.
#pragma once

#include <string>
#include <vector>

#include "factor_cli/drivers/column_ranking.h"
#include "factor_cli/drivers/driver_definitions.h"

namespace tallowmere::drivers::testing {

// The labels of the drivers, in order.
inline std::vector<std::string> labels_of(const std::vector<DriverSpec>& specs) {
  std::vector<std::string> out;
  for (const DriverSpec& s : specs) out.push_back(s.label);
  return out;
}

// The names of the ranked columns, best first.
inline std::vector<std::string> names_of(const std::vector<RankedColumn>& ranked) {
  std::vector<std::string> out;
  for (const RankedColumn& r : ranked) out.push_back(r.first);
  return out;
}

}  // namespace tallowmere::drivers::testing
