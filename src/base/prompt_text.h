// How a text taken from data enters a prompt for a model program.
//
// A prompt reaches the model program as one argument of a child process (subprocess.h): it can
// hold no NUL byte, and the system bounds its size. A segment label, a column name, an alert, a
// date cell or a factor label comes from a file and may hold any byte at any length (analyze
// writes a NUL of a CSV cell into its report as it stands, and a cell may be 140 KB long), so every
// such text enters a prompt in one bounded form, and a report that holds one is explained like
// any other:
//   - `prompt_text`, for prompts of plain text: control characters shown as `escape_control`
//     shows them ("\x00", "\t", "\u202e"), and a text longer than `kPromptTextBytes` shortened;
//   - `prompt_json_text`, for a text that a JSON document in a prompt carries: only shortened,
//     since the JSON writer escapes what a string cannot hold as it is (a NUL is "\u0000"), and a
//     model that echoes the value back in a JSON reply (the planner's filters) then names the
//     text itself.
//
// Callers may rely on:
//   - a text of at most `kPromptTextBytes` bytes comes back unchanged by `prompt_json_text`, and
//     by `prompt_text` too when it holds no control character: an ordinary label reaches the
//     prompt byte for byte;
//   - a longer text keeps its first bytes, at most `kPromptTextBytes` of them, followed by
//     "… ({n} bytes in all)" with n its whole length. The cut never falls inside a character, nor
//     inside a number: where it would split a run of digits and of the marks that continue a
//     number ("," "." "_"), it moves back to the run's start. So every number the kept part shows
//     is one the text holds whole, and the numbers of the part left out are not in the prompt at
//     all: the answer checks, which take their facts from what the model was shown, never find a
//     figure of the part left out among them;
//   - both are pure and never throw but for memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallowmere::base {

// The longest text from data kept whole in a prompt: far above a real label, far below what one
// argument may hold, so that a prompt quoting a few dozen of them still reaches the program.
inline constexpr size_t kPromptTextBytes = 512;

std::string prompt_text(std::string_view text);
std::string prompt_json_text(std::string_view text);

}  // namespace tallowmere::base
