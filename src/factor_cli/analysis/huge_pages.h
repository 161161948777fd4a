// The large arrays of the segment analysis (the label table, the per-segment tallies, value
// storage), on huge pages from 2 MiB (base/huge_pages.h).
//
// With many segments these arrays are read at random, one cache line per record, and with 4 KiB
// pages nearly every such read also misses the address-translation cache; a page walk then costs
// more than the read itself, and it stalls even the prefetches meant to hide the read. Every array
// of one huge page or more therefore gains, not only those whose first touch costs most.
#pragma once

#include <cstddef>
#include <vector>

#include "base/huge_pages.h"

namespace tallowmere::analysis {

inline constexpr std::size_t kHugePagesFrom = base::kHugePage;

template <class T>
using LargeVector = std::vector<T, base::HugePageAllocator<T, kHugePagesFrom>>;

}  // namespace tallowmere::analysis
