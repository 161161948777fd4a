// The investigate run: the guided multi-step change investigation (the planner is chosen inside).
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
#pragma once

#include "factor_cli/cli/options.h"

namespace tallowmere::investigate {

void run_investigate(cli::InvestigateWorkflowArgs args);

}  // namespace tallowmere::investigate
