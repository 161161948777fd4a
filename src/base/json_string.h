// The bytes of a JSON string: which of them a string literal holds as they stand. The writer
// copies such runs whole into its literals (json_writer.h), and the scanner hands them on where
// they stand in the text it reads (json_scan.h).
#pragma once

#include <cstddef>
#include <string_view>

namespace tallowmere::base {

// The place of the first byte of `text` at or after `i` that a JSON string cannot hold as it is
// ('"', '\\', a control character below 0x20) or that is not ASCII, or the text's size. Looks at
// eight bytes at a time: the common text holds none of them.
size_t end_of_plain_run(std::string_view text, size_t i);

}  // namespace tallowmere::base
