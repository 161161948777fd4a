// The explain command: one plain-language answer about a factor artifact directory.
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
#pragma once

#include "factor_cli/cli/options.h"

namespace tallowmere::commands {

void run_explain(cli::Explain args);

}  // namespace tallowmere::commands
