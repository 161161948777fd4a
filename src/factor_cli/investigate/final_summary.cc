#include "factor_cli/investigate/final_summary.h"

#include <cmath>
#include <set>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/prompt_text.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/grounding/number_checks.h"
#include "factor_cli/investigate/coverage.h"
#include "factor_cli/investigate/prompt_records.h"
#include "factor_cli/investigate/report_json.h"
#include "llm/reply_text.h"

namespace tallowmere::investigate {

namespace {

constexpr size_t kMaxSummaryLines = 4;

// The lines of a text, split at line feeds. Callers trim them, which also drops the carriage
// return of a "\r\n" line end.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

std::string_view strip_leading(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return text;
}

std::string_view strip_trailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

using base::contains;

// Prompt echoes, JSON keys of the facts document and shell commands.
bool is_echo_or_command(std::string_view lower) {
  for (std::string_view prefix :
       {"provide 2-4 short lines", "here is a concise summary", "summarize investigation findings",
        "note:", "the final answer is", "input:", "|", "$ ", "jq ", "\"question\"", "\"steps\"", "\"trace\"",
        "\"stop_reason\"", "\"action\"", "\"decision\"", "\"depth\""}) {
    if (lower.starts_with(prefix)) return true;
  }
  return lower == "assistant" || contains(lower, "| jq") || contains(lower, "python3 ") ||
         contains(lower, "cargo run");
}

// A line of prose rather than JSON or a fragment: it does not open with a bracket or a quote,
// holds at least 8 ASCII letters, and JSON punctuation makes up less than half of its bytes.
bool looks_like_prose(std::string_view line) {
  const char first = line.front();
  if (first == '[' || first == ']' || first == '{' || first == '}' || first == '"') return false;
  return grounding::count_ascii_letters(line) >= 8 &&
         2 * grounding::count_json_punctuation(line) < line.size();
}

// The first 64 characters of the text with its white-space runs collapsed to single spaces.
std::string near_duplicate_key(std::string_view text) {
  std::string out;
  size_t chars = 0;
  bool pending_space = false;
  for (size_t pos = 0; pos < text.size() && chars < 64;) {
    const size_t start = pos;
    const char32_t cp = base::decode_next(text, pos);
    if (base::is_white_space(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
      if (++chars == 64) break;
    }
    out.append(text.substr(start, pos - start));
    ++chars;
  }
  return out;
}

// The facts document shown to the model (pretty JSON, keys question, steps, stop_reason, trace).
std::string render_summary_facts(std::string_view question, const std::vector<DimensionComparison>& steps,
                                 const std::vector<DecisionTraceEntry>& trace, std::string_view stop_reason) {
  base::JsonWriter out(base::JsonStyle::Pretty);
  out.begin_sorted_object();
  out.field("question", question);
  out.key("steps").begin_array();
  for (const DimensionComparison& s : steps) write_dimension_comparison(out, s);
  out.end_array();
  out.field("stop_reason", stop_reason);
  out.key("trace").begin_array();
  for (const DecisionTraceEntry& e : trace) write_trace_entry(out, e);
  out.end_array();
  out.end_object();
  return out.take();
}

// The figures of the comparisons themselves: per step its depth, record counts, segment count
// and record-share concentration, then per mover its counts, shares and metric values, and the
// sizes of its two changes (the scores the branch tables show, whichever the mode).
void add_step_figures(const std::vector<DimensionComparison>& steps, std::vector<double>& facts) {
  for (const DimensionComparison& s : steps) {
    for (double v :
         {static_cast<double>(s.depth), static_cast<double>(s.base_records),
          static_cast<double>(s.new_records), static_cast<double>(s.segment_count),
          s.top5_concentration_base_pct, s.top5_concentration_new_pct, s.top5_concentration_delta_pp,
          s.top1_concentration_base_pct, s.top1_concentration_new_pct, s.top1_concentration_delta_pp}) {
      facts.push_back(v);
    }
    for (const SegmentDelta& m : s.movers) {
      for (double v : {static_cast<double>(m.base_records), static_cast<double>(m.new_records),
                       m.base_share_pct, m.new_share_pct, m.delta_share_pp, m.base_primary_metric_value,
                       m.new_primary_metric_value, m.delta_primary_metric_value,
                       std::fabs(m.delta_primary_metric_value), std::fabs(m.delta_share_pp)}) {
        facts.push_back(v);
      }
    }
  }
}

// The top-level finding's own figures: the total change of the movers it lists (and how many it
// lists), the metric-share concentration of every segment and the metric shares of the largest
// segments.
void add_top_level_figures(const DimensionComparison& top, std::vector<double>& facts) {
  double base_total = 0.0;
  double new_total = 0.0;
  for (const SegmentDelta& m : top.movers) {
    base_total += value_or_nothing(m.base_primary_metric_value);
    new_total += value_or_nothing(m.new_primary_metric_value);
  }
  const SegmentTotals& t = top.totals;
  for (double v : {static_cast<double>(top.movers.size()), base_total, new_total, new_total - base_total,
                   t.base_metric, t.new_metric, t.new_metric - t.base_metric, t.top1_base_share_pct,
                   t.top1_new_share_pct, t.top1_new_share_pct - t.top1_base_share_pct, t.top5_base_share_pct,
                   t.top5_new_share_pct, t.top5_new_share_pct - t.top5_base_share_pct}) {
    facts.push_back(v);
  }
  for (const SegmentDelta& segment : t.largest) {
    const double base_share = metric_share_pct(segment.base_primary_metric_value, t.positive_base_metric);
    const double new_share = metric_share_pct(segment.new_primary_metric_value, t.positive_new_metric);
    for (double v : {base_share, new_share, new_share - base_share, segment.new_share_pct})
      facts.push_back(v);
  }
}

// The coverage, the branch graph and the strongest mover of every dimension.
void add_report_figures(const ReportFigures& report, std::vector<double>& facts) {
  const CoverageSummary& c = report.coverage;
  for (double v : {c.top_level_base_total, c.top_level_new_total, c.top_level_total_delta, c.total_delta_abs,
                   c.top_level_strongest_delta_abs, c.top_level_strongest_explained_pct}) {
    facts.push_back(v);
  }
  for (const StepCoverage& row : c.step_coverage) {
    // The markdown shows a share that offsets the change with its minus sign.
    for (double v : {static_cast<double>(row.step_index), row.strongest_delta_primary_metric_value,
                     row.strongest_delta_share_pp, row.strongest_explained_pct_of_total_delta,
                     signed_explained_pct(row, c), row.residual_delta_abs_after_step}) {
      facts.push_back(v);
    }
  }
  for (const BranchNode& node : report.graph.nodes) facts.push_back(node.score);
  for (const BranchEdge& edge : report.graph.edges) facts.push_back(edge.score_improvement);
  for (const DimensionTopMover& m : report.major_global_changes) {
    for (double v : {m.delta_primary_metric_value, m.delta_share_pp, m.score}) facts.push_back(v);
  }
}

}  // namespace

std::vector<double> collect_investigation_fact_numbers(const std::vector<DimensionComparison>& steps,
                                                       const ReportFigures& report,
                                                       std::string_view stop_reason) {
  std::vector<double> facts;
  // Without a step there is no finding, and the report's figures are empty.
  if (!steps.empty()) {
    add_step_figures(steps, facts);
    add_top_level_figures(steps.front(), facts);
    add_report_figures(report, facts);
  }
  for (double v : grounding::extract_numbers(stop_reason)) facts.push_back(v);
  facts.push_back(1.0);
  facts.push_back(5.0);
  return facts;
}

std::string clean_summary_reply(std::string_view reply, std::string_view question) {
  std::string_view text = base::trim(reply);
  if (const auto after = llm::text_after_last_assistant(reply); after && !base::trim(*after).empty()) {
    text = base::trim(*after);
  }
  const std::string_view trimmed_question = base::trim(question);
  std::vector<std::string_view> kept;
  // Lines seen in this reply: whole (lower-cased) and by their first 64 characters.
  std::set<std::string> seen_lines;
  std::set<std::string> seen_keys;
  for (std::string_view raw : split_lines(text)) {
    if (kept.size() == kMaxSummaryLines) break;
    std::string_view line = base::trim(raw);
    line = base::trim(strip_leading(line, '-'));
    line = base::trim(strip_trailing(line, '|'));
    if (line.empty() || base::equals_ignore_ascii_case(line, trimmed_question)) continue;
    const std::string lower = base::ascii_lower(line);
    if (is_echo_or_command(lower) || !looks_like_prose(line)) continue;
    if (!seen_lines.insert(lower).second) continue;
    if (!seen_keys.insert(near_duplicate_key(lower)).second) continue;
    kept.push_back(line);
  }
  std::string summary;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) summary.push_back('\n');
    summary.append(kept[i]);
  }
  return summary;
}

