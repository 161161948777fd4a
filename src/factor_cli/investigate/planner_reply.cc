#include "factor_cli/investigate/planner_reply.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/json_strict.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/investigate/action_copy.h"
#include "factor_cli/investigate/planner_exchange.h"
#include "factor_cli/investigate/reply_objects.h"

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

// A record of three fields, given as an object (the fields by name; `required` as read_struct
// takes it) or as an array of exactly its three fields in declaration order.
template <typename F>
void read_three_field_record(JsonStrictReader& r, std::string_view name,
                             std::initializer_list<std::string_view> names, uint64_t required, F&& field) {
  if (r.peek_kind() != JsonStrictReader::Kind::BeginArray) {
    r.read_struct(name, names, required, field);
    return;
  }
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
  read_three_field_record(r, "LlmPlannerParams", {"metric", "group_by", "filters"}, 0, field);
  return p;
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
  read_three_field_record(r, "LlmPlannerAction", {"action", "reason", "params"}, 0b001, field);
  r.finish();
  return a;
}

namespace {

// Whether a member name, as written between its quotes, may read as `name` (an escape may spell
// any name).
bool may_name(std::string_view written, std::string_view name) {
  return written == name || written.find('\\') != std::string_view::npos;
}

// Appends the object opened at `open` to `out` with every object nested directly in it (at its
// own level, outside strings) replaced by what `child(position)` appends. Returns whether one of
// the member names at this level may read as "action"; or nothing, with `out` cut short, as soon
// as the object shows it is no JSON: `child` returns false, or a backslash stands outside a string.
template <typename Child>
std::optional<bool> copy_own_level(std::string_view text, const std::vector<Pos>& closes, size_t open,
                                   std::string& out, Child&& child) {
  const size_t close = closes[open];
  bool names_action = false;
  out.push_back('{');
  size_t i = open + 1;
  while (i < close) {
    const char c = text[i];
    if (c == '{') {
      // Outside a string at this level, so its walk runs in step with this one and closes first.
      TM_CHECK(closes[i] < close);
      if (!child(i)) return std::nullopt;
      i = closes[i] + 1;
    } else if (c == '"') {
      size_t end = i + 1;
      while (text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      out.append(text.substr(i, end + 1 - i));
      size_t next = end + 1;
      while (next < close && is_json_blank(text[next])) ++next;
      if (text[next] == ':' && !names_action)
        names_action = may_name(text.substr(i + 1, end - i - 1), "action");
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

// Reads one balanced object of a reply as an action for the reader's own message, holding no
// more than the parts of it that the reader looks at.
LlmPlannerAction read_object_exactly(std::string_view object) {
  const size_t limit = json_error_at(object).value_or(object.size());
  const std::vector<Pos> closes = bracket_closes(object, limit);
  return read_planner_action(copy_action_value(object, closes, CopyForm::Exact, limit, 0, object.size()));
}

// The whole reply (trimmed) read as one action, or nothing. The reader holds every value it
// reads at once, so it gets a copy without the parts it never looks into (action_copy.h); whether
// the reply is JSON at all is asked first of a parser that keeps nothing.
std::optional<LlmPlannerAction> read_whole_reply(std::string_view reply, const std::vector<Pos>& closes) {
  const std::string_view whole = base::trim(reply);
  if (whole.empty() || json_error_at(whole)) return std::nullopt;
  const size_t begin = static_cast<size_t>(whole.data() - reply.data());
  const size_t end = begin + whole.size();
  try {
    return read_planner_action(copy_action_value(reply, closes, CopyForm::Compact, end, begin, end));
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

}  // namespace

PlannedStep choose_planner_action(std::string_view reply,
                                  const std::function<PlannedStep(const LlmPlannerAction&)>& validate) {
  std::vector<Pos> closes = object_closes(reply);

  const std::optional<LlmPlannerAction> whole_action = read_whole_reply(reply, closes);
  if (whole_action) {
    try {
      return validate(*whole_action);
    } catch (const base::Error& e) {
      throw base::Error(base::fmt("no valid llm action candidate: {}", summarize_llm_stderr(e.message())));
    }
  }

  // Every balanced object is a candidate when it reads as an action; they are tried from the
  // last to the first, and the first that validates is the answer. Reading each object in full
  // would cost its length, and nested objects repeat their insides, so each object is looked at
  // once, from the last: a later object nested in an earlier one has been seen by then, and
  // whether it is valid JSON is remembered. An object that cannot read as an action (no member
  // named action, or not valid JSON) is passed over; one that can is read from a compact copy.
  //
  // An object is looked at only up to where it shows it is no JSON (a nested object that is
  // not, or a backslash outside a string), and that is what keeps the whole near the reply's
  // length: objects opened inside the strings of another can reach the same state and depth as
  // it and then share everything up to its closing brace, but of two walks that come to share,
  // one has read a backslash outside a string before, so it stops there.
  std::vector<bool> valid(reply.size(), false);
  std::optional<size_t> latest_failure;  // the opening brace of the last object that did not read
  bool read_any = false;
  std::vector<std::string> reasons;
  std::string text;
  for (size_t open = reply.size(); open-- > 0;) {
    if (closes[open] == kNoClose) continue;
    text.clear();
    const std::optional<bool> names_action = copy_own_level(reply, closes, open, text, [&](size_t child) {
      text.append("{}");
      return valid[child];
    });
    valid[open] = names_action && !json_error_at(text);

    std::optional<LlmPlannerAction> action;
    if (valid[open] && *names_action) {
      try {
        action = read_planner_action(
            copy_action_value(reply, closes, CopyForm::Compact, closes[open] + 1, open, closes[open] + 1));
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
    // The message of the last object that did not read, in the reader's own words; the tables
    // of the search go first.
    const std::string_view object =
        reply.substr(*latest_failure, closes[*latest_failure] - *latest_failure + 1);
    std::vector<Pos>().swap(closes);
    std::vector<bool>().swap(valid);
    std::string().swap(text);
    try {
      read_object_exactly(object);
    } catch (const base::Error& e) {
      throw base::Error(base::fmt("failed to parse llm planner JSON: {}", e.message()));
    }
    TM_CHECK_MSG(false, "an object passed over as unreadable read as an action");
  }
  throw base::Error(base::fmt("no valid llm action candidate: {}", base::join(reasons, " | ")));
}

}  // namespace tallowmere::investigate
