#include "base/output.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/strings.h"

namespace tallowmere::base {

namespace {

// Once a write has failed, nothing more goes to standard output.
bool g_stdout_failed = false;
// Once the pipe on standard output has closed, lines are dropped: the run goes on to place its
// outputs and ends by SIGPIPE when it is done (process.h).
std::atomic<bool> g_stdout_closed{false};
// A line was meant for a standard output closed at start; the run fails once it is done.
std::atomic<bool> g_stdout_lost{false};

void checked_write(std::string_view text) {
  if (g_stdout_closed.load()) return;
  if (g_stdout_failed) throw Error("standard output is no longer writable");
  if (closed_at_start(1)) {
    g_stdout_lost.store(true);
    return;
  }
  if (!write_all(1, text)) {
    int err = errno;
    if (err == EPIPE) {
      g_stdout_closed.store(true);
      return;
    }
    g_stdout_failed = true;
    throw Error(std::string("failed to write to standard output: ") + std::strerror(err));
  }
}

}  // namespace

bool stdout_closed() { return g_stdout_closed.load(); }

void fail_if_stdout_lost() {
  if (g_stdout_lost.load()) throw Error(closed_stream_note("standard output"));
}

std::string closed_stream_note(std::string_view stream) {
  return std::string(stream) + " is closed (run the command with it open, or write to a file)";
}

void print_line(std::string_view text) { checked_write(escape_control(text) + '\n'); }

void print_lines(std::string_view text) { checked_write(escape_control_keep_lines(text) + '\n'); }

void print_warning(std::string_view message) { print_stderr_line("Warning: " + std::string(message)); }

void print_stderr_line(std::string_view text) { print_raw_stderr(escape_control(text) + '\n'); }

void print_raw(std::string_view text) { checked_write(text); }

void print_raw_stderr(std::string_view text) { (void)write_all(2, text); }

void PendingLines::add(int fd, std::string text) {
  if (!runs_.empty() && runs_.back().fd == fd) {
    runs_.back().text += text;
  } else {
    runs_.push_back({fd, std::move(text)});
  }
}

void PendingLines::line(std::string_view text) { add(1, escape_control(text) + '\n'); }

void PendingLines::warning(std::string_view message) { stderr_line("Warning: " + std::string(message)); }

void PendingLines::stderr_line(std::string_view text) { add(2, escape_control(text) + '\n'); }

void PendingLines::append(const PendingLines& other) {
  for (const Run& run : other.runs_) add(run.fd, run.text);
}

void PendingLines::print() const {
  for (const Run& run : runs_) {
    if (run.fd == 1) {
      checked_write(run.text);
    } else {
      print_raw_stderr(run.text);
    }
  }
}

}  // namespace tallowmere::base
