// The program body that the process entry runs: parse the command line, dispatch one command.
//
// Callers may rely on:
//   - `parse_command_line` is pure: arguments in (the first being the program path), and out
//     either the parsed `Cli` or the exit outcome of help, version or a usage error (stream,
//     text, status); nothing is written and nothing of a command runs;
//   - `program_main` writes such an outcome (styled only on a terminal) and returns its status
//     (0 for help and version, 2 for usage errors and the help shown for a bare invocation);
//     otherwise it dispatches and returns 0. A failing command throws base::Error, which the
//     process entry reports with status 1; so does a failed write of help to standard output.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "factor_cli/cli/commands.h"
#include "factor_cli/cli/engine.h"

namespace tallowmere::cli {

using ParseOutcome = std::variant<Cli, Exit>;

ParseOutcome parse_command_line(const std::vector<std::string>& args);

int program_main(int argc, char** argv);

}  // namespace tallowmere::cli
