// The copy of a candidate action that the planner's JSON reader reads (planner_reply.h): the
// reader holds every value it reads at once, so it is given only the parts of an object that it
// looks into, and a reply of deeply nested or long values costs no more memory than its action.
//
// Callers may rely on: the reader reads the copy exactly as it would read the value itself (the
// same action, or, from an exact copy, the same message naming the same lines and columns); the
// copy is never longer than the value; nothing here throws but the allocation of the copy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "factor_cli/investigate/reply_objects.h"

namespace tallowmere::investigate {

// Compact: the parts the reader never looks into are left out, and only whether the value reads
// as an action and what it reads is kept; valid JSON only. Exact: blanks stand in their place
// (line ends kept), so that the reader's messages name the same values, lines and columns; it
// serves text that stops being JSON too.
enum class CopyForm { Compact, Exact };

// The copy of the value at [begin, end) of `text` read as an action. `closes` gives where a
// container ends: for a compact copy the `object_closes` of the text, for an exact one the
// `bracket_closes` before `limit`, where the text stops being JSON (its size when it does not).
std::string copy_action_value(std::string_view text, const std::vector<Pos>& closes, CopyForm form,
                              size_t limit, size_t begin, size_t end);

}  // namespace tallowmere::investigate
