#include "base/output.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/strings.h"

namespace tallowmere::base {

namespace {

// Once a write has failed, nothing more goes to standard output.
bool g_stdout_failed = false;

void checked_write(std::string_view text) {
  if (g_stdout_failed) throw Error("standard output is no longer writable");
  if (!write_all(1, text)) {
    int err = errno;
    g_stdout_failed = true;
    throw Error(std::string("failed to write to standard output: ") + std::strerror(err));
  }
}

}  // namespace

void print_line(std::string_view text) { checked_write(escape_control(text) + '\n'); }

void print_lines(std::string_view text) { checked_write(escape_control_keep_lines(text) + '\n'); }

void print_warning(std::string_view message) { print_stderr_line("Warning: " + std::string(message)); }

void print_stderr_line(std::string_view text) { print_raw_stderr(escape_control(text) + '\n'); }

void print_raw(std::string_view text) { checked_write(text); }

void print_raw_stderr(std::string_view text) { (void)write_all(2, text); }

}  // namespace tallowmere::base
