// Internal invariant checks.
//
// A broken invariant (an index out of range, an impossible state) is a bug, not an error the
// user can fix: it bypasses the failure report, prints a diagnostic naming the thread, the source
// location and the condition, and ends the process with status 101. Uncaught exceptions (for
// example std::out_of_range from `.at()`) end the same way through the terminate handler that
// `run_process` installs.
#pragma once

#include <source_location>
#include <string_view>

namespace tallowmere::base {

inline constexpr int kInvariantExitStatus = 101;

[[noreturn]] void invariant_failed(std::string_view message,
                                   const std::source_location& where = std::source_location::current());

}  // namespace tallowmere::base

#define TM_CHECK(cond)                                                             \
  do {                                                                             \
    if (!(cond)) ::tallowmere::base::invariant_failed("assertion failed: " #cond); \
  } while (0)

#define TM_CHECK_MSG(cond, msg)                             \
  do {                                                      \
    if (!(cond)) ::tallowmere::base::invariant_failed(msg); \
  } while (0)
