// The analysis of one side of a comparison step on CSV datasets, as the investigate run plugs it
// into its comparison inputs.
#pragma once

#include "factor_cli/investigate/comparison.h"

namespace tallowmere::investigate {

// Runs the single-dimension segment analysis on the file and returns its report as JSON.
SideAnalyzer csv_side_analyzer();

}  // namespace tallowmere::investigate
