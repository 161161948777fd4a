#include "factor_cli/investigate/search.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/format.h"
#include "factor_cli/investigate/coverage.h"

namespace tallowmere::investigate {

namespace {

// The best child comparison of one drilled mover so far.
struct Candidate {
  DimensionComparison* comparison = nullptr;  // in the depth's batch
  double improvement = 0;                     // score - parent score
  double abs_delta = 0;                       // |delta metric| of its first mover
  double score = 0;                           // score of its first mover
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
  return c.comparison->dimension < best.comparison->dimension;
}

// One selected mover of a frontier step, to be compared within its child scope by every candidate
// dimension: the requests [first, first + candidates) of the depth's batch, in candidate order.
struct Drill {
  size_t parent = 0;  // index into the steps
  size_t mover = 0;   // index into the parent's movers
  Scope child_scope;
  size_t first = 0;
  size_t candidates = 0;
};

struct DepthFlags {
  bool accepted = false;
  bool had_candidates = false;
  bool had_selection = false;
  bool composite_seen = false;
  bool unsplit_seen = false;  // a drill none of whose candidate dimensions split its scope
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
  if (flags.had_selection && flags.unsplit_seen) return "no remaining drill dimension was available";
  if (flags.had_selection) return "no drill-down branch could be expanded";
  return base::fmt("no drill candidate met thresholds (min_contribution={}, min_slice_rows={})",
                   base::format_number(settings.min_contribution, 2), settings.min_slice_rows);
}

// How many of a step's strongest movers the search accounts for when it does not drill into them
// (as many as it drills by default, --max-branches 3).
constexpr size_t kListedMovers = 3;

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
    // A search that the depth limit stopped could have drilled on: its question is about the
    // largest mover it left. One that stopped where nothing more was accepted keeps its last step.
    if (depth_limited_) out_.lead_step = lead_step();
    out_.lead_hold = lead_hold(out_.lead_step.value_or(out_.steps.size() - 1));
    return std::move(out_);
  }

 private:
  void say(const std::string& line) const {
    if (progress_) progress_(line);
  }

  // Expands depth after depth until one accepts no child or the maximum depth is reached, and
  // returns the reason the search stopped. Every comparison of a depth is known before the first
  // of them runs (each follows from the frontier alone), so a depth's comparisons run as one
  // batch; their results are then taken in the order of the frontier, the movers and the
  // candidates, which gives the same steps, lines and first error as comparing them one by one.
  std::string drill_down() {
    if (settings_.max_depth < 2) {
      depth_reached({0});
      return base::fmt("reached max depth {}", settings_.max_depth);
    }
    if (!inputs_.is_csv) {
      json_artifacts_ = true;
      return "stopped after top-level analysis: drill-down requires CSV datasets, but --base/--new are JSON "
             "artifacts";
    }
    for (size_t depth = 1; depth < settings_.max_depth; ++depth) {
      DepthFlags flags;
      std::vector<Drill> drills;
      std::vector<ComparisonRequest> requests;
      for (size_t parent_index : leaves_) plan(parent_index, flags, drills, requests);
      ComparisonBatch batch = compare_batch(settings_, inputs_, requests, mode_);
      std::vector<size_t> next_frontier;
      for (const Drill& d : drills) settle(depth, d, batch, flags, next_frontier);
      if (!flags.accepted) return no_acceptance_reason(flags, settings_);
      leaves_ = std::move(next_frontier);
    }
    depth_reached(leaves_);
    return base::fmt("reached max depth {}", settings_.max_depth);
  }

  // Of the steps of the last depth, which the depth limit left undrilled, the one whose first
  // mover is the largest named one (the last of equal ones, as the last step accepted); the last
  // step when none has a named first mover.
  size_t lead_step() const {
    std::optional<size_t> lead;
    for (size_t step : leaves_) {
      const std::vector<SegmentDelta>& movers = out_.steps[step].movers;
      if (movers.empty() || !is_named_segment(movers.front().segment)) continue;
      if (!lead || first_mover_score(out_.steps[step], mode_) >= first_mover_score(out_.steps[*lead], mode_))
        lead = step;
    }
    return lead.value_or(out_.steps.size() - 1);
  }

  // The first movers of the last depth's steps: the depth limit keeps those that could be drilled
  // from being drilled; the others give their own reason.
  void depth_reached(const std::vector<size_t>& frontier) {
    depth_limited_ = true;
    for (size_t step : frontier) {
      const std::vector<SegmentDelta>& movers = out_.steps[step].movers;
      for (size_t i = 0; i < movers.size() && i < kListedMovers; ++i) {
        not_drilled(step, movers[i],
                    undrillable_reason(movers[i], mode_, settings_)
                        .value_or(worded_hold(DrillHold::MaxDepth, settings_)));
      }
    }
  }

