// The command-line definition of tallowmere: the root, its twelve subcommands (factors with fit
// and regress nested) and every option of every record, declared through the engine.
//
// Callers may rely on:
//   - `command_line_definition()` is built on first use and then shared for the rest of the
//     process, so every default text is produced once;
//   - the subcommands are in the order of `Commands`, each option list in its record's field
//     order; analyze, analyze-period and analyze-validate each carry their own identical copy of
//     the `AnalyzeArgs` options.
#pragma once

#include "factor_cli/cli/engine.h"

namespace tallowmere::cli {

const CommandDef& command_line_definition();

}  // namespace tallowmere::cli
