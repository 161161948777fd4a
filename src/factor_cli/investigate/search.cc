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

// Why a depth that accepted no child ends the search.
std::string no_acceptance_reason(const DepthFlags& flags, const options::InvestigateArgs& settings) {
  if (!flags.had_candidates) return "no remaining drill dimension was available";
  if (flags.abs_rejected) {
    return base::fmt("no drill candidate met absolute-delta threshold (min_delta_abs={})",
                     base::format_number(settings.min_delta_abs, 2));
  }
  if (flags.score_rejected) {
    return base::fmt("no drill candidate met score-improvement threshold (min_score_improvement={})",
                     base::format_number(settings.min_score_improvement, 2));
  }
  if (flags.had_selection && flags.composite_seen)
    return "top drill candidates were composite groups; use one dimension per step in v1";
  if (flags.had_selection) return "no drill-down branch could be expanded";
  return base::fmt("no drill candidate met thresholds (min_contribution={}, min_slice_rows={})",
                   base::format_number(settings.min_contribution, 2), settings.min_slice_rows);
}

// One search: the steps and the trace grow as depth after depth is expanded.
class DrillSearch {
 public:
  DrillSearch(const options::InvestigateArgs& settings, const ComparisonInputs& inputs,
              options::InvestigateMode mode, const std::vector<std::string>& drill_dimensions,
              const ProgressSink& progress)
      : settings_(settings),
        inputs_(inputs),
        mode_(mode),
        drill_dimensions_(drill_dimensions),
        progress_(progress) {}

  FinishedSteps run(const std::string& top_dimension) {
    out_.steps.push_back(compare_by_dimension(settings_, inputs_, top_dimension, Scope{}, mode_));
    say(base::fmt("[step 0] compared on dimension '{}'", top_dimension));
    out_.trace.push_back(DecisionTraceEntry{0, "top_level_compare",
                                            base::fmt("ran base/new comparison grouped by {}", top_dimension),
                                            Scope{}, std::nullopt});
    out_.stopping_reason = drill_down();
    out_.trace.back().stopping_reason = out_.stopping_reason;
    return std::move(out_);
  }

 private:
  void say(const std::string& line) const {
    if (progress_) progress_(line);
  }

  // Expands depth after depth until one accepts no child or the maximum depth is reached, and
  // returns the reason the search stopped.
  std::string drill_down() {
    if (settings_.max_depth < 2) return base::fmt("reached max depth {}", settings_.max_depth);
    if (!inputs_.is_csv) {
      return "stopped after top-level analysis: drill-down requires CSV datasets, but --base/--new are JSON "
             "artifacts";
    }
    std::vector<size_t> frontier{0};  // indices into out_.steps
    for (size_t depth = 1; depth < settings_.max_depth; ++depth) {
      DepthFlags flags;
      std::vector<size_t> next_frontier;
      for (size_t parent_index : frontier) expand(depth, parent_index, flags, next_frontier);
      if (!flags.accepted) return no_acceptance_reason(flags, settings_);
      frontier = std::move(next_frontier);
    }
    return base::fmt("reached max depth {}", settings_.max_depth);
  }

  // Drills into every selected mover of one parent step.
  void expand(size_t depth, size_t parent_index, DepthFlags& flags, std::vector<size_t>& next_frontier) {
    // A copy: accepted children are appended to `out_.steps` while this parent is expanded.
    const DimensionComparison parent = out_.steps[parent_index];
    const std::vector<std::string> candidates = open_drill_dimensions(parent, drill_dimensions_);
    if (candidates.empty()) return;
    flags.had_candidates = true;
    const std::vector<const SegmentDelta*> selection =
        select_drill_movers(parent.movers, mode_, settings_.min_slice_rows, settings_.max_branches,
                            settings_.min_contribution, settings_.min_delta_abs);
    if (selection.empty()) {
      // The absolute-delta test removed every mover that passed the others.
      if (absolute_delta_test_applies(settings_, mode_) &&
          std::any_of(parent.movers.begin(), parent.movers.end(), [&](const SegmentDelta& m) {
            return passes_drill_slice_tests(m, mode_, settings_.min_contribution, settings_.min_slice_rows);
          })) {
        flags.abs_rejected = true;
      }
      return;
    }
    flags.had_selection = true;
    for (const SegmentDelta* mover : selection) {
      if (mover->segment.find(" | ") != std::string::npos) {
        flags.composite_seen = true;
        continue;
      }
      drill(depth, parent, *mover, candidates, flags, next_frontier);
    }
  }

  // Compares the mover's segment by every candidate dimension and accepts the best child when it
  // meets the thresholds.
  void drill(size_t depth, const DimensionComparison& parent, const SegmentDelta& mover,
             const std::vector<std::string>& candidates, DepthFlags& flags,
             std::vector<size_t>& next_frontier) {
    Scope child_scope = parent.scope;
    child_scope.push_back(ScopePair{parent.dimension, mover.segment});
    const double parent_score = mover_score(mover, mode_);
    Candidate best = best_child(child_scope, candidates, parent_score);
    switch (check_step_thresholds(settings_, mode_, best.comparison, parent_score)) {
      case StepThreshold::AbsoluteDelta:
        flags.abs_rejected = true;
        return;
      case StepThreshold::ScoreImprovement:
        flags.score_rejected = true;
        return;
      case StepThreshold::Met:
        break;
    }
    const std::string decision = drill_decision_text(parent, mover, mode_, best.comparison.dimension);
    say(base::fmt("[decision] {}", decision));
    say(base::fmt("[step {}] scope={} group_by={}", depth, scope_label(child_scope),
                  best.comparison.dimension));
    out_.trace.push_back(DecisionTraceEntry{depth, "drill_down", decision, child_scope, std::nullopt});
    next_frontier.push_back(out_.steps.size());
    out_.steps.push_back(std::move(best.comparison));
    flags.accepted = true;
  }

  // The comparison within `child_scope` by each of the (non-empty) candidates that `beats` the others.
  Candidate best_child(const Scope& child_scope, const std::vector<std::string>& candidates,
                       double parent_score) const {
    std::optional<Candidate> best;
    for (const std::string& dimension : candidates) {
      Candidate c;
      c.comparison = compare_by_dimension(settings_, inputs_, dimension, child_scope, mode_);
      c.score = first_mover_score(c.comparison, mode_);
      c.abs_delta = first_mover_abs_delta(c.comparison);
      c.improvement = c.score - parent_score;
      if (!best || beats(c, *best)) best = std::move(c);
    }
    return std::move(*best);
  }

  const options::InvestigateArgs& settings_;
  const ComparisonInputs& inputs_;
  const options::InvestigateMode mode_;
  const std::vector<std::string>& drill_dimensions_;
  const ProgressSink& progress_;
  FinishedSteps out_;
};

}  // namespace

FinishedSteps run_drill_search(const options::InvestigateArgs& settings, const ComparisonInputs& inputs,
                               options::InvestigateMode mode, const std::string& top_dimension,
                               const std::vector<std::string>& drill_dimensions,
                               const ProgressSink& progress) {
  return DrillSearch(settings, inputs, mode, drill_dimensions, progress).run(top_dimension);
}

}  // namespace tallowmere::investigate
