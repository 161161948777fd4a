#include "factor_cli/investigate/llm_run.h"

#include "base/error.h"
#include "base/fmt.h"
#include "base/format.h"
#include "base/markdown_text.h"
#include "base/output.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/investigate/coverage.h"
#include "factor_cli/investigate/dimensions.h"
#include "factor_cli/investigate/final_summary.h"
#include "factor_cli/investigate/planner_exchange.h"
#include "factor_cli/investigate/report_json.h"
#include "factor_cli/investigate/routing.h"
#include "factor_cli/investigate/run_setup.h"
#include "factor_cli/options/list_items.h"
#include "llm/child_program.h"

namespace tallowmere::investigate {

namespace {

// The cloud planner's model when --planner-model does not name one.
constexpr std::string_view kDefaultBedrockPlannerModel = "anthropic.claude-3-haiku-20240307-v1:0";

std::optional<std::string> model_from_env(const char* name) {
  std::optional<std::string> value = llm::env_setting(name);
  if (value) value = std::string(base::trim(*value));
  return value;
}

using base::join;

// The step taken when no model gave a valid action.
PlannedStep deterministic_fallback_step(const options::InvestigateArgs& settings,
                                        options::InvestigateMode mode, const ComparisonInputs& inputs,
                                        const std::string& top_dimension,
                                        const std::vector<std::string>& drill_dimensions,
                                        const std::vector<DimensionComparison>& steps) {
  if (steps.empty())
    return PlannedStep{PlannedAction::AnalyzeCompare, top_dimension, Scope{},
                       "fallback to top-level compare"};
  if (!inputs.is_csv)
    return PlannedStep{PlannedAction::Stop, "", Scope{},
                       "fallback stop: JSON artifact mode cannot drill down"};
  const DimensionComparison& last = steps.back();
  const std::vector<std::string> open = open_drill_dimensions(last, drill_dimensions, inputs.hierarchy);
  if (open.empty()) {
    return PlannedStep{PlannedAction::Stop, "", Scope{}, "fallback stop: no remaining drill dimension"};
  }
  // Only the single strongest drillable mover is considered.
  const std::vector<const SegmentDelta*> selection = select_drill_movers(
      last.movers, mode, settings.min_slice_rows, 1, settings.min_contribution, settings.min_delta_abs);
  const SegmentDelta* mover = first_plain_segment(last, selection);
  if (mover == nullptr)
    return PlannedStep{PlannedAction::Stop, "", Scope{}, "fallback stop: no eligible drill candidate"};
  Scope scope = last.scope;
  scope.push_back(ScopePair{last.dimension, mover->segment});
  return PlannedStep{PlannedAction::DrillDown, open.front(), std::move(scope),
                     base::fmt("fallback drill on {}='{}'", last.dimension, mover->segment)};
}

// A client that notes whether its last call failed, so that a turn without an action can tell
// a model that gave no reply (it could not be run) from replies the planner turned down.
class NotedClient : public llm::LlmClient {
 public:
  explicit NotedClient(llm::LlmClient& client) : client_(client) {}
  std::string answer(std::string_view system, std::string_view user) override {
    failed_ = true;
    std::string reply = client_.answer(system, user);
    failed_ = false;
    return reply;
  }
  bool failed() const { return failed_; }

 private:
  llm::LlmClient& client_;
  bool failed_ = false;
};

// The planner turns of one run: the steps and the trace grow turn by turn.
class PlannerLoop {
 public:
  PlannerLoop(const options::InvestigateArgs& settings, const ComparisonInputs& inputs,
              options::InvestigateMode mode, const std::string& top_dimension,
              const std::vector<std::string>& drill_dimensions, const std::vector<std::string>& dimensions,
              llm::LlmClient& primary, llm::LlmClient* fallback, const ProgressSink& progress)
      : settings_(settings),
        inputs_(inputs),
        mode_(mode),
        top_dimension_(top_dimension),
        drill_dimensions_(drill_dimensions),
        dimensions_(dimensions),
        primary_(primary),
        fallback_(fallback),
        progress_(progress) {}

  PlannerTurns run() {
    std::optional<std::string> stop_reason;
    size_t turns = 0;
    for (size_t depth = 0; depth < settings_.max_depth && !stop_reason; ++depth, ++turns)
      stop_reason = take_turn(depth);
    out_.stopping_reason =
        stop_reason ? *stop_reason : base::fmt("reached max depth {}", settings_.max_depth);
    if (!out_.trace.empty()) out_.trace.back().stopping_reason = out_.stopping_reason;
    out_.lead_hold = lead_hold(stop_reason.has_value());
    return PlannerTurns{std::move(out_), unrun_warning(turns)};
  }

