#include "base/prompt_text.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace tallowmere::base {

namespace {

// A digit, or a mark that continues a number after its first digit: the bytes the answer checks
// read as one number once it has begun.
bool continues_number(char c) { return is_digit(c) || c == ',' || c == '.' || c == '_'; }

// The part of a long text that is kept: its first bytes up to the bound, cut back to a character
// boundary and, where the cut splits a number, to before that number.
std::string_view kept_part(std::string_view text) {
  std::string_view head = truncate_utf8(text, kPromptTextBytes);
  if (!head.empty() && continues_number(head.back()) && continues_number(text[head.size()])) {
    while (!head.empty() && continues_number(head.back())) head.remove_suffix(1);
  }
  return head;
}

std::string length_said(size_t bytes) { return "\xE2\x80\xA6 (" + std::to_string(bytes) + " bytes in all)"; }

}  // namespace

std::string prompt_text(std::string_view text) {
  if (text.size() <= kPromptTextBytes) return escape_control(text);
  return escape_control(kept_part(text)) + length_said(text.size());
}

std::string prompt_json_text(std::string_view text) {
  if (text.size() <= kPromptTextBytes) return std::string(text);
  return std::string(kept_part(text)) + length_said(text.size());
}

}  // namespace tallowmere::base
