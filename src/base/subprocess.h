// Running a child program and capturing what it writes.
//
// `run_subprocess` starts one program from an argument vector (never through a shell), looks the
// program up on the PATH of this process, gives it /dev/null as standard input, and reads its
// standard output and standard error concurrently until both are closed, so a child that writes a
// lot to either stream can never stall against us. It then waits for the child, without a time
// limit, and reports how it ended. The child inherits this process's environment and working
// directory; SIGPIPE and SIGXFSZ, which the tool itself ignores, are reset to their defaults for the
// child, and no descriptor beyond the three standard ones is passed on. An ignored SIGCHLD inherited from our
// own parent is set back to its default before the first start, so the child's exit status can
// always be collected.
//
// The child leads a process group of its own. While it runs, a SIGINT, SIGTERM or SIGHUP that
// ends the tool (signals.h) is passed on to that group; what is left of the group a second later
// is killed, and the child is reaped before the tool dies, so no child outlives an interrupted
// tool.
//
// A background process that the child leaves behind may hold the pipes open after the child has
// ended. The reading then stops once the child has ended: what the pipes hold at that moment (all
// that the child wrote) is read, and later output is neither waited for nor kept.
//
// Callers may rely on:
//   - a child that cannot be started (program missing or not executable, an argument or the
//     program name holding a NUL byte, which is refused rather than cut short) throws `Error` with
//     the message "cannot start '{program}'" and the reason as its cause (for operating-system
//     failures the system's description, as `system_error_text` gives it);
//   - once started, the call returns whatever happened to the child: its two streams in full (all
//     that the child itself wrote) and either its exit code or the signal that ended it. Judging
//     the outcome is the caller's job.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::base {

struct SubprocessResult {
  std::string out;                 // everything the child wrote to standard output
  std::string err;                 // everything the child wrote to standard error
  std::optional<int> exit_code;    // set when the child exited on its own
  std::optional<int> term_signal;  // set when a signal ended the child

  // A normal exit with code 0.
  bool succeeded() const { return exit_code.has_value() && *exit_code == 0; }
};

// Runs argv[0] (looked up on PATH) with argv as its argument vector and waits for it.
// argv must not be empty.
SubprocessResult run_subprocess(const std::vector<std::string>& argv);

}  // namespace tallowmere::base
