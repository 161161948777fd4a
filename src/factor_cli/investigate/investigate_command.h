// The investigate run: the guided multi-step change investigation (the planner is chosen inside).
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
#pragma once

#include "factor_cli/options/options.h"

namespace tallowmere::investigate {

void run_investigate(options::InvestigateArgs args);

}  // namespace tallowmere::investigate
