// The program body that the process entry runs: parse the command line, dispatch one command.
#pragma once

namespace tallowmere::cli {

// Parses the arguments and runs the chosen command. Returns the exit status for outcomes that
// are not errors (0 after a command or help, 2 after a usage error); a failing command throws
// base::Error, which the process entry reports with status 1.
int program_main(int argc, char** argv);

}  // namespace tallowmere::cli
