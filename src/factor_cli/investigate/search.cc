#include "factor_cli/investigate/search.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/fmt.h"
#include "base/format.h"
#include "factor_cli/investigate/coverage.h"

namespace tallowmere::investigate {

namespace {

// The best child comparison of one drilled mover so far.
struct Candidate {
  DimensionComparison comparison;
  double improvement = 0;  // score - parent score
  double abs_delta = 0;    // |delta metric| of its first mover
  double score = 0;        // score of its first mover
};

// Whether `c` beats `best`: a larger improvement, then a larger absolute delta, then a larger
// score (each beyond the epsilon), then the smaller dimension name.
bool beats(const Candidate& c, const Candidate& best) {
  constexpr double eps = kScoreEpsilon;
  auto near = [](double x, double y) { return std::fabs(x - y) <= eps; };
  if (c.improvement > best.improvement + eps) return true;
  if (!near(c.improvement, best.improvement)) return false;
  if (c.abs_delta > best.abs_delta + eps) return true;
  if (!near(c.abs_delta, best.abs_delta)) return false;
  if (c.score > best.score + eps) return true;
  if (!near(c.score, best.score)) return false;
  return c.comparison.dimension < best.comparison.dimension;
}

struct DepthFlags {
  bool accepted = false;
  bool had_candidates = false;
  bool had_selection = false;
  bool composite_seen = false;
  bool abs_rejected = false;
  bool score_rejected = false;
};

std::string no_acceptance_reason(const DepthFlags& f, const options::InvestigateWorkflowArgs& s) {
  if (!f.had_candidates) return "no remaining drill dimension was available";
  if (f.abs_rejected) {
    return base::fmt("no drill candidate met absolute-delta threshold (min_delta_abs={})",
                     base::format_number(s.min_delta_abs, 2));
  }
  if (f.score_rejected) {
    return base::fmt("no drill candidate met score-improvement threshold (min_score_improvement={})",
                     base::format_number(s.min_score_improvement, 2));
  }
  if (f.had_selection && f.composite_seen)
    return "top drill candidates were composite groups; use one dimension per step in v1";
  if (f.had_selection) return "no drill-down branch could be expanded";
  return base::fmt("no drill candidate met thresholds (min_contribution={}, min_slice_rows={})",
                   base::format_number(s.min_contribution, 2), s.min_slice_rows);
}

}  // namespace

SearchOutcome run_drill_search(const options::InvestigateWorkflowArgs& s, const ComparisonInputs& inputs,
                               options::InvestigateMode mode, const std::string& top_dimension,
                               const std::vector<std::string>& drill_dimensions,
                               const ProgressSink& progress) {
  auto say = [&progress](const std::string& line) {
    if (progress) progress(line);
  };
  const bool abs_test_applies = mode != options::InvestigateMode::ConcentrationDrivers && s.min_delta_abs > 0;

  SearchOutcome out;
  out.steps.push_back(compare_by_dimension(s, inputs, top_dimension, Scope{}, mode));
  say(base::fmt("[step 0] compared on dimension '{}'", top_dimension));
  out.trace.push_back(DecisionTraceEntry{0, "top_level_compare",
                                         base::fmt("ran base/new comparison grouped by {}", top_dimension),
                                         Scope{}, std::nullopt});

  std::optional<std::string> reason;
  if (s.max_depth < 2) {
    reason = base::fmt("reached max depth {}", s.max_depth);
  } else if (!inputs.is_csv) {
    reason =
        "stopped after top-level analysis: drill-down requires CSV datasets, but --base/--new are JSON "
        "artifacts";
  } else {
    std::vector<size_t> frontier{0};  // indices into out.steps
    for (size_t depth = 1; depth < s.max_depth && !reason; ++depth) {
      DepthFlags flags;
      std::vector<size_t> next;
      for (size_t parent_index : frontier) {
        // A copy: accepted children are appended to `out.steps` while this parent is expanded.
        const DimensionComparison parent = out.steps[parent_index];
        const std::vector<std::string> fixed = scope_dimensions_with(parent);
        std::vector<std::string> candidates;
        for (const std::string& d : drill_dimensions) {
          if (std::find(fixed.begin(), fixed.end(), d) == fixed.end()) candidates.push_back(d);
        }
        if (candidates.empty()) continue;
        flags.had_candidates = true;
        const std::vector<const SegmentDelta*> selection = select_drill_movers(
            parent.movers, mode, s.min_slice_rows, s.max_branches, s.min_contribution, s.min_delta_abs);
        if (selection.empty()) {
          // The absolute-delta test removed every mover that passed the others.
          if (abs_test_applies &&
              std::any_of(parent.movers.begin(), parent.movers.end(), [&](const SegmentDelta& m) {
                return passes_drill_slice_tests(m, mode, s.min_contribution, s.min_slice_rows);
              })) {
            flags.abs_rejected = true;
          }
          continue;
        }
        flags.had_selection = true;
        for (const SegmentDelta* mover : selection) {
          if (mover->segment.find(" | ") != std::string::npos) {
            flags.composite_seen = true;
            continue;
          }
          Scope child_scope = parent.scope;
          child_scope.push_back(ScopePair{parent.dimension, mover->segment});
          const double parent_score = mover_score(*mover, mode);

          std::optional<Candidate> best;
          for (const std::string& dimension : candidates) {
            Candidate c;
            c.comparison = compare_by_dimension(s, inputs, dimension, child_scope, mode);
            if (!c.comparison.movers.empty()) {
              const SegmentDelta& first = c.comparison.movers.front();
              c.score = mover_score(first, mode);
              c.abs_delta = std::fabs(first.delta_primary_metric_value);
            }
            c.improvement = c.score - parent_score;
            if (!best || beats(c, *best)) best = std::move(c);
          }

          if (abs_test_applies && s.min_delta_abs > best->abs_delta + kScoreEpsilon) {
            flags.abs_rejected = true;
            continue;
          }
          if (s.min_score_improvement > 0 &&
              parent_score + s.min_score_improvement > best->score + kScoreEpsilon) {
            flags.score_rejected = true;
            continue;
          }
          const std::string decision = drill_decision_text(parent, *mover, mode, best->comparison.dimension);
          say(base::fmt("[decision] {}", decision));
          say(base::fmt("[step {}] scope={} group_by={}", depth, scope_label(child_scope),
                        best->comparison.dimension));
          out.trace.push_back(DecisionTraceEntry{depth, "drill_down", decision, child_scope, std::nullopt});
          next.push_back(out.steps.size());
          out.steps.push_back(std::move(best->comparison));
          flags.accepted = true;
        }
      }
      if (!flags.accepted) {
        reason = no_acceptance_reason(flags, s);
      } else {
        frontier = std::move(next);
      }
    }
    if (!reason) reason = base::fmt("reached max depth {}", s.max_depth);
  }
  out.stopping_reason = std::move(*reason);
  out.trace.back().stopping_reason = out.stopping_reason;
  return out;
}

}  // namespace tallowmere::investigate
