#include "factor_cli/investigate/planner_exchange.h"

#include <cmath>
#include <optional>

#include "base/error.h"
#include "base/fmt.h"
#include "base/json_strict.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/investigate/report_json.h"

namespace tallowmere::investigate {

namespace {

using base::JsonStrictReader;

// Null stands for an absent value; anything else is read by `read`.
template <typename Read>
auto read_nullable(JsonStrictReader& r, Read&& read) -> std::optional<decltype(read())> {
  if (r.peek_kind() == JsonStrictReader::Kind::Null) {
    r.skip_value();
    return std::nullopt;
  }
  return read();
}

std::optional<std::string> read_optional_string(JsonStrictReader& r) {
  return read_nullable(r, [&] { return r.read_string(); });
}

std::vector<std::string> read_string_list(JsonStrictReader& r) {
  std::vector<std::string> items;
  r.read_seq([&] { items.push_back(r.read_string()); });
  return items;
}

std::vector<std::pair<std::string, std::string>> read_filters(JsonStrictReader& r) {
  std::vector<std::pair<std::string, std::string>> filters;
  r.read_map([&](const std::string& key) {
    std::string value = r.read_string();
    // A map holds one value per key: a repeated key replaces the earlier value.
    for (auto& f : filters) {
      if (f.first == key) {
        f.second = std::move(value);
        return;
      }
    }
    filters.emplace_back(key, std::move(value));
  });
  return filters;
}

// A record given as an array of exactly its three fields, in declaration order.
template <typename F>
void read_three_field_array(JsonStrictReader& r, std::string_view name, F&& field) {
  size_t count = 0;
  r.read_seq([&] {
    if (count < 3) {
      field(count);
    } else {
      r.skip_value();
    }
    ++count;
  });
  if (count != 3)
    r.fail_at_last_value(base::fmt("invalid length {}, expected struct {} with 3 elements", count, name));
}

LlmPlannerParams read_params(JsonStrictReader& r) {
  LlmPlannerParams p;
  auto field = [&](size_t index) {
    switch (index) {
      case 0:
        p.metric = read_optional_string(r);
        break;
      case 1:
        p.group_by = read_nullable(r, [&] { return read_string_list(r); });
        break;
      default:
        p.filters = read_nullable(r, [&] { return read_filters(r); });
        break;
    }
  };
  if (r.peek_kind() == JsonStrictReader::Kind::BeginArray) {
    read_three_field_array(r, "LlmPlannerParams", field);
  } else {
    r.read_struct("LlmPlannerParams", {"metric", "group_by", "filters"}, 0, field);
  }
  return p;
}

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

using base::join;

// The text, or when it is longer than `max_bytes` its first `max_bytes - 3` bytes (on a character
// boundary) followed by "...".
std::string cut_with_ellipsis(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string cut(base::truncate_utf8(text, max_bytes - 3));
  cut.append("...");
  return cut;
}

// Where the object opened at `open` closes (the index of its "}"), or none.
std::optional<size_t> balanced_end(std::string_view text, size_t open) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return i;
    }
  }
  return std::nullopt;
}

}  // namespace

LlmPlannerAction read_planner_action(std::string_view text) {
  JsonStrictReader r = JsonStrictReader::from_text(text);
  LlmPlannerAction a;
  auto field = [&](size_t index) {
    switch (index) {
      case 0:
        a.action = r.read_string();
        break;
      case 1:
        a.reason = read_optional_string(r);
        break;
      default:
        a.params = read_nullable(r, [&] { return read_params(r); });
        break;
    }
  };
  if (r.peek_kind() == JsonStrictReader::Kind::BeginArray) {
    read_three_field_array(r, "LlmPlannerAction", field);
  } else {
    r.read_struct("LlmPlannerAction", {"action", "reason", "params"}, 0b001, field);
  }
  r.finish();
  return a;
}

std::vector<std::string_view> balanced_json_objects(std::string_view reply) {
  std::vector<std::string_view> objects;
  for (size_t open = reply.find('{'); open != std::string_view::npos; open = reply.find('{', open + 1)) {
    if (const std::optional<size_t> close = balanced_end(reply, open)) {
      objects.push_back(reply.substr(open, *close - open + 1));
    }
  }
  return objects;
}

std::string render_planner_payload(const options::InvestigateWorkflowArgs& settings,
                                   const std::vector<std::string>& dimensions,
                                   const std::vector<DimensionComparison>& steps, size_t current_depth,
                                   bool is_csv) {
  base::JsonWriter out(base::JsonStyle::Pretty);
  out.begin_sorted_object();
  out.key("available_dimensions").begin_array();
  for (const std::string& d : dimensions) out.string(d);
  out.end_array();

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
    out.field("index", i);
    out.key("scope");
    write_scope(out, step.scope);
    out.key("top_mover");
    write_top_mover(out, step);
    out.end_object();
  }
  out.end_array();

  out.key("last_result");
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
  out.field("question", settings.question);
  out.end_object();
  return out.take();
}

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
  return cut_with_ellipsis(base::escape_control(shown), 320);
}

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

PlannedStep plan_with_llm(llm_local::LlmClient& client, const options::InvestigateWorkflowArgs& settings,
                          const std::vector<std::string>& dimensions,
                          const std::vector<DimensionComparison>& steps, size_t current_depth, bool is_csv,
                          std::string_view source_label, const ProgressSink& print) {
  const std::string payload = render_planner_payload(settings, dimensions, steps, current_depth, is_csv);
  const std::string reply = client.answer(kPlannerSystemPrompt, planner_user_prompt(payload));
  if ((settings.verbose || settings.trace) && print) {
    print(base::fmt("[planner] raw {} action={}", source_label, planner_reply_for_trace(reply)));
  }

  std::vector<LlmPlannerAction> candidates;
  try {
    candidates.push_back(read_planner_action(base::trim(reply)));
  } catch (const base::Error&) {
    // Not one action as a whole: look for actions inside the reply.
    std::optional<std::string> last_read_error;
    for (std::string_view object : balanced_json_objects(reply)) {
      try {
        candidates.push_back(read_planner_action(object));
      } catch (const base::Error& e) {
        last_read_error = e.message();
      }
    }
    if (candidates.empty()) {
      if (last_read_error)
        throw base::Error(base::fmt("failed to parse llm planner JSON: {}", *last_read_error));
      throw base::Error("llm output missing parseable JSON object");
    }
  }

  std::vector<std::string> reasons;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    try {
      return validate_planner_action(*it, settings, dimensions, steps, is_csv);
    } catch (const base::Error& e) {
      reasons.push_back(summarize_llm_stderr(e.message()));
    }
  }
  if (reasons.size() > 3) reasons.resize(3);
  throw base::Error(base::fmt("no valid llm action candidate: {}", join(reasons, " | ")));
}

std::string summarize_llm_stderr(std::string_view text) {
  std::vector<std::string_view> lines;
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
    if (lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos ||
        lower.find("invalid") != std::string::npos || lower.find("unknown") != std::string::npos) {
      chosen = line;
      break;
    }
  }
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
  return cut_with_ellipsis(chosen ? *chosen : lines.back(), 180);
}

}  // namespace tallowmere::investigate
