// Where the JSON objects and arrays of a language model's reply open and close, found without
// parsing the reply: the planner picks its candidate actions out of a reply with these tables
// (planner_reply.h), and a parser that keeps nothing tells where a text stops being JSON.
//
// Callers may rely on:
//   - positions are byte offsets into the text; a table holds one entry per byte of the text, and
//     building one is a single pass, linear in the text's length however deeply it nests;
//   - a text must be shorter than 4 GiB (the model clients keep 16 MiB of a reply at most), so
//     that every position fits in `Pos`;
//   - nothing here throws but the allocation of a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace tallowmere::investigate {

// Positions in a reply. The model clients keep at most 16 MiB of a reply, so four bytes hold any
// position, and a table of one entry per byte of the reply costs four bytes per byte.
using Pos = uint32_t;
inline constexpr Pos kNoClose = std::numeric_limits<Pos>::max();
// No position: the text ends (or stops being JSON) first.
inline constexpr size_t kNone = std::string_view::npos;

// JSON's white space.
inline bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the object opened at each "{" of the text closes: the position of its "}", or kNoClose
// (also for every position that is no "{"). Braces inside JSON strings do not count, and a
// backslash inside a string escapes the next character; an object may open inside the string of
// another, and is then found as if the text started there.
std::vector<Pos> object_closes(std::string_view text);

// Where each "{" and "[" of a text closes, as far as the text is JSON (before `limit`): the
// position of its closing bracket, or kNoClose.
std::vector<Pos> bracket_closes(std::string_view text, size_t limit);

// Where a JSON text stops being JSON: the start of the token at which the parser notices (a
// string, number or literal, or a single character), or nothing when the whole text is one JSON
// value. Nothing of the text is kept meanwhile.
std::optional<size_t> json_error_at(std::string_view text);

}  // namespace tallowmere::investigate
