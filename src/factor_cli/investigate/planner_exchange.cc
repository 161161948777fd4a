/*
 * Builds the planner's JSON payload from the run settings and the executed steps, sends it after
 * fixed instructions to the language-model client, and hands the reply to choose_planner_action
 * with a validator that checks each candidate against the settings, dimensions, steps and
 * hierarchy. A reply can also be put on one line for the trace, and a multi-line failure text is
 * reduced to one summary line. Nothing is kept between calls.
 */
#include "factor_cli/investigate/planner_exchange.h"

#include <cmath>
#include <optional>

#include "base/fmt.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/investigate/prompt_records.h"
#include "factor_cli/investigate/report_json.h"

namespace tallowmere::investigate {

namespace {

// A step without movers gives null; otherwise only its first mover is shown, with its metric
// delta, share change in points and segment.
void write_top_mover(base::JsonWriter& out, const DimensionComparison& step) {
  if (step.movers.empty()) {
    out.null();
    return;
  }
  const SegmentDelta& m = step.movers.front();
  out.begin_sorted_object()
      .field("delta_metric", m.delta_primary_metric_value)
      .field("delta_share_pp", m.delta_share_pp)
      .field("segment", m.segment)
      .end_object();
}

}  // namespace

std::string render_planner_payload(const options::InvestigateArgs& settings,
                                   const std::vector<std::string>& available_dimensions,
                                   const std::vector<DimensionComparison>& executed_steps,
                                   size_t current_depth, bool is_csv) {
  // Column names and labels as a prompt carries them (prompt_records.h); the question is the
  // user's own.
  const std::vector<std::string> dimensions = texts_for_prompt(available_dimensions);
  // History and last_result below read these bounded copies, so the caller's steps keep their full
  // texts.
  const std::vector<DimensionComparison> steps = steps_for_prompt(executed_steps);
  base::JsonWriter out(base::JsonStyle::Pretty);
  // Keys are written in sorted order, which the pretty-printed payload shows as is.
  out.begin_sorted_object();
  out.key("available_dimensions").strings(dimensions);

  out.key("constraints").begin_sorted_object();
  out.field("current_depth", current_depth);
  out.field("input_kind", is_csv ? "datasets_csv" : "artifacts_json");
  out.field("max_depth", settings.max_depth);
  out.field("min_contribution", settings.min_contribution);
  out.field("min_delta_abs", settings.min_delta_abs);
  out.field("min_score_improvement", settings.min_score_improvement);
  out.field("min_slice_rows", settings.min_slice_rows);
  out.field("required_metric", settings.metric);
  out.end_object();

  out.key("history").begin_array();
  for (size_t i = 0; i < steps.size(); ++i) {
    const DimensionComparison& step = steps[i];
    out.begin_sorted_object();
    out.field("depth", step.depth);
    out.field("dimension", step.dimension);
    // The position in the history, counted from 0, kept apart from the step's own depth.
    out.field("index", i);
    out.key("scope");
    write_scope(out, step.scope);
    out.key("top_mover");
    write_top_mover(out, step);
    out.end_object();
  }
  out.end_array();

  out.key("last_result");
  // Only the last step counts: if it has no movers the result is null even when an earlier step
  // had some.
  if (steps.empty() || steps.back().movers.empty()) {
    out.null();
  } else {
    const DimensionComparison& last = steps.back();
    const SegmentDelta& m = last.movers.front();
    out.begin_sorted_object()
        .field("contribution", std::fabs(m.delta_primary_metric_value))
        .field("delta_share_pp", m.delta_share_pp)
        .field("dimension", last.dimension)
        .field("value", m.segment)
        .end_object();
  }
  // The question is written whole, unlike the bounded data labels.
  out.field("question", settings.question);
  out.end_object();
  return out.take();
}

// CR and LF are replaced before escape_control runs, so "...}\r\n" ends as "...} \n"; other
// control characters are escaped next, and the 320-byte cut comes last, so escapes count against
// the limit.
std::string planner_reply_for_trace(std::string_view reply) {
  std::string shown;
  shown.reserve(reply.size());
  for (char c : reply) {
    if (c == '\r') {
      shown.push_back(' ');
    } else if (c == '\n') {
      shown.append("\\n");
    } else {
      shown.push_back(c);
    }
  }
  // Any other control character of the reply (an escape sequence, say) is shown escaped too.
  return base::cut_with_ellipsis(base::escape_control(shown), 320);
}

namespace {

// The user text: the instructions followed by the payload.
std::string planner_user_prompt(std::string_view payload) {
  std::string text =
      "Return ONLY one JSON object (no markdown, no prose).\n"
      "Required keys:\n"
      "- action: analyze_compare | drill_down | stop\n"
      "- reason: short string\n"
      "- params: object (optional for stop) with optional metric, group_by (array), filters (object)\n"
      "Rules:\n"
      "- Use only available_dimensions.\n"
      "- For drill_down include non-empty filters.\n"
      "- If required_metric is set, params.metric must be exactly that value (or omitted).\n"
      "- Do not echo this prompt.\n"
      "Input payload:\n";
  text.append(payload);
  return text;
}

}  // namespace

PlannedStep plan_with_llm(llm::LlmClient& client, const options::InvestigateArgs& settings,
                          const std::vector<std::string>& dimensions,
                          const std::vector<DimensionComparison>& steps, size_t current_depth, bool is_csv,
                          std::string_view source_label, const ProgressSink& print,
                          const DimensionHierarchy& hierarchy) {
  const std::string payload = render_planner_payload(settings, dimensions, steps, current_depth, is_csv);
  // A failure of the client is not caught here and reaches the caller unchanged.
  const std::string reply = client.answer(kPlannerSystemPrompt, planner_user_prompt(payload));
  // With no sink set, nothing is printed even under --verbose or --trace.
  if ((settings.verbose || settings.trace) && print) {
    print(base::fmt("[planner] raw {} action={}", source_label, planner_reply_for_trace(reply)));
  }

  // The validator is called once for each candidate that choose_planner_action tries, and the step
  // it accepts is returned.
  return choose_planner_action(reply, [&](const LlmPlannerAction& action) {
    return validate_planner_action(action, settings, dimensions, steps, is_csv, hierarchy);
  });
}

std::string summarize_llm_stderr(std::string_view text) {
  std::vector<std::string_view> lines;
  // When no LF is left, substr with npos takes the rest, and the empty view ends the loop.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Trimming also drops the carriage return of a "\r\n" line end.
    const std::string_view line = base::trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) return "unknown error";

