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
// The child runs in a process group of its own, led by a small keeper process of the tool's that
// starts it and waits for it. While it runs, a signal that ends the tool (SIGINT, SIGTERM,
// SIGQUIT, ...: signals.h) is passed on to that group; what is left of the group a second later
// is killed, and the keeper is reaped before the tool dies, so no child outlives an interrupted
// tool. Should the tool die in a way it cannot catch (SIGKILL, a crash), the keeper notices at once
// (the kernel closes the tool's end of a pipe that only the tool holds) and kills the whole group:
// the child and whatever it started there, also a process that ignores SIGTERM. Once the child has
// ended, whatever it left running in its group is killed too. A process that leaves the group on
// purpose (setsid, setpgid) is beyond reach.
//
// A background process that the child leaves behind in another group may hold the pipes open
// after the child has ended. The reading then stops once the child has ended: what the pipes hold
// at that moment (all that the child wrote) is read, and later output is neither waited for nor
// kept.
//
// What is kept of the output is bounded (`CaptureLimits`): standard output up to a limit, past
// which the child's group is killed at once and `out_over_limit` is set; of standard error the
// first and the last few kilobytes, with the count of the bytes between them. Both pipes are read
// to the end (or until the child is killed), so a child writing without end can neither stall
// nor fill the tool's memory.
//
// Callers may rely on:
//   - a child that cannot be started (program missing or not executable, an argument or the
//     program name holding a NUL byte, which is refused rather than cut short, an argument longer
//     than `room_for_argument` leaves it, refused before anything starts) throws `Error` with the
//     message "cannot start '{program}'" and the reason as its cause (for operating-system
//     failures the system's description, as `system_error_text` gives it);
//   - once started, the call returns whatever happened to the child: its output as kept and either
//     its exit code or the signal that ended it. Judging the outcome is the caller's job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::base {

// How much of the child's output is kept.
struct CaptureLimits {
  size_t max_out = 16 * 1024 * 1024;  // standard output beyond this ends the child
  size_t err_head = 4 * 1024;         // the first bytes of standard error kept
  size_t err_tail = 4 * 1024;         // the last bytes of standard error kept
};

struct SubprocessResult {
  // What the child wrote to standard output: all of it, or when it wrote more than `max_out`
  // bytes, the first `max_out` of them with `out_over_limit` set (the child was then killed).
  std::string out;
  bool out_over_limit = false;
  // What the child wrote to standard error: all of it, or when that was more than `err_head` and
  // `err_tail` together, its first `err_head` bytes followed by its last `err_tail` bytes, with
  // `err_left_out` counting the bytes between the two.
  std::string err;
  uint64_t err_left_out = 0;
  std::optional<int> exit_code;    // set when the child exited on its own
  std::optional<int> term_signal;  // set when a signal ended the child

  // A normal exit with code 0.
  bool succeeded() const { return exit_code.has_value() && *exit_code == 0; }
};

// Whether a file of the program's name stands where a start looks for it (on PATH, unless the name
// holds a "/"), runnable or not: tells a program that is not installed from one that failed to
// start for another reason.
bool program_exists(const std::string& program);

// The most bytes argv[index] may hold for the program to start, the other arguments and this
// process's environment as they are. The system bounds one argument (Linux: 32 pages with its
// NUL, 131,071 bytes on 4 KiB pages) and all of them together with the environment (a quarter of
// the stack limit, at least 128 KiB and at most 6 MiB, each string with its NUL and its pointer);
// the program's file name, and an interpreter's for a script, are counted at their longest. A
// caller that builds one long argument (a model's prompt) asks here first, to say in its own words
// which of its inputs made it too long.
size_t room_for_argument(const std::vector<std::string>& argv, size_t index);

// Runs argv[0] (looked up on PATH) with argv as its argument vector and waits for it.
// argv must not be empty.
SubprocessResult run_subprocess(const std::vector<std::string>& argv, const CaptureLimits& limits = {});

}  // namespace tallowmere::base
