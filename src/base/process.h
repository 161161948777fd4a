// The two ends of the process: start-up before the program body runs, and the turning of its
// result into an exit status.
//
// `run_process` reopens closed standard descriptors on /dev/null (so a file the tool opens later
// never becomes its standard output), ignores SIGPIPE (a closed pipe is then an ordinary write
// error) and SIGXFSZ (a write beyond the file-size limit fails with EFBIG), catches SIGINT, SIGTERM,
// SIGHUP, SIGQUIT and the other signals that end it from outside so that termination hooks run
// before the process dies by the signal (signals.h), names
// the thread "main", installs the terminate handler for invariant violations, runs the body and maps
// the outcome: 0 when it returns (SIGPIPE, status 141 in a shell, when a line found the pipe on
// standard output closed: output.h), 1 with the failure report on standard error when it throws `Error`,
// and 1 with the one line "Error: out of memory ..." when an allocation failed (std::bad_alloc,
// `OutOfMemory` naming what was being done: error.h), on the main thread or on any other, caught
// or not. Uncaught exceptions of any other type are invariant violations (101).
#pragma once

#include <functional>

namespace tallowmere::base {

// Body of the program; returns the exit status it wants when it finishes without an error
// (0 normally, or the status of a help or usage outcome).
using ProgramBody = std::function<int(int argc, char** argv)>;

int run_process(int argc, char** argv, const ProgramBody& body);

// For an allocation that fails where no exception may be thrown (inside a C library, whose
// default is to abort): ends the run as a failed allocation does, "Error: out of memory while
// {doing}; ..." and status 1, after the termination hooks have removed the temporary files and
// ended a running child program, as unwinding would have.
[[noreturn]] void exit_out_of_memory(const char* doing) noexcept;

// The start-up steps alone (descriptors, SIGPIPE, SIGXFSZ, termination signals, thread name,
// terminate handler).
void prepare_process();

// Whether standard descriptor `fd` (0, 1 or 2; false for any other) was closed when
// `prepare_process` ran. It is open on /dev/null since, so that no file takes its place; what is
// written to it is lost, and a report sent there by name (/dev/stdout) is refused (atomic_file.h).
// Any thread may ask once the process is prepared.
bool closed_at_start(int fd);

}  // namespace tallowmere::base
