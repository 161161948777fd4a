// Whether help and usage errors are styled for a terminal.
//
// Plain text is always correct and is what files and pipes receive. On a terminal the usual
// conventions decide: NO_COLOR (non-empty) turns styling off; CLICOLOR_FORCE (set, not "0")
// turns it on; CLICOLOR="0" turns it off; otherwise styling is on when TERM names a terminal
// other than "dumb", or CLICOLOR is set, or CI is set.
#pragma once

#include <functional>

namespace tallowmere::cli {

// `getenv` returns the variable's value or nullptr when it is unset.
bool color_enabled(bool is_terminal, const std::function<const char*(const char*)>& getenv);

// For a standard descriptor of this process.
bool color_enabled_for_fd(int fd);

}  // namespace tallowmere::cli
