#include "factor_cli/analysis/record_pass.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tallowmere::analysis::pass {

void ChunkTally::group_by_lane(std::size_t lanes) {
  label_lanes.resize(label_hashes.size());
  for (std::size_t i = 0; i < label_hashes.size(); ++i)
    label_lanes[i] = static_cast<uint32_t>(lane_of(label_hashes[i], lanes));
  lane_starts.assign(lanes + 1, 0);
  for (uint32_t code : codes) ++lane_starts[label_lanes[code] + 1];
  for (std::size_t lane = 0; lane < lanes; ++lane) lane_starts[lane + 1] += lane_starts[lane];
  lane_records.resize(codes.size());
  lane_fill.assign(lane_starts.begin(), lane_starts.end() - 1);
  for (std::size_t r = 0; r < codes.size(); ++r)
    lane_records[lane_fill[label_lanes[codes[r]]]++] = static_cast<uint32_t>(r);
}

void return_freed_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace tallowmere::analysis::pass
