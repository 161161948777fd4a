// How the dimensions of an investigation nest in its data, and which of them a drill may still
// split a scope by.
//
// A dimension determines another when each of its named values goes with one value of the other
// in every record of both sides: each country lies in one region, each region in one continent.
// A dimension with one named value at most over both sides (a currency that is USD everywhere)
// goes with one value of every other, which says nothing of how they nest: it determines nothing
// and is determined by nothing, and keeps its given place in the order.
// Within a scope that fixes a dimension, every dimension it determines holds one value, so a
// comparison by it splits nothing; and a drill that fixes the finer dimension first (a country)
// leaves the coarser ones (its region, its continent) nothing to split. So the investigation
// drills such a hierarchy from the coarse to the fine (continent, then region, then country).
//
// Callers may rely on:
//   - names are matched ignoring ASCII case; a name the hierarchy does not hold determines
//     nothing and is determined by nothing;
//   - the empty hierarchy (JSON artifacts, a side too large to hold in memory, most tests) knows
//     of no link: every order is then kept as given, and only the dimensions a path fixes are
//     closed to its drills;
//   - plain values: nothing here fails, reads or prints.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "factor_cli/investigate/records.h"

namespace tallowmere::investigate {

class DimensionHierarchy {
 public:
  DimensionHierarchy() = default;
  // `determines[a][b]`: the dimension `names[a]` determines `names[b]` (the diagonal is ignored).
  DimensionHierarchy(std::vector<std::string> names, std::vector<std::vector<bool>> determines);

  bool determines(std::string_view a, std::string_view b) const;
  // `a` is coarser than `b`: `b` determines `a` and `a` does not determine `b`. Two dimensions
  // that determine each other (a country's name and its code) are alike, neither coarser.
  bool coarser(std::string_view a, std::string_view b) const;
  // `names` from the coarse to the fine: each name in its given place unless a coarser one of
  // `names` comes after it; then the coarsest such one (the first in the given order, among
  // alike ones) takes that place, and the finer follows. Names without a link keep their order.
  std::vector<std::string> coarse_to_fine(const std::vector<std::string>& names) const;
  // Whether a scope that fixes each of `fixed` leaves `dimension` one value: it fixes it, or
  // fixes one that determines it. Names match ignoring ASCII case, as a scope's dimensions do
  // wherever the investigation compares them.
  bool settled(std::span<const std::string> fixed, std::string_view dimension) const;

 private:
  std::optional<std::size_t> index_of(std::string_view name) const;

  std::vector<std::string> names_;
  std::vector<std::vector<bool>> determines_;
};

// The drill dimensions a child of `comparison` may group by, in the order of `drill_dimensions`:
// none that its path (`scope_dimensions_with`) settles.
std::vector<std::string> open_drill_dimensions(const DimensionComparison& comparison,
                                               const std::vector<std::string>& drill_dimensions,
                                               const DimensionHierarchy& hierarchy);

// Whether a comparison within a scope splits it: a scope holding one segment of the dimension is
// not split (the global scope always is, whatever it holds).
bool splits_its_scope(const DimensionComparison& comparison);

}  // namespace tallowmere::investigate