 private:
  void say(const std::string& line) const {
    if (progress_) progress_(line);
  }

  // One depth: the planned step, executed and held to the thresholds. Returns the stop reason
  // when the run ends here.
  std::optional<std::string> take_turn(size_t depth) {
    const PlannedStep step = plan(depth);
    if (step.action == PlannedAction::Stop) {
      out_.trace.push_back(DecisionTraceEntry{
          depth, "stop", step.reason, out_.steps.empty() ? Scope{} : out_.steps.back().scope, std::nullopt});
      return step.reason;
    }
    const std::string_view action = planned_action_name(step.action);
    DimensionComparison comparison =
        compare_by_dimension(settings_, inputs_, step.group_by, step.scope, mode_);
    if (std::optional<std::string> reason = threshold_stop(depth, step, comparison)) return reason;

    say(base::fmt("[planner] {} depth={} group_by={} scope={} reason={}", action, depth, step.group_by,
                  scope_label(step.scope), step.reason));
    out_.trace.push_back(
        DecisionTraceEntry{depth, std::string(action), step.reason, step.scope, std::nullopt});
    out_.steps.push_back(std::move(comparison));
    return std::nullopt;
  }

  // The line that says no model could be run at `unrun_` of the `turns` turns, if any.
  std::optional<std::string> unrun_warning(size_t turns) const {
    if (unrun_ == 0) return std::nullopt;
    if (unrun_ == turns) {
      return base::fmt(
          "Warning: the planner model could not be run ({}); the deterministic planner took every step",
          first_unrun_failure_);
    }
    return base::fmt(
        "Warning: the planner model could not be run at {} of {} steps ({}); the deterministic planner "
        "took those",
        unrun_, turns, first_unrun_failure_);
  }

  // The action of one depth: the primary model's, else the fallback model's, else the
  // deterministic step with the models' failure in its reason.
  PlannedStep plan(size_t depth) {
    std::string failure;
    NotedClient primary(primary_);
    try {
      return plan_with_llm(primary, settings_, dimensions_, out_.steps, depth, inputs_.is_csv, "primary",
                           progress_, inputs_.hierarchy);
    } catch (const base::Error& primary_error) {
      failure = primary_error.message();
      bool unrun = primary.failed();
      if (fallback_ != nullptr) {
        NotedClient fallback(*fallback_);
        try {
          PlannedStep step = plan_with_llm(fallback, settings_, dimensions_, out_.steps, depth,
                                           inputs_.is_csv, "local_fallback", progress_, inputs_.hierarchy);
          say(base::fmt("[planner] primary backend failed at depth={}, local fallback produced action",
                        depth));
          return step;
        } catch (const base::Error& fallback_error) {
          failure = base::fmt("primary planner failed: {}; local fallback failed: {}",
                              primary_error.message(), fallback_error.message());
          unrun = unrun && fallback.failed();
        }
      }
      if (unrun && unrun_++ == 0) first_unrun_failure_ = summarize_llm_stderr(failure);
    }
    const std::string summary = summarize_llm_stderr(failure);
    PlannedStep step =
        deterministic_fallback_step(settings_, mode_, inputs_, top_dimension_, drill_dimensions_, out_.steps);
    say(base::fmt("[planner] fallback due to invalid LLM action: {}", summary));
    step.reason = base::fmt("{} (fallback: {})", step.reason, summary);
    return step;
  }

  // When the executed step splits nothing or misses a threshold: its "stop" trace entry recorded,
  // the stop reason.
  std::optional<std::string> threshold_stop(size_t depth, const PlannedStep& step,
                                            const DimensionComparison& comparison) {
    const std::string_view action = planned_action_name(step.action);
    const std::optional<double> previous =
        out_.steps.empty() ? std::nullopt
                           : std::optional<double>(first_mover_score(out_.steps.back(), mode_));
    std::string reason;
    std::string decision;
    // A scope is never split by a dimension that holds one value within it. The validation turns
    // away the dimensions the scope settles (hierarchy.h); the records may hold one value where
    // no dimension determines it (each region of a file sold through one channel).
    const StepThreshold missed = splits_its_scope(comparison)
                                     ? check_step_thresholds(settings_, mode_, comparison, previous)
                                     : StepThreshold::Split;
    switch (missed) {
      case StepThreshold::Met:
        return std::nullopt;
      case StepThreshold::Split:
        reason = base::fmt("no planned step split its scope ({} holds one value within scope [{}])",
                           step.group_by, scope_label(step.scope));
        decision =
            base::fmt("planned {} split nothing: {} holds one value within its scope", action, step.group_by);
        break;
      case StepThreshold::AbsoluteDelta:
        reason = base::fmt("no planned step met absolute-delta threshold (min_delta_abs={})",
                           base::format_number(settings_.min_delta_abs, 2));
        decision = base::fmt("planned {} did not meet absolute delta threshold (current_abs={}, required={})",
                             action, base::format_number(first_mover_abs_delta(comparison), 2),
                             base::format_number(settings_.min_delta_abs, 2));
        break;
      case StepThreshold::ScoreImprovement:
        reason = base::fmt("no planned step met score-improvement threshold (min_score_improvement={})",
                           base::format_number(settings_.min_score_improvement, 2));
        decision = base::fmt("planned {} did not improve score enough (prev={}, current={}, required +{})",
                             action, base::format_number(*previous, 2),
                             base::format_number(first_mover_score(comparison, mode_), 2),
                             base::format_number(settings_.min_score_improvement, 2));
        break;
    }
    out_.trace.push_back(DecisionTraceEntry{depth, "stop", std::move(decision), step.scope, std::nullopt});
    if (!out_.steps.empty() && !out_.steps.back().movers.empty()) {
      const DimensionComparison& last = out_.steps.back();
      Scope into_lead = last.scope;
      into_lead.push_back(ScopePair{last.dimension, last.movers.front().segment});
      if (step.scope == into_lead)
        threshold_hold_ = missed_drill_hold(missed, DrillChoice::Planned, step.group_by, settings_);
    }
    return reason;
  }

