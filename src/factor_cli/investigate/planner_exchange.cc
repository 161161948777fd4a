#include "factor_cli/investigate/planner_exchange.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>

#include "base/check.h"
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

using base::cut_with_ellipsis;

constexpr size_t kNoClose = std::string_view::npos;

// Where the object opened at each "{" of the text closes: the position of its "}", or kNoClose
// (also for every position that is no "{"). The object of one brace is found by walking forward
// from it with a depth and a string state (outside a string, inside one, or right after a
// backslash inside one); braces inside strings do not count. Walking from every brace on its own
// costs the text's length times its nesting, so all walks run at once: walks in the same string
// state see the same characters the same way, so they form one group per state, at most three,
// whose depths move together (kept as a key per walk plus an offset per group). Two groups that
// reach the same state merge for good, the smaller into the larger, so a walk moves O(log n)
// times and the whole pass is about n log n.
std::vector<size_t> object_closes(std::string_view text) {
  // The walks of one depth form a list threaded through `next` (by opening brace), so a group
  // stores one list per depth and merging two lists is O(1).
  std::vector<size_t> next(text.size(), kNoClose);
  struct Walks {
    size_t first;
    size_t last;
  };
  std::pmr::monotonic_buffer_resource arena;
  struct Group {
    explicit Group(std::pmr::memory_resource* arena) : open(arena) {}
    int64_t offset = 0;                  // a walk's depth is its key plus the offset
    std::pmr::map<int64_t, Walks> open;  // key -> the walks of that depth
    size_t walks = 0;
  };
  using GroupPtr = std::unique_ptr<Group>;
  auto merge = [&next](GroupPtr a, GroupPtr b) -> GroupPtr {
    if (!a) return b;
    if (!b) return a;
    if (a->walks < b->walks) std::swap(a, b);
    for (const auto& [key, walks] : b->open) {
      auto [at, inserted] = a->open.try_emplace(key + b->offset - a->offset, walks);
      if (!inserted) {
        next[at->second.last] = walks.first;
        at->second.last = walks.last;
      }
    }
    a->walks += b->walks;
    return a;
  };

  std::vector<size_t> closes(text.size(), kNoClose);
  GroupPtr outside, inside, escaped;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      GroupPtr entering = merge(std::move(outside), std::move(escaped));
      outside = std::move(inside);
      inside = std::move(entering);
      continue;
    }
    if (c == '\\') {
      GroupPtr leaving = std::move(escaped);
      escaped = std::move(inside);
      inside = std::move(leaving);
      continue;
    }
    // Any other character ends an escape; outside a string only braces change a depth.
    inside = merge(std::move(inside), std::move(escaped));
    if (c == '{') {
      if (!outside) outside = std::make_unique<Group>(&arena);
      ++outside->offset;
      // Every other walk is deeper now, so the new walk's key is the smallest: it goes first.
      outside->open.emplace_hint(outside->open.begin(), 1 - outside->offset, Walks{i, i});
      ++outside->walks;
    } else if (c == '}' && outside) {
      --outside->offset;
      auto shallowest = outside->open.begin();
      if (shallowest->first + outside->offset == 0) {
        for (size_t open = shallowest->second.first; open != kNoClose; open = next[open]) {
          closes[open] = i;
          --outside->walks;
        }
        outside->open.erase(shallowest);
        if (outside->walks == 0) outside.reset();
      }
    }
  }
  return closes;
}

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether a member name, as written between its quotes, may read as `name` (an escape may spell
// any name).
bool may_name(std::string_view written, std::string_view name) {
  return written == name || written.find('\\') != std::string_view::npos;
}

// Appends the object opened at `open` to `out` with every object nested directly in it (at its
// own level, outside strings) replaced by what `child(position, member)` appends, `member` being
// the member name last written at this level before it, as written. Returns whether one of the
// member names at this level may read as "action"; or nothing, with `out` cut short, as soon as
// the object shows it is no JSON: `child` returns false, or a backslash stands outside a string.
template <typename Child>
std::optional<bool> copy_own_level(std::string_view text, const std::vector<size_t>& closes, size_t open,
                                   std::string& out, Child&& child) {
  const size_t close = closes[open];
  bool names_action = false;
  std::string_view member;
  out.push_back('{');
  size_t i = open + 1;
  while (i < close) {
    const char c = text[i];
    if (c == '{') {
      // Outside a string at this level, so its walk runs in step with this one and closes first.
      TM_CHECK(closes[i] < close);
      if (!child(i, member)) return std::nullopt;
      i = closes[i] + 1;
    } else if (c == '"') {
      size_t end = i + 1;
      while (text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      out.append(text.substr(i, end + 1 - i));
      size_t next = end + 1;
      while (next < close && is_json_blank(text[next])) ++next;
      if (text[next] == ':') {
        member = text.substr(i + 1, end - i - 1);
        names_action = names_action || may_name(member, "action");
      }
      i = end + 1;
    } else if (c == '\\') {
      return std::nullopt;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  out.push_back('}');
  return names_action;
}

// How much of a nested object matters to reading an action: the action object itself, its
// params object, the filters object inside that; anything deeper is read only as a value to skip
// or as a value of the wrong type.
enum class Reads { Action, Params, Filters };

// The text of the object at `open` as an action reads it: objects nested where only their being
// an object counts are written as "{}". When every nested object is valid JSON, this text reads
// exactly as the whole object does.
void action_text(std::string_view text, const std::vector<size_t>& closes, size_t open, Reads reads,
                 std::string& out) {
  copy_own_level(text, closes, open, out, [&](size_t child, std::string_view member) {
    if (reads == Reads::Action && may_name(member, "params")) {
      action_text(text, closes, child, Reads::Params, out);
    } else if (reads == Reads::Params && may_name(member, "filters")) {
      action_text(text, closes, child, Reads::Filters, out);
    } else {
      out.append("{}");
    }
    return true;
  });
}

bool is_one_json_value(std::string_view text) {
  try {
    JsonStrictReader r = JsonStrictReader::from_text(text);
    r.skip_value();
    r.finish();
    return true;
  } catch (const base::Error&) {
    return false;
  }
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
  const std::vector<size_t> closes = object_closes(reply);
  std::vector<std::string_view> objects;
  for (size_t open = 0; open < reply.size(); ++open) {
    if (closes[open] != kNoClose) objects.push_back(reply.substr(open, closes[open] - open + 1));
  }
  return objects;
}

PlannedStep choose_planner_action(std::string_view reply,
                                  const std::function<PlannedStep(const LlmPlannerAction&)>& validate) {
  std::optional<LlmPlannerAction> whole;
  try {
    whole = read_planner_action(base::trim(reply));
  } catch (const base::Error&) {
    // Not one action as a whole: look for actions inside the reply.
  }
  if (whole) {
    try {
      return validate(*whole);
    } catch (const base::Error& e) {
      throw base::Error(base::fmt("no valid llm action candidate: {}", summarize_llm_stderr(e.message())));
    }
  }

  // Every balanced object is a candidate when it reads as an action; they are tried from the
  // last to the first, and the first that validates is the answer. Reading each object in full
  // would cost its length, and nested objects repeat their insides, so each object is looked at
  // once, from the last: a later object nested in an earlier one has been seen by then, and
  // whether it is valid JSON is remembered. An object that cannot read as an action (no member
  // named action, or not valid JSON) is passed over; one that can is read with the objects
  // nested where their content does not matter written as "{}", which reads the same.
  //
  // An object is looked at only up to where it shows it is no JSON (a nested object that is
  // not, or a backslash outside a string), and that is what keeps the whole near the reply's
  // length: objects opened inside the strings of another can reach the same state and depth as
  // it and then share everything up to its closing brace, but of two walks that come to share,
  // one has read a backslash outside a string before, so it stops there.
  const std::vector<size_t> closes = object_closes(reply);
  std::vector<char> valid(reply.size(), 0);
  std::optional<size_t> latest_failure;  // the opening brace of the last object that did not read
  bool read_any = false;
  std::vector<std::string> reasons;
  std::string text;
  for (size_t open = reply.size(); open-- > 0;) {
    if (closes[open] == kNoClose) continue;
    text.clear();
    const std::optional<bool> names_action =
        copy_own_level(reply, closes, open, text, [&](size_t child, std::string_view) {
          text.append("{}");
          return valid[child] != 0;
        });
    valid[open] = names_action && is_one_json_value(text);

    std::optional<LlmPlannerAction> action;
    if (valid[open] && *names_action) {
      text.clear();
      action_text(reply, closes, open, Reads::Action, text);
      try {
        action = read_planner_action(text);
      } catch (const base::Error&) {
      }
    }
    if (!action) {
      if (!latest_failure) latest_failure = open;
      continue;
    }
    read_any = true;
    try {
      return validate(*action);
    } catch (const base::Error& e) {
      // The latest three rejections make the message.
      if (reasons.size() < 3) reasons.push_back(summarize_llm_stderr(e.message()));
    }
  }
  if (!read_any) {
    if (!latest_failure) throw base::Error("llm output missing parseable JSON object");
    // The message of the last object that did not read: read it in full for its own words.
    try {
      read_planner_action(reply.substr(*latest_failure, closes[*latest_failure] - *latest_failure + 1));
    } catch (const base::Error& e) {
      throw base::Error(base::fmt("failed to parse llm planner JSON: {}", e.message()));
    }
    TM_CHECK_MSG(false, "an object passed over as unreadable read as an action");
  }
  throw base::Error(base::fmt("no valid llm action candidate: {}", join(reasons, " | ")));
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

  return choose_planner_action(reply, [&](const LlmPlannerAction& action) {
    return validate_planner_action(action, settings, dimensions, steps, is_csv);
  });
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