  std::optional<std::string_view> chosen;
  for (std::string_view line : lines) {
    const std::string lower = base::ascii_lower(line);
    // Matching on the lowered copy makes "Invalid response" count as an error line.
    if (lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos ||
        lower.find("invalid") != std::string::npos || lower.find("unknown") != std::string::npos) {
      chosen = line;
      break;
    }
  }
  // The prefixes are tested on trimmed lines, so indented log lines are still skipped;
  // "load_backend: x\nsampler seed: 4\nthe model said hi" gives "the model said hi".
  if (!chosen) {
    // The local runtime logs its loading and sampling steps under these prefixes.
    static constexpr std::string_view kLogPrefixes[] = {
        "load_backend:", "print_info:",    "llama_model_loader:", "sampler ",
        "system_info:",  "llama_context:", "sched_reserve:",      "generate:"};
    for (std::string_view line : lines) {
      bool is_log = false;
      for (std::string_view prefix : kLogPrefixes) is_log = is_log || line.starts_with(prefix);
      if (!is_log) {
        chosen = line;
        break;
      }
    }
  }
  // If every line is log output, the last line is used; the result is cut to 180 bytes with "...".
  return base::cut_with_ellipsis(chosen ? *chosen : lines.back(), 180);
}

}  // namespace tallowmere::investigate