  // What keeps the first mover of the last step from being drilled, in the planner's order: its
  // own drill tests at any stop; when the run stopped before its depth limit, also the inputs, the
  // dimensions left, a composite group, or the threshold its planned drill missed.
  std::optional<NotDrilledMover> lead_hold(bool stopped_early) const {
    if (out_.steps.empty()) return std::nullopt;
    const DimensionComparison& last = out_.steps.back();
    const LeadDrill drill{
        .step = out_.steps.size() - 1,
        .depth_reached = !stopped_early,
        .csv_inputs = inputs_.is_csv,
        .dimension_left = !open_drill_dimensions(last, drill_dimensions_, inputs_.hierarchy).empty(),
        .missed = threshold_hold_,
    };
    return investigate::lead_hold(out_.steps, drill, LeadHoldOrder::Planner, mode_, settings_);
  }

  const options::InvestigateArgs& settings_;
  const ComparisonInputs& inputs_;
  const options::InvestigateMode mode_;
  const std::string& top_dimension_;
  const std::vector<std::string>& drill_dimensions_;
  const std::vector<std::string>& dimensions_;
  llm::LlmClient& primary_;
  llm::LlmClient* const fallback_;
  const ProgressSink& progress_;
  FinishedSteps out_;
  size_t unrun_ = 0;  // turns at which no model could be run
  // The threshold that the planned drill into the last step's first mover missed, if it did.
  std::optional<DrillHoldReason> threshold_hold_;
  std::string first_unrun_failure_;
};

}  // namespace

std::optional<std::string> planner_local_model_from_env() {
  if (auto model = model_from_env("TALLOWMERE_PLANNER_LOCAL_MODEL")) return model;
  return model_from_env("TALLOWMERE_LOCAL_MODEL");
}

const SegmentDelta* first_plain_segment(const DimensionComparison& step,
                                        const std::vector<const SegmentDelta*>& movers) {
  if (groups_several_dimensions(step)) return nullptr;
  for (const SegmentDelta* m : movers) {
    if (m->segment != "(blank)") return m;
  }
  return nullptr;
}

PlannerTurns run_planner_loop(const options::InvestigateArgs& settings, const ComparisonInputs& inputs,
                              options::InvestigateMode mode, const std::string& top_dimension,
                              const std::vector<std::string>& drill_dimensions,
                              const std::vector<std::string>& dimensions, llm::LlmClient& primary,
                              llm::LlmClient* fallback, const ProgressSink& progress) {
  return PlannerLoop{settings,   inputs,  mode,     top_dimension, drill_dimensions,
                     dimensions, primary, fallback, progress}
      .run();
}

FinalSummary final_summary_text(llm::LlmClient& primary, llm::LlmClient* fallback,
                                const std::string& question, const std::vector<DimensionComparison>& steps,
                                const std::vector<DecisionTraceEntry>& trace, const ReportFigures& report,
                                const std::string& stop_reason, const std::string& next_question) {
  // The reports always carry a summary. A reply that fails the checks is replaced, and the user
  // is told so: the summary in the reports is then not that model's. A failed call has no reply
  // to replace and passes silently.
  struct Rejection {
    std::string_view whose;
    std::string reason;
  };
  std::vector<Rejection> rejections;
  const auto ask = [&](llm::LlmClient& client, std::string_view whose) -> std::optional<std::string> {
    try {
      return summarize_investigation_with_llm(client, question, steps, trace, report, stop_reason);
    } catch (const SummaryRejected& e) {
      rejections.push_back({whose, e.reason()});
    } catch (const base::Error&) {
    }
    return std::nullopt;
  };

  std::optional<std::string> text = ask(primary, "the model's");
  std::string_view replacement = "the local fallback model's";
  if (!text && fallback != nullptr) text = ask(*fallback, "the local fallback model's");
  if (!text) {
    text = summary_fallback_text(steps, stop_reason, next_question);
    replacement = "the deterministic summary";
  }
  FinalSummary summary{std::move(*text), std::nullopt};
  if (!rejections.empty()) {
    // One line however many replies were turned down: the first names what stands in for it,
    // the second (the local fallback model's, when the cloud model's was turned down too) follows.
    std::string line = base::fmt("Warning: {} final summary was replaced by {}: {}", rejections[0].whose,
                                 replacement, rejections[0].reason);
    if (rejections.size() > 1)
      line += base::fmt("; so was {}: {}", rejections[1].whose, rejections[1].reason);
    summary.warning = std::move(line);
  }
  return summary;
}

std::string final_summary_markdown(const std::string& summary) {
  std::string out = "\n## Final summary\n\n";
  std::string_view rest = summary;
  while (true) {
    const size_t end = rest.find('\n');
    // Trimming also drops the carriage return of a "\r\n" line end.
    const std::string_view line = base::trim(rest.substr(0, end));
    // The summary is the model's text (or the fallback's sentences), which may echo labels: shown
    // as written, never as markup.
    if (!line.empty()) out.append("- ").append(base::markdown_text(line)).append("\n");
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

void run_investigate_llm(options::InvestigateArgs settings) {
  check_setting_limits(settings);
  // Unlike the deterministic run, --trace alone shows the planner's progress too.
  const bool show_progress = settings.verbose || settings.trace;
  const ProgressSink progress = [show_progress](const std::string& line) {
    if (show_progress) base::print_line(line);
  };

  PreparedInvestigation prepared = prepare_investigation(settings);
  const options::InvestigateMode mode = prepared.mode;
  const ComparisonInputs& ci = prepared.inputs;
  const InvestigateDimensions& dims = prepared.dimensions;
  const std::vector<std::string>& dimensions = prepared.all_dimensions;

  const bool cloud = settings.planner_backend == options::LlmBackend::Bedrock;
  const std::optional<std::string> env_model = planner_local_model_from_env();
  std::string model;
  if (settings.planner_model && !base::trim(*settings.planner_model).empty()) {
    model = *settings.planner_model;  // used as typed
  } else if (cloud) {
    model = kDefaultBedrockPlannerModel;
  } else if (env_model) {
    model = *env_model;
  } else {
    throw base::Error(
        "--planner-model is required when --planner llm --planner-backend local (or set "
        "TALLOWMERE_PLANNER_LOCAL_MODEL / TALLOWMERE_LOCAL_MODEL)");
  }
  const std::unique_ptr<llm::LlmClient> primary = llm::build_client(cloud, model);
  // A local model stands in for a failing cloud model; a failing local model has no second chance.
  const std::unique_ptr<llm::LlmClient> fallback =
      cloud && env_model ? llm::build_client(false, *env_model) : nullptr;

  progress(base::fmt("[planner] llm backend={} input_mode={} dimensions={}",
                     options::name(settings.planner_backend), ci.is_csv ? "datasets_csv" : "artifacts_json",
                     join(options::quoted_list_items(dimensions), ",")));
  if (fallback) progress(base::fmt("[planner] local fallback enabled model={}", *env_model));

  PlannerTurns loop = run_planner_loop(settings, ci, mode, dims.top, dims.drill, dimensions, *primary,
                                       fallback.get(), progress);
  if (loop.warning) base::print_stderr_line(*loop.warning);

  // The final summary asks the models about the finished steps; it closes the markdown report
  // and joins the records.
  const ReportClosing final_summary = [&](InvestigationRecords& r, const FinishedSteps& finished) {
    FinalSummary summary =
        final_summary_text(*primary, fallback.get(), settings.question, finished.steps, finished.trace,
                           ReportFigures{r.coverage, r.graph, r.major_global_changes},
                           finished.stopping_reason, r.recommended_next_question);
    if (summary.warning) base::print_stderr_line(*summary.warning);
    std::string markdown = final_summary_markdown(summary.text);
    r.llm_planner = InvestigationRecords::LlmPlanner{std::string(options::name(settings.planner_backend)),
                                                     std::move(summary.text)};
    return markdown;
  };
  finish_investigation(settings, std::move(prepared.records), std::move(loop.finished), final_summary);
}

}  // namespace tallowmere::investigate
