// The explain command: one plain-language answer about a factor artifact directory.
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
#pragma once

#include "factor_cli/options/options.h"

namespace tallowmere::explain {

void run_explain(options::ExplainArgs args);

}  // namespace tallowmere::explain
