// Evidence lines and the strict-facts check of explain-analyze.
//
// explain-analyze shows the model a numbered list of evidence texts taken from a report (the
// first text is E1) and asks it to cite them. These functions render that list for the model,
// decide whether an answer sticks to the evidence, and build the deterministic answer that
// replaces one that does not.
//
// Callers may rely on:
//   - every function is pure and never fails;
//   - `strict_facts_failure` says why an answer fails in a short clause that can follow "was
//     replaced: " ("it cites no evidence such as [E1]", "numbers not found in the evidence:
//     109.7, 3,462,034"); the numbers are named as the answer writes them;
//   - an answer passes `passes_strict_facts` only when it is not blank, writes no number with more
//     than two decimals, cites at least one "[E", and (when there is evidence) every number it
//     writes, those inside its citations included, lies within the grounding tolerance of a number
//     of the evidence texts or of an evidence identifier 1..n.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/reply_text.h"

namespace tallowmere::grounding {

// The reply part after the last "assistant"; shared with the language-model clients.
using llm::text_after_last_assistant;

// "[E{}] {}" (identifier, text) per evidence text, in order.
std::vector<std::string> format_evidence_lines(const std::vector<std::string>& evidence);

// "- {} [E{}]" (text, identifier) for the first `count` evidence texts (fewer when the list is
// shorter).
std::vector<std::string> format_evidence_bullets(const std::vector<std::string>& evidence, size_t count);

// The strict-facts test of a cleaned answer against the evidence list (see above).
bool passes_strict_facts(std::string_view answer, const std::vector<std::string>& evidence);

// Why the answer fails the strict-facts test, or nothing when it passes.
std::optional<std::string> strict_facts_failure(std::string_view answer,
                                                const std::vector<std::string>& evidence);

// The evidence bullets of the first `max_bullets` texts joined by line feeds (no final line
// feed); with no evidence the single line
// "- Unable to provide a grounded summary from the provided analysis context.".
std::string fallback_evidence_answer(const std::vector<std::string>& evidence, size_t max_bullets);

}  // namespace tallowmere::grounding
