// Checked writes to standard output, and the lines on standard error.
//
// Every line the program prints goes through these helpers, and every helper but the two raw
// ones escapes what it prints with `escape_control` (strings.h): a line quotes paths, arguments,
// labels and model replies, and an escape sequence or a bidirectional control in any of them
// must neither steer the terminal nor make the line read as something else. The program's own
// text has no such characters and comes out unchanged. Writes to standard output go straight to
// descriptor 1 (no buffering that could hide a failure until exit) and throw `Error` when the
// write fails: a full device ends the command with status 1 and nothing further is written.
//
// A standard output that was closed when the run started (descriptor 1 then stands on the null
// device, process.h) takes nothing: a verdict, an answer or a help text printed there is lost, and
// a run that lost its result is no success. Its lines are dropped, the run goes on to place every
// output it was asked for, and `fail_if_stdout_lost` then ends it with status 1 and "Error:
// standard output is closed (run the command with it open, or write to a file)". A run that prints
// nothing there passes.
//
// A closed pipe is no error: the reader (`| head -3`) has all it wants. It stops the printing, never
// the work: later lines are dropped without a word, the command goes on and places every output it
// was asked for (a summary printed before the reports must not cost the reports), and the process
// then ends as command-line tools end when their output pipe closes, by SIGPIPE (status 141 in a
// shell) with no error line (`run_process`, process.h). A command that fails meanwhile still ends
// with its failure report and status 1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::base {

// Writes the text, escaped (a line feed in it shows as "\n"), followed by "\n".
void print_line(std::string_view text);

// Whether a write found the pipe on standard output closed (nothing more is written there).
bool stdout_closed();

// Throws the error above when a line was meant for a standard output closed at start. The program
// calls it once the command is done, its outputs in place.
void fail_if_stdout_lost();

// "{stream} is closed (run the command with it open, or write to a file)": what is said of a
// standard stream that was closed when the run started, whatever was meant for it (a report sent
// there by name, atomic_file.h, or the lines of the run).
std::string closed_stream_note(std::string_view stream);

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

// Lines printed once a run's outputs are in place, built before they are placed.
//
// A run that has put its outputs in place must not fail afterwards: its status would say failure
// while the new outputs replaced the old ones, and a script would take the old ones as current.
// Building a line takes memory (its parts joined, its text escaped); writing a built one takes
// none. So a command builds here every line it prints after placing its outputs, on either stream
// and in their order, and prints them with `print()` right after they are placed.
class PendingLines {
 public:
  // The same lines as print_line, print_warning and print_stderr_line print.
  void line(std::string_view text);
  void warning(std::string_view message);
  void stderr_line(std::string_view text);
  // Every line of `other`, after these.
  void append(const PendingLines& other);

  // Writes the lines in their order, allocating nothing. A failed write to standard output ends
  // as print_line's does (a closed pipe drops the lines quietly); one to standard error is ignored.
  void print() const;

 private:
  void add(int fd, std::string text);

  // Consecutive lines to one stream, joined.
  struct Run {
    int fd;
    std::string text;
  };
  std::vector<Run> runs_;
};

}  // namespace tallowmere::base
