// The scope of an investigation step: the (dimension, value) pairs its drill-downs have fixed.
//
// A scope is an ordered list; the empty list stands for the whole dataset, and its length is the
// depth of a comparison made within it. Callers may rely on `format_scope_pairs` keeping the
// order of the pairs and adding no quoting or escaping: its texts are fed to the analysis as
// "column=value" row filters, which split at their first "=".
#pragma once

#include <string>
#include <vector>

namespace tallowmere::investigate {

struct ScopePair {
  std::string dimension;
  std::string value;

  bool operator==(const ScopePair&) const = default;
};

using Scope = std::vector<ScopePair>;

// One "dimension=value" text per pair, in order.
std::vector<std::string> format_scope_pairs(const Scope& scope);

}  // namespace tallowmere::investigate
