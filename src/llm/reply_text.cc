/*
 * Returns everything after the last exact, case-sensitive "assistant" in a reply, or nothing when
 * the word never appears.
 */
#include "llm/reply_text.h"

namespace tallowmere::llm {

std::optional<std::string_view> text_after_last_assistant(std::string_view reply) {
  constexpr std::string_view kMarker = "assistant";
  size_t pos = reply.rfind(kMarker);
  if (pos == std::string_view::npos) return std::nullopt;
  return reply.substr(pos + kMarker.size());
}

}  // namespace tallowmere::llm
