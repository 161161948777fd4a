/*
 * Answers nesting questions from a square table of booleans indexed by position in the name list.
 * index_of finds a name's position ignoring ASCII case, and determines reads the table at two
 * positions. coarser, coarse_to_fine and settled all build on determines. open_drill_dimensions
 * passes the dimensions a comparison's path fixes to settled, so filtering drill dimensions and
 * ordering them both rest on that one table.
 */
#include "factor_cli/investigate/hierarchy.h"

#include <algorithm>

#include "base/utf8.h"
#include "factor_cli/investigate/coverage.h"

namespace tallowmere::investigate {

DimensionHierarchy::DimensionHierarchy(std::vector<std::string> names,
                                       std::vector<std::vector<bool>> determines)
    : names_(std::move(names)), determines_(std::move(determines)) {}

// This is a linear scan that returns the first match. Among names differing only in ASCII case,
// the later ones are never reached.
std::optional<std::size_t> DimensionHierarchy::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (base::equals_ignore_ascii_case(names_[i], name)) return i;
  }
  return std::nullopt;
}

bool DimensionHierarchy::determines(std::string_view a, std::string_view b) const {
  const std::optional<std::size_t> i = index_of(a);
  const std::optional<std::size_t> j = index_of(b);
  // Unknown names, and a name paired with itself, give false. determines_ must hold a row and a
  // column for each index of names_.
  return i && j && *i != *j && determines_[*i][*j];
}

bool DimensionHierarchy::coarser(std::string_view a, std::string_view b) const {
  return determines(b, a) && !determines(a, b);
}

std::vector<std::string> DimensionHierarchy::coarse_to_fine(const std::vector<std::string>& names) const {
  std::vector<std::string> rest = names;
  std::vector<std::string> out;
  out.reserve(names.size());
  while (!rest.empty()) {
    // From the first name left, on to a coarser one left while there is one. Each move goes to a
    // strictly coarser name (determination is transitive), so the walk ends.
    auto taken = rest.begin();
    for (auto coarser_one = rest.begin(); coarser_one != rest.end();) {
      // With the test panel and {code, country, region}, taken starts at code. region is coarser
      // (code determines it but not back), so taken becomes region. Nothing is coarser than
      // region, so it goes out first. Then come code and country, which are alike and keep their
      // order.
      coarser_one = std::find_if(rest.begin(), rest.end(),
                                 [&](const std::string& other) { return coarser(other, *taken); });
      if (coarser_one != rest.end()) taken = coarser_one;
    }
    out.push_back(std::move(*taken));
    rest.erase(taken);
  }
  return out;
}

bool DimensionHierarchy::settled(std::span<const std::string> fixed, std::string_view dimension) const {
  return std::any_of(fixed.begin(), fixed.end(), [&](const std::string& f) {
    // Plain equality is needed for a dimension fixed directly, since determines is false for a
    // name paired with itself.
    return base::equals_ignore_ascii_case(f, dimension) || determines(f, dimension);
  });
}

std::vector<std::string> open_drill_dimensions(const DimensionComparison& comparison,
                                               const std::vector<std::string>& drill_dimensions,
                                               const DimensionHierarchy& hierarchy) {
  const std::vector<std::string> fixed = scope_dimensions_with(comparison);
  std::vector<std::string> open;
  for (const std::string& d : drill_dimensions) {
    if (!hierarchy.settled(fixed, d)) open.push_back(d);
  }
  return open;
}

bool splits_its_scope(const DimensionComparison& comparison) {
  return comparison.scope.empty() || comparison.segment_count > 1;
}

}  // namespace tallowmere::investigate
