// The one error type of the program, its cause chain and the failure report.
//
// Every fallible operation throws `Error`. A layer that adds context wraps the lower error with
// `rethrow_with_context` (or `std::throw_with_nested(Error(...))` inside a catch block), so the
// lower error stays in the chain as the cause. `main` catches once and prints the failure report
// built by `render_failure_report`.
//
// Callers may rely on:
//   - `error_chain(e)` lists the outermost message first, then each cause in order;
//   - a backtrace is captured only when TALLOWMERE_BACKTRACE is set to something other than
//     "0" (decided once, the first time an error is created);
//   - broken internal invariants are not errors: they go through `TM_CHECK` / `invariant_failed`
//     (see check.h) and end the process with status 101.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::base {

class Error : public std::exception {
 public:
  explicit Error(std::string message);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  // The stack backtrace taken when the error was created, when capture is switched on.
  const std::optional<std::string>& backtrace() const { return backtrace_; }

 private:
  std::string message_;
  std::optional<std::string> backtrace_;
};

// Throws `Error(message)` with the exception currently being handled nested as its cause.
// Only valid inside a catch block.
[[noreturn]] void rethrow_with_context(std::string message);

// Messages of the error and its causes, outermost first. Causes that are not `Error` contribute
// their what() text.
std::vector<std::string> error_chain(const std::exception& e);

// The outermost message followed by ": " and each cause ("a: b: c"), for messages that embed a
// lower error's text.
std::string error_text(const std::exception& e);

// The failure report written to standard error when a command fails, ending in "\n". Each
// message of the chain is shown through `escape_control`, without the line ends that close it,
// so every message is one line.
std::string render_failure_report(const std::exception& e);

// Same layout, from parts; exposed so the layout can be tested without throwing.
std::string render_failure_report(std::string_view message, const std::vector<std::string>& causes,
                                  const std::optional<std::string>& backtrace);

// Whether TALLOWMERE_BACKTRACE asks for backtraces; read once per process.
bool backtrace_capture_enabled();

// A symbolised backtrace of the calling thread (best effort).
std::string capture_backtrace();

}  // namespace tallowmere::base
