// Checked writes to standard output, and the lines on standard error.
//
// Every line the program prints goes through these helpers, and every helper but the two raw
// ones escapes what it prints with `escape_control` (strings.h): a line quotes paths, arguments,
// labels and model replies, and an escape sequence or a bidirectional control in any of them
// must neither steer the terminal nor make the line read as something else. The program's own
// text has no such characters and comes out unchanged. Writes to standard output go straight to
// descriptor 1 (no buffering that could hide a failure until exit) and throw `Error` when the
// write fails: a closed pipe or a full device ends the command with status 1 and nothing further
// is written.
#pragma once

#include <string_view>

namespace tallowmere::base {

// Writes the text, escaped (a line feed in it shows as "\n"), followed by "\n".
void print_line(std::string_view text);

// Writes multi-line text from outside (a model's answer), escaped but with its line breaks and
// tabs kept, followed by "\n".
void print_lines(std::string_view text);

// Writes the line "Warning: {message}" to standard error, escaped, ignoring failures
// (diagnostics must never fail a command).
void print_warning(std::string_view message);

// Writes the text, escaped, followed by "\n" to standard error, ignoring failures: a warning
// line whose text already starts with "Warning: ".
void print_stderr_line(std::string_view text);

// The raw writes, for text the program built whole and escaped itself, styles and all: the
// command-line parser's help, version and usage errors. Nothing a command prints goes here.
void print_raw(std::string_view text);
void print_raw_stderr(std::string_view text);

}  // namespace tallowmere::base