  void not_drilled(size_t step, const SegmentDelta& mover, DrillHoldReason why) {
    out_.not_drilled.push_back(NotDrilledMover{step, mover.segment, std::move(why.reason), why.hold});
  }

  // A drill whose best child split nothing or missed a threshold: its mover is listed, and what a
  // step's first mover missed is kept for the lead hold.
  void missed(const Drill& d, const DrillHoldReason& why) {
    if (d.mover == 0) first_mover_missed_.emplace_back(d.parent, why);
    not_drilled(d.parent, out_.steps[d.parent].movers[d.mover], why);
  }

  // What kept the first mover of the lead step from being drilled: what the search listed for it
  // (the step's obstacles, its own tests, the depth limit, what its drill missed), or the inputs
  // when they are JSON artifacts (which list no movers).
  std::optional<NotDrilledMover> lead_hold(size_t lead) const {
    std::optional<DrillHoldReason> lead_missed;
    for (const auto& [step, hold] : first_mover_missed_) {
      if (step == lead) lead_missed = hold;
    }
    const LeadDrill drill{
        .step = lead,
        .depth_reached = depth_limited_,
        .csv_inputs = !json_artifacts_,
        .dimension_left =
            !open_drill_dimensions(out_.steps[lead], drill_dimensions_, inputs_.hierarchy).empty(),
        .missed = std::move(lead_missed),
    };
    return investigate::lead_hold(out_.steps, drill, LeadHoldOrder::Search, mode_, settings_);
  }

  // Why each of the first movers of a parent step that is not in `selection` stays undrilled.
  void account_for_undrilled(size_t parent_index, const std::vector<const SegmentDelta*>& selection,
                             bool any_dimension) {
    const std::vector<SegmentDelta>& movers = out_.steps[parent_index].movers;
    for (size_t i = 0; i < movers.size() && i < kListedMovers; ++i) {
      const SegmentDelta& m = movers[i];
      if (std::find(selection.begin(), selection.end(), &m) != selection.end()) continue;
      if (!any_dimension) {
        not_drilled(parent_index, m, worded_hold(DrillHold::NoDimension, settings_));
        continue;
      }
      not_drilled(
          parent_index, m,
          undrillable_reason(m, mode_, settings_).value_or(worded_hold(DrillHold::MaxBranches, settings_)));
    }
  }

  // The drills of every selected mover of one parent step, with their requests.
  void plan(size_t parent_index, DepthFlags& flags, std::vector<Drill>& drills,
            std::vector<ComparisonRequest>& requests) {
    const DimensionComparison& parent = out_.steps[parent_index];
    const std::vector<std::string> candidates =
        open_drill_dimensions(parent, drill_dimensions_, inputs_.hierarchy);
    if (candidates.empty()) {
      account_for_undrilled(parent_index, {}, false);
      return;
    }
    flags.had_candidates = true;
    const std::vector<const SegmentDelta*> selection =
        select_drill_movers(parent.movers, mode_, settings_.min_slice_rows, settings_.max_branches,
                            settings_.min_contribution, settings_.min_delta_abs);
    account_for_undrilled(parent_index, selection, true);
    if (selection.empty()) {
      // The absolute-delta test removed every mover that passed the others.
      if (absolute_delta_test_applies(settings_, mode_) &&
          std::any_of(parent.movers.begin(), parent.movers.end(), [&](const SegmentDelta& m) {
            return first_failed_drill_test(m, mode_, settings_.min_contribution, settings_.min_slice_rows,
                                           settings_.min_delta_abs) == DrillTest::DeltaAbs;
          })) {
        flags.abs_rejected = true;
      }
      return;
    }
    flags.had_selection = true;
    for (const SegmentDelta* mover : selection) {
      if (groups_several_dimensions(parent)) {
        flags.composite_seen = true;
        not_drilled(parent_index, *mover, worded_hold(DrillHold::Composite, settings_));
        continue;
      }
      Drill& d = drills.emplace_back();
      d.parent = parent_index;
      d.mover = static_cast<size_t>(mover - parent.movers.data());
      d.child_scope = parent.scope;
      d.child_scope.push_back(ScopePair{parent.dimension, mover->segment});
      d.first = requests.size();
      d.candidates = candidates.size();
      for (const std::string& dimension : candidates) requests.push_back({dimension, d.child_scope});
    }
  }

