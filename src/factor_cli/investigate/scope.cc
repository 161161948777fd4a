/*
 * Renders each scope pair as a 'dimension=value' text, keeping the pairs' order and adding no
 * quoting.
 */
#include "factor_cli/investigate/scope.h"

namespace tallowmere::investigate {

std::vector<std::string> format_scope_pairs(const Scope& scope) {
  std::vector<std::string> out;
  out.reserve(scope.size());
  for (const ScopePair& pair : scope) {
    std::string text;
    // The reserve covers both parts and the '=' exactly.
    text.reserve(pair.dimension.size() + 1 + pair.value.size());
    text.append(pair.dimension).append("=").append(pair.value);
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace tallowmere::investigate
