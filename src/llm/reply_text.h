// Finding the answer inside a model reply that echoes a chat transcript.
//
// Local models often print the conversation back ("user ... assistant ..."); the answer is what
// follows the last "assistant". explain-analyze and the investigation summary both start from
// this.
#pragma once

#include <optional>
#include <string_view>

namespace tallowmere::llm {

// The text after the last occurrence of "assistant" (exact, case-sensitive), possibly empty; none
// when the reply does not contain it. Nothing is trimmed. The view points into `reply`.
std::optional<std::string_view> text_after_last_assistant(std::string_view reply);

}  // namespace tallowmere::llm