std::optional<std::string> summary_check_failure(std::string_view summary, const std::vector<double>& facts) {
  // Cut off: the last line stops inside a word or number after a real sentence.
  const std::string_view last = base::trim_end(strip_trailing(base::trim(split_lines(summary).back()), '|'));
  if (!last.empty()) {
    const char c = last.back();
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum && grounding::count_ascii_letters(last) >= 10) return "its last line looks cut off";
  }
  const std::string lower = base::ascii_lower(summary);
  for (std::string_view echo : {"[user]", "[system]", "```", "| jq", "the final answer is"}) {
    if (contains(lower, echo)) return "it echoes the prompt, code or a command";
  }
  if (grounding::has_more_than_two_decimals(summary)) return "it writes a number with more than two decimals";
  const std::vector<std::string> missing = grounding::ungrounded_numbers(summary, facts);
  if (missing.empty()) return std::nullopt;
  return "numbers not found among the investigation's figures: " + grounding::named_numbers(missing);
}

std::string summarize_investigation_with_llm(llm::LlmClient& client, std::string_view question,
                                             const std::vector<DimensionComparison>& steps,
                                             const std::vector<DecisionTraceEntry>& trace,
                                             const ReportFigures& report, std::string_view stop_reason) {
  // The labels, decisions and the stop reason as a prompt carries them (prompt_records.h); the
  // stop reason's numbers are facts only where the model is shown them.
  const std::string shown_stop_reason = base::prompt_json_text(stop_reason);
  const std::string facts_document =
      render_summary_facts(question, steps_for_prompt(steps), trace_for_prompt(trace), shown_stop_reason);
  std::string user = "Provide 2-4 short lines. Keep it concise and grounded. Do not output JSON.\n";
  user.append(facts_document);
  const std::string reply = client.answer(kSummarySystemPrompt, user);
  std::string summary = clean_summary_reply(reply, question);
  if (summary.empty())
    throw SummaryRejected("llm final summary was empty", "no line of it survived cleaning");
  if (auto failure = summary_check_failure(
          summary, collect_investigation_fact_numbers(steps, report, shown_stop_reason))) {
    throw SummaryRejected("llm final summary failed quality checks", *failure);
  }
  return summary;
}

}  // namespace tallowmere::investigate
