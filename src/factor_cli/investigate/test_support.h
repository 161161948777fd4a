// Test helpers of the investigation: the message of a failing call, hand-made comparisons and
// analysis reports, and a stand-in for the analysis of CSV datasets that serves the reports by
// (file, dimension, scope).
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "factor_cli/investigate/comparison.h"
#include "factor_cli/investigate/coverage.h"

namespace tallowmere::investigate::testing {

// The message of the base::Error that `fn` throws, or "<no error>".
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.message();
  }
  return "<no error>";
}

// A comparison of "revenue" by `dimension` within `scope`, at the scope's depth, whose movers are
// all its segments.
inline DimensionComparison comparison(std::string dimension, Scope scope, std::vector<SegmentDelta> movers) {
  DimensionComparison c;
  c.dimension = std::move(dimension);
  c.depth = scope.size();
  c.scope = std::move(scope);
  c.primary_metric = "revenue";
  c.movers = std::move(movers);
  c.segment_count = c.movers.size();
  c.totals = total_segments(c.movers);
  return c;
}

struct Group {
  std::string label;
  uint64_t count = 0;
  double share = 0;
  double value = 0;
};

// An analysis report with the keys the investigation reads.
inline nlohmann::json make_report(uint64_t records, uint64_t top5_count, const std::string& metric,
                                  const std::vector<Group>& groups) {
  nlohmann::json report = {{"records", records},
                           {"top5_count", top5_count},
                           {"primary_metric", metric},
                           {"metrics", {metric}},
                           {"groups", nlohmann::json::array()}};
  for (const Group& g : groups) {
    report["groups"].push_back(
        {{"group", g.label}, {"count", g.count}, {"count_share_pct", g.share}, {metric, g.value}});
  }
  return report;
}

// Serves reports by "file|dimension|scope label"; records every call.
class FakeAnalyzer {
 public:
  void add(const std::string& file, const std::string& dimension, const Scope& scope, nlohmann::json report) {
    reports_[key(file, dimension, scope)] = std::move(report);
  }
  SideAnalyzer analyzer() {
    return [this](const std::string& path, const std::string& dimension, const std::string& metric,
                  const Scope& scope, uint64_t top) {
      calls.push_back(key(path, dimension, scope) + "|" + metric + "|" + std::to_string(top));
      auto it = reports_.find(key(path, dimension, scope));
      if (it == reports_.end()) throw base::Error("group column '" + dimension + "' not found");
      return it->second;
    };
  }
  std::vector<std::string> calls;

 private:
  static std::string key(const std::string& file, const std::string& dimension, const Scope& scope) {
    return file + "|" + dimension + "|" + scope_label(scope);
  }
  std::map<std::string, nlohmann::json> reports_;
};

}  // namespace tallowmere::investigate::testing
