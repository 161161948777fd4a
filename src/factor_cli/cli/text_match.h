// Text helpers of the command line: showing arguments that are not UTF-8, and finding known
// names similar to a mistyped one.
//
// Callers may rely on:
//   - `lossy_utf8` replaces each maximal invalid byte sequence by U+FFFD and keeps valid text as
//     is, so an argument can always be quoted in a message;
//   - `similar_names` returns the names whose Jaro similarity (base/strings.h) is strictly above
//     0.7, ordered from the least to the most similar; names of equal similarity keep their given
//     order, so the last entry is the one suggestion when only one is shown (the later-declared
//     name wins a tie).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::cli {

std::string lossy_utf8(std::string_view bytes);

std::vector<std::string> similar_names(std::string_view text, std::span<const std::string> names);

}  // namespace tallowmere::cli
