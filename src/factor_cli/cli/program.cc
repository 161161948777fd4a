#include "factor_cli/cli/program.h"

#include <string_view>

#include "base/output.h"

namespace tallowmere::cli {

// Placeholder until the command-line engine exists: only --version and a usage line.
int program_main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
    base::print_line("tallowmere 4.2.1");
    return 0;
  }
  base::print_stderr("Usage: tallowmere <COMMAND>\n");
  return 2;
}

}  // namespace tallowmere::cli
