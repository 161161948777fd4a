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
//     (see check.h) and end the process with status 101;
//   - running out of memory is not a bug either: a std::bad_alloc that ends the run is reported
//     as "Error: out of memory ..." with status 1 (process.h). Where the tool knows what it was
//     doing, `naming_out_of_memory` turns the failure into an `OutOfMemory` that says so ("out of
//     memory while reading 'in.csv'"); being a std::bad_alloc, it passes every handler of `Error`
//     unwrapped.
#pragma once

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// An allocation that failed while the tool was doing something it can name.
class OutOfMemory : public std::bad_alloc {
 public:
  // `doing` completes "out of memory while ...": "reading 'in.csv'".
  explicit OutOfMemory(std::string_view doing);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Runs `body`; a std::bad_alloc from it becomes `OutOfMemory(doing())`, unless it already says
// what was being done (the innermost name is the most precise). Should naming it fail for want
// of memory too, the plain std::bad_alloc goes on.
template <typename Doing, typename Body>
decltype(auto) naming_out_of_memory(Doing&& doing, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const OutOfMemory&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw OutOfMemory(std::forward<Doing>(doing)());
  }
}

// The message of an allocation failure that ends the run: "out of memory", with what was being
// done when that is known, and what to do about it.
std::string out_of_memory_message(const std::bad_alloc& e);

// What to do about it, the end of every such message.
inline constexpr std::string_view kOutOfMemoryHint =
    "; free some memory or raise the limit on the tool's memory (ulimit -v), then run again";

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
