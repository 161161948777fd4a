#include "base/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "base/check.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/output.h"
#include "base/signals.h"
#include "base/strings.h"

namespace tallowmere::base {

namespace {

// The standard descriptors that were closed when the process started; written once by
// `prepare_process`, before any other thread exists.
bool g_closed_at_start[3] = {false, false, false};

// Standard error closed or broken: the report is lost, the status stays.
void write_stderr(std::string_view text) { (void)write_all(2, text); }

std::string thread_name() {
  char name[32] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  return name;
}

[[noreturn]] void die_with_diagnostic(std::string_view location, std::string_view message) {
  std::string text = "thread '" + thread_name() + "' panicked at " + std::string(location) + ":\n" +
                     std::string(message) + "\n";
  if (backtrace_capture_enabled()) {
    text += "stack backtrace:\n" + capture_backtrace();
  } else {
    text += "note: run with `TALLOWMERE_BACKTRACE=1` environment variable to display a backtrace\n";
  }
  write_stderr(text);
  std::_Exit(kInvariantExitStatus);
}

// The failure report of an allocation that failed. The memory the run held is mostly released by
// the time it is written; should the report still find none, its first words go out alone.
void report_out_of_memory(const std::bad_alloc& e) {
  try {
    write_stderr(render_failure_report(escape_control(out_of_memory_message(e)), {}, std::nullopt));
  } catch (const std::bad_alloc&) {
    write_stderr("Error: out of memory\n");
  }
}

// Nothing unwinds here, so the termination hooks do what unwinding would have: the temporary
// files go, a running child program is ended.
[[noreturn]] void end_out_of_memory(const std::bad_alloc& e) noexcept {
  TerminationSignalsBlocked hold;
  report_out_of_memory(e);
  run_termination_hooks(SIGTERM);
  std::_Exit(1);
}

[[noreturn]] void on_terminate() {
  std::string message = "uncaught exception";
  if (std::exception_ptr p = std::current_exception()) {
    try {
      std::rethrow_exception(p);
    } catch (const std::bad_alloc& e) {
      // An allocation that failed where nothing could catch it (a thread of its own, a function
      // that may not throw) is no bug either.
      end_out_of_memory(e);
    } catch (const std::exception& e) {
      message = "uncaught exception: " + error_text(e);
    } catch (...) {
    }
  }
  die_with_diagnostic("<unknown>", message);
}

}  // namespace

void invariant_failed(std::string_view message, const std::source_location& where) {
  std::string location = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                         std::to_string(where.column());
  die_with_diagnostic(location, message);
}

void exit_out_of_memory(const char* doing) noexcept {
  try {
    end_out_of_memory(OutOfMemory(doing));
  } catch (const std::bad_alloc& e) {
    // Naming it took memory too.
    end_out_of_memory(e);
  }
}

bool closed_at_start(int fd) { return fd >= 0 && fd <= 2 && g_closed_at_start[fd]; }

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() returns the lowest free descriptor, which is this one.
      int got = ::open("/dev/null", O_RDWR);
      if (got != fd) std::abort();
      g_closed_at_start[fd] = true;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  install_termination_handlers();
  // Beyond a file-size limit (ulimit -f) the default action of SIGXFSZ kills the process in the
  // middle of a write. Ignored, the write fails with EFBIG instead, and the writer's error path
  // removes its temporary file and leaves the earlier report as it was (atomic_file.h).
  ::signal(SIGXFSZ, SIG_IGN);
  pthread_setname_np(pthread_self(), "main");
  std::set_terminate(on_terminate);
}

int run_process(int argc, char** argv, const ProgramBody& body) {
  prepare_process();
  int status = 0;
  try {
    status = body(argc, argv);
    // The pipe on standard output closed while the run printed: its outputs are in place now, and
    // the run ends as a closed pipe ends command-line tools, quietly by SIGPIPE (output.h).
    if (stdout_closed()) end_by_signal(SIGPIPE);
  } catch (const Error& e) {
    std::string report = render_failure_report(e);
    write_stderr(report);
    status = 1;
  } catch (const std::bad_alloc& e) {
    // Not a bug but a limit: the run ends as a failed command does, and what it was writing was
    // never put in place (its temporary file went as the stack unwound).
    report_out_of_memory(e);
    status = 1;
  } catch (...) {
    // Anything else escaping the body is a bug, not a user error.
    on_terminate();
  }
  std::fflush(stdout);
  return status;
}

}  // namespace tallowmere::base