  // Takes the best child of one drill from the batch and accepts it when it meets the thresholds.
  void settle(size_t depth, const Drill& d, ComparisonBatch& batch, DepthFlags& flags,
              std::vector<size_t>& next_frontier) {
    const DimensionComparison& parent = out_.steps[d.parent];
    const SegmentDelta& mover = parent.movers[d.mover];
    const double parent_score = mover_score(mover, mode_);
    const std::optional<Candidate> splitting = best_child(batch, d, parent_score);
    if (!splitting) {
      flags.unsplit_seen = true;
      missed(d, missed_drill_hold(StepThreshold::Split, DrillChoice::BestChild, "", settings_));
      return;
    }
    const Candidate& best = *splitting;
    const StepThreshold threshold = check_step_thresholds(settings_, mode_, *best.comparison, parent_score);
    switch (threshold) {
      case StepThreshold::AbsoluteDelta:
        flags.abs_rejected = true;
        missed(d,
               missed_drill_hold(threshold, DrillChoice::BestChild, best.comparison->dimension, settings_));
        return;
      case StepThreshold::ScoreImprovement:
        flags.score_rejected = true;
        missed(d,
               missed_drill_hold(threshold, DrillChoice::BestChild, best.comparison->dimension, settings_));
        return;
      case StepThreshold::Met:
      case StepThreshold::Split:  // only splitting comparisons are candidates
        break;
    }
    const std::string decision = drill_decision_text(parent, mover, mode_, best.comparison->dimension);
    say(base::fmt("[decision] {}", decision));
    say(base::fmt("[step {}] scope={} group_by={}", depth, scope_label(d.child_scope),
                  best.comparison->dimension));
    out_.trace.push_back(DecisionTraceEntry{depth, "drill_down", decision, d.child_scope, std::nullopt});
    next_frontier.push_back(out_.steps.size());
    // `parent` and `mover` are not used past this point: the steps may move as they grow.
    out_.steps.push_back(std::move(*best.comparison));
    flags.accepted = true;
  }

  // Of the drill's comparisons that split its scope, the one that `beats` the others, taken in
  // candidate order; none when no comparison splits it. A dimension waits while a coarser one
  // splits the scope: the drill goes down a hierarchy one level at a time. A failed comparison
  // throws its error here.
  std::optional<Candidate> best_child(ComparisonBatch& batch, const Drill& d, double parent_score) const {
    std::vector<DimensionComparison*> splitting;
    for (size_t i = d.first; i < d.first + d.candidates; ++i) {
      DimensionComparison& c = batch.at(i);
      if (splits_its_scope(c)) splitting.push_back(&c);
    }
    std::optional<Candidate> best;
    for (DimensionComparison* comparison : splitting) {
      if (std::any_of(splitting.begin(), splitting.end(), [&](const DimensionComparison* other) {
            return inputs_.hierarchy.coarser(other->dimension, comparison->dimension);
          })) {
        continue;
      }
      Candidate c;
      c.comparison = comparison;
      c.score = first_mover_score(*comparison, mode_);
      c.abs_delta = first_mover_abs_delta(*comparison);
      c.improvement = c.score - parent_score;
      if (!best || beats(c, *best)) best = c;
    }
    return best;
  }

  const options::InvestigateArgs& settings_;
  const ComparisonInputs& inputs_;
  const options::InvestigateMode mode_;
  const std::vector<std::string>& drill_dimensions_;
  const ProgressSink& progress_;
  FinishedSteps out_;
  // The steps of the depth being expanded, indices into the steps; once the search stops, those
  // it ended with undrilled.
  std::vector<size_t> leaves_{0};
  bool depth_limited_ = false;   // the search stopped at --max-depth
  bool json_artifacts_ = false;  // the search stopped because the inputs hold no records
  // What the drill into the first mover of a step missed, by step, where it did.
  std::vector<std::pair<size_t, DrillHoldReason>> first_mover_missed_;
};

}  // namespace

FinishedSteps run_drill_search(const options::InvestigateArgs& settings, const ComparisonInputs& inputs,
                               options::InvestigateMode mode, const std::string& top_dimension,
                               const std::vector<std::string>& drill_dimensions,
                               const ProgressSink& progress) {
  return DrillSearch(settings, inputs, mode, drill_dimensions, progress).run(top_dimension);
}

}  // namespace tallowmere::investigate
