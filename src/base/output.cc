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

void print_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  checked_write(line);
}

void print_text(std::string_view text) { checked_write(text); }

void print_stderr(std::string_view text) { (void)write_all(2, text); }

void print_warning(std::string_view message) { print_stderr("Warning: " + escape_control(message) + "\n"); }

}  // namespace tallowmere::base
