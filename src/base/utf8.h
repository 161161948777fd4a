// UTF-8 text helpers.
#pragma once

#include <string_view>

namespace tallowmere::base {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF). ASCII runs are checked eight bytes at a time.
bool is_valid_utf8(std::string_view bytes);

}  // namespace tallowmere::base
