// The analysis of one side of a comparison step on CSV datasets, as the investigate run plugs it
// into its comparison inputs.
#pragma once

#include <string>
#include <vector>

#include "factor_cli/investigate/comparison.h"

namespace tallowmere::investigate {

// `columns`: the names the run may group or filter by, and its metric.
SideAnalyzer csv_side_analyzer(std::vector<std::string> columns);

}  // namespace tallowmere::investigate
