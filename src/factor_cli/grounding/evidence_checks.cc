/*
 * Builds the numbered evidence shown to the model and the bullets that stand in for a rejected
 * answer, and runs the strict-facts test by calling the number checks. The checks run in a fixed
 * order: blank, then decimals, then a literal "[E" search, then the grounding of every scanned
 * number against all evidence numbers plus the identifiers 1..n. The first check that fails
 * supplies the message. passes_strict_facts only negates strict_facts_failure, so the two cannot
 * disagree. The fallback reuses the bullet format, so its identifiers match the numbered list.
 */
#include "factor_cli/grounding/evidence_checks.h"

#include "base/fmt.h"
#include "base/utf8.h"
#include "factor_cli/grounding/number_checks.h"

namespace tallowmere::grounding {

std::vector<std::string> format_evidence_lines(const std::vector<std::string>& evidence) {
  std::vector<std::string> lines;
  lines.reserve(evidence.size());
  for (size_t i = 0; i < evidence.size(); ++i) {
    lines.push_back(base::fmt("[E{}] {}", i + 1, evidence[i]));
  }
  return lines;
}

std::vector<std::string> format_evidence_bullets(const std::vector<std::string>& evidence, size_t count) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < evidence.size() && i < count; ++i) {
    lines.push_back(base::fmt("- {} [E{}]", evidence[i], i + 1));
  }
  return lines;
}

std::optional<std::string> strict_facts_failure(std::string_view answer,
                                                const std::vector<std::string>& evidence) {
  if (base::trim(answer).empty()) return "it is empty";
  if (has_more_than_two_decimals(answer)) return "it writes a number with more than two decimals";
  // The search is case-sensitive, so "[e2]" counts as no citation; an identifier past n, such as
  // [E7], passes here and fails later in grounding.
  if (answer.find("[E") == std::string_view::npos) return "it cites no evidence such as [E1]";
  // With no evidence no number is grounded at all, so "- Nothing to report [E1] 42" passes.
  if (evidence.empty()) return std::nullopt;

  std::vector<double> facts;
  for (const auto& text : evidence) {
    std::vector<double> numbers = extract_numbers(text);
    facts.insert(facts.end(), numbers.begin(), numbers.end());
  }
  // The citation markers themselves are numbers of the answer: E1..En must be allowed.
  for (size_t id = 1; id <= evidence.size(); ++id) facts.push_back(static_cast<double>(id));
  // Example with three evidence texts, one being "growth 12.48 pp": the facts hold 12.48 and 1, 2,
  // 3, and "12.5" differs by 0.02, within 0.05.
  const std::vector<std::string> missing = ungrounded_numbers(answer, facts);
  if (missing.empty()) return std::nullopt;
  return "numbers not found in the evidence: " + named_numbers(missing);
}

bool passes_strict_facts(std::string_view answer, const std::vector<std::string>& evidence) {
  return !strict_facts_failure(answer, evidence);
}

// A max_bullets of 0 with non-empty evidence gives an empty string, not the unable line.
std::string fallback_evidence_answer(const std::vector<std::string>& evidence, size_t max_bullets) {
  if (evidence.empty()) {
    return "- Unable to provide a grounded summary from the provided analysis context.";
  }
  std::string out;
  for (const auto& line : format_evidence_bullets(evidence, max_bullets)) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace tallowmere::grounding
