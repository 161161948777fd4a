// Checked writes to standard output.
//
// Every line the program prints on standard output goes through these helpers. They write
// straight to descriptor 1 (no buffering that could hide a failure until exit) and throw `Error`
// when the write fails: a closed pipe or a full device ends the command with status 1 and nothing
// further is written.
#pragma once

#include <string_view>

namespace tallowmere::base {

// Writes text followed by "\n".
void print_line(std::string_view text);

// Writes text as is.
void print_text(std::string_view text);

// Writes text to standard error, ignoring failures (diagnostics must never fail a command).
void print_stderr(std::string_view text);

// Writes the line "Warning: {message}" to standard error, as print_stderr does, with the control
// characters of the message escaped: warnings quote values from the user's files.
void print_warning(std::string_view message);

}  // namespace tallowmere::base
