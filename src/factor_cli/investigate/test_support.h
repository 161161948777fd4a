// Test helpers of the investigation: the message of a failing call, hand-made movers, settings,
// comparisons and analysis reports, and a stand-in for the analysis of CSV datasets that serves the sides of
// such reports by (file, dimension, scope).
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/test_files.h"
#include "factor_cli/analysis/report_reader.h"
#include "factor_cli/investigate/comparison.h"
#include "factor_cli/investigate/coverage.h"
#include "factor_cli/investigate/step_analysis.h"
#include "factor_cli/options/options.h"

namespace tallowmere::investigate::testing {

using base::testing::error_of;

// A mover for a test, with only the fields the test sets: `make_mover("North").records(5, 7)
// .values(100, 80)`. Sides set their delta (new minus base); `deltas` sets the two deltas alone.
class MoverBuilder {
 public:
  explicit MoverBuilder(std::string segment) { m_.segment = std::move(segment); }

  MoverBuilder& records(uint64_t base, uint64_t new_) {
    m_.base_records = base;
    m_.new_records = new_;
    return *this;
  }
  MoverBuilder& shares(double base, double new_) {
    m_.base_share_pct = base;
    m_.new_share_pct = new_;
    m_.delta_share_pp = new_ - base;
    return *this;
  }
  MoverBuilder& values(double base, double new_) {
    m_.base_primary_metric_value = base;
    m_.new_primary_metric_value = new_;
    m_.delta_primary_metric_value = new_ - base;
    return *this;
  }
  MoverBuilder& deltas(double metric, double share_pp) {
    m_.delta_primary_metric_value = metric;
    m_.delta_share_pp = share_pp;
    return *this;
  }
  MoverBuilder& delta_share(double pp) {
    m_.delta_share_pp = pp;
    return *this;
  }

  operator SegmentDelta() const { return m_; }

 private:
  SegmentDelta m_;
};

inline MoverBuilder make_mover(std::string segment) { return MoverBuilder(std::move(segment)); }

// The settings of a run of `metric`, deep enough for a drill below a drill; the other options
// keep their defaults.
inline options::InvestigateArgs settings_with(std::optional<std::string> metric, size_t max_depth = 3) {
  options::InvestigateArgs s;
  s.metric = std::move(metric);
  s.max_depth = max_depth;
  return s;
}

// The totals of a comparison whose segments are `rows`, in mover order.
inline SegmentTotals totals_of(std::span<const SegmentDelta> rows) {
  return total_segments(
      rows.size(), [&](size_t k) { return rows[k]; },
      [&](size_t k) { return std::string_view(rows[k].segment); });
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
  c.totals = totals_of(c.movers);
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

// A report as the investigation holds a JSON input.
inline analysis::ReportContents contents_of(const nlohmann::json& report) {
  return analysis::report_contents_of(report.dump());
}

// A side as text, each float in hexadecimal so that texts differ when the bits do (a negative
// zero included).
inline std::string side_text(const StepSide& side) {
  auto number = [](double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", v);
    return std::string(buf);
  };
  std::string out = "records " + std::to_string(side.summary.records) + ", segments " +
                    std::to_string(side.summary.segments) + ", top5 " + number(side.summary.top5_count) +
                    "\n";
  for (const analysis::LabeledGroup& g : side.groups) {
    out += std::string(g.label) + ": " + std::to_string(g.stats.count) + " " +
           number(g.stats.count_share_pct) + " " + number(g.stats.metric_value) + "\n";
  }
  return out;
}

// Serves the sides of reports by "file|dimension|scope label"; records every call. It may be
// called from several threads at once (once the reports are added); the analyses of the
// dimensions in `slow` take a while, so that the requests of a batch finish out of order.
class FakeAnalyzer {
 public:
  void add(const std::string& file, const std::string& dimension, const Scope& scope, nlohmann::json report) {
    reports_[key(file, dimension, scope)] = std::move(report);
  }
  SideAnalyzer analyzer() {
    return [this](const std::string& path, const std::string& dimension, const std::string& metric,
                  const Scope& scope) {
      {
        std::lock_guard lock(mutex_);
        calls.push_back(key(path, dimension, scope) + "|" + metric);
      }
      if (slow.contains(dimension)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto it = reports_.find(key(path, dimension, scope));
      if (it == reports_.end()) throw base::Error("dimension '" + dimension + "' not found");
      return read_step_side(contents_of(it->second), metric);
    };
  }
  std::vector<std::string> calls;
  std::set<std::string> slow;

 private:
  std::mutex mutex_;
  static std::string key(const std::string& file, const std::string& dimension, const Scope& scope) {
    return file + "|" + dimension + "|" + scope_label(scope);
  }
  std::map<std::string, nlohmann::json> reports_;
};

// One segment of a stand-in pair of reports: its records and its revenue in the base report and
// in the new one. A report without records of the segment does not list it.
struct Row {
  std::string label;
  uint64_t base_count;
  uint64_t new_count;
  double base_value;
  double new_value;
};

// Stand-in analyses of "b.csv" (the base side) and "n.csv" (the new side) with one pair of
// reports per (dimension, scope).
struct ReportPairs {
  void add(const std::string& dimension, const Scope& scope, const std::vector<Row>& rows) {
    uint64_t base_total = 0, new_total = 0;
    for (const Row& r : rows) {
      base_total += r.base_count;
      new_total += r.new_count;
    }
    std::vector<Group> b, n;
    for (const Row& r : rows) {
      if (r.base_count > 0)
        b.push_back({r.label, r.base_count, 100.0 * r.base_count / base_total, r.base_value});
      if (r.new_count > 0) n.push_back({r.label, r.new_count, 100.0 * r.new_count / new_total, r.new_value});
    }
    fake.add("b.csv", dimension, scope, make_report(base_total, base_total, "revenue", b));
    fake.add("n.csv", dimension, scope, make_report(new_total, new_total, "revenue", n));
  }

  FakeAnalyzer fake;
};

}  // namespace tallowmere::investigate::testing
