#include "base/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>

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

// The ends below allocate nothing of their own (the backtrace that TALLOWMERE_BACKTRACE asks for
// aside): they run when memory may be gone, and an allocation that failed in the terminate
// handler would call the handler again, for ever. Their text is put together here, on the stack,
// and written in one write unless it is longer than the buffer.
class StderrText {
 public:
  StderrText() = default;
  StderrText(const StderrText&) = delete;
  StderrText& operator=(const StderrText&) = delete;

  StderrText& operator<<(std::string_view piece) {
    while (!piece.empty()) {
      if (used_ == sizeof buffer_) flush();
      const std::size_t n = std::min(piece.size(), sizeof buffer_ - used_);
      std::memcpy(buffer_ + used_, piece.data(), n);
      used_ += n;
      piece.remove_prefix(n);
    }
    return *this;
  }
  void flush() {
    write_stderr(std::string_view(buffer_, used_));
    used_ = 0;
  }

 private:
  char buffer_[1024];
  std::size_t used_ = 0;
};

// `where` is the source location, or "<unknown>" for an uncaught exception.
[[noreturn]] void die_with_diagnostic(std::initializer_list<std::string_view> where,
                                      std::initializer_list<std::string_view> message) {
  char name[32] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    std::memcpy(name, "<unnamed>", sizeof "<unnamed>");
  }
  StderrText text;
  text << "thread '" << name << "' panicked at ";
  for (std::string_view piece : where) text << piece;
  text << ":\n";
  for (std::string_view piece : message) text << piece;
  text << "\n";
  if (backtrace_capture_enabled()) {
    text << "stack backtrace:\n";
    try {
      text << capture_backtrace();
    } catch (const std::bad_alloc&) {
    }
  } else {
    text << "note: run with `TALLOWMERE_BACKTRACE=1` environment variable to display a backtrace\n";
  }
  text.flush();
  std::_Exit(kInvariantExitStatus);
}

// The report of running out of memory when nothing more is known, or when no more memory could be
// found to say more: the message of a plain std::bad_alloc.
void report_plain_out_of_memory() {
  StderrText text;
  text << "Error: out of memory" << kOutOfMemoryHint << "\n";
  text.flush();
}

// The failure report of an allocation that failed. The memory the run held is mostly released by
// the time it is written; should the report still find none, the plain report goes out instead.
void report_out_of_memory(const std::bad_alloc& e) {
  try {
    write_stderr(render_failure_report(escape_control(out_of_memory_message(e)), {}, std::nullopt));
  } catch (const std::bad_alloc&) {
    report_plain_out_of_memory();
  }
}

// Nothing unwinds here, so the termination hooks do what unwinding would have: the temporary
// files go, a running child program is ended.
[[noreturn]] void end_out_of_memory(const std::bad_alloc* e) noexcept {
  TerminationSignalsBlocked hold;
  if (e != nullptr) {
    report_out_of_memory(*e);
  } else {
    report_plain_out_of_memory();
  }
  run_termination_hooks(SIGTERM);
  std::_Exit(1);
}

// Whether memory has run out: an allocation of the size of the library's exceptions fails. (It
// is given back at once.)
bool memory_exhausted() {
  void* probe = std::malloc(256);
  if (probe == nullptr) return true;
  std::free(probe);
  return false;
}

[[noreturn]] void on_terminate() {
  // Back in the handler on the same thread: only a failed allocation brings it here (rethrowing
  // the exception to see its type, or throwing while the report is made, needs memory), so the
  // run has run out of memory, and says so without another try.
  static thread_local bool entered = false;
  if (entered) end_out_of_memory(nullptr);
  entered = true;
  const std::exception_ptr p = std::current_exception();
  if (p == nullptr) {
    // No exception: either the library could not allocate the one being thrown (memory ran out,
    // the emergency reserve included), or the end was asked for some other way (a bug).
    if (memory_exhausted()) end_out_of_memory(nullptr);
    die_with_diagnostic({"<unknown>"}, {"uncaught exception"});
  }
  try {
    std::rethrow_exception(p);
  } catch (const std::bad_alloc& e) {
    // An allocation that failed where nothing could catch it (a thread of its own, a function
    // that may not throw) is no bug either.
    end_out_of_memory(&e);
  } catch (const std::exception& e) {
    // The causes too, when there is memory to list them.
    std::string_view what = e.what();
    std::optional<std::string> chain;
    try {
      chain = error_text(e);
      what = *chain;
    } catch (const std::bad_alloc&) {
    }
    die_with_diagnostic({"<unknown>"}, {"uncaught exception: ", what});
  } catch (...) {
  }
  die_with_diagnostic({"<unknown>"}, {"uncaught exception"});
}

}  // namespace

void invariant_failed(std::string_view message, const std::source_location& where) {
  char line[16];
  char column[16];
  const std::string_view line_text(line, std::to_chars(line, line + sizeof line, where.line()).ptr - line);
  const std::string_view column_text(
      column, std::to_chars(column, column + sizeof column, where.column()).ptr - column);
  die_with_diagnostic({where.file_name(), ":", line_text, ":", column_text}, {message});
}

void exit_out_of_memory(const char* doing) noexcept {
  try {
    const OutOfMemory named(doing);
    end_out_of_memory(&named);
  } catch (const std::bad_alloc&) {
    // Naming it took memory too.
    end_out_of_memory(nullptr);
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
