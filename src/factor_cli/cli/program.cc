#include "factor_cli/cli/program.h"

#include <utility>

#include "base/error.h"
#include "base/output.h"
#include "factor_cli/cli/color.h"
#include "factor_cli/cli/definition.h"
#include "factor_cli/cli/dispatch.h"

namespace tallowmere::cli {

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  const CommandDef& definition = command_line_definition();
  ScanResult scanned = parse_arguments(definition, args);
  if (Exit* exit = std::get_if<Exit>(&scanned)) return std::move(*exit);
  try {
    return Cli{commands_from_matches(std::get<Matches>(scanned))};
  } catch (const base::Error& e) {
    // The definition and a record disagree; no command line gets here. Reported in the usage
    // error frame with the root's usage line.
    StyledText message;
    message.add(e.message());
    return Exit{OutStream::Stderr, render_usage_error(message, usage_line("tallowmere", {&definition})), 2};
  }
}

int program_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  ParseOutcome outcome = parse_command_line(args);
  if (Exit* exit = std::get_if<Exit>(&outcome)) {
    if (exit->stream == OutStream::Stdout) {
      // A failed write (full device) throws and ends the run with status 1; so does help or a
      // version sent to a standard output closed at start.
      base::print_raw(color_enabled_for_fd(1) ? exit->text.ansi() : exit->text.plain());
      base::fail_if_stdout_lost();
    } else {
      base::print_raw_stderr(color_enabled_for_fd(2) ? exit->text.ansi() : exit->text.plain());
    }
    return exit->status;
  }
  dispatch(std::move(std::get<Cli>(outcome)));
  // The command's outputs are in place; a result it printed into a closed standard output is lost.
  base::fail_if_stdout_lost();
  return 0;
}

}  // namespace tallowmere::cli
