#include "factor_cli/investigate/planner_exchange.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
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

// Positions in a reply. The model clients keep at most 16 MiB of a reply, so four bytes hold any
// position, and a table of one entry per byte of the reply costs four bytes per byte.
using Pos = uint32_t;
constexpr Pos kNoClose = std::numeric_limits<Pos>::max();
constexpr size_t kNone = std::string_view::npos;

// Where the object opened at each "{" of the text closes: the position of its "}", or kNoClose
// (also for every position that is no "{"). The object of one brace is found by walking forward
// from it with a depth and a string state (outside a string, inside one, or right after a
// backslash inside one); braces inside strings do not count.
//
// Walking from every brace on its own costs the text's length times its nesting, so all walks
// run at once. A walk's string state does not depend on its depth, and walks in the same state
// see every character alike, so they form one group per state, at most three, whose depths move
// together. Every walk starts outside a string at depth 1, so the walks of a group hold exactly
// the depths 1 to k: a group is a stack of levels, the walks of one depth each, depth 1 on top. A
// "{" pushes a level of one new walk, a "}" pops the top level and closes its walks, and two
// groups that reach the same state (at a quote, or after an escaped character) merge level by
// level from the top. Each step of a merge makes two levels one, and only braces make levels, so
// all merges together cost no more than the text's length: the pass is linear.
//
// The walks of a level form a tree. Its root's entry holds the root of the next deeper level while
// the level is open, and the closing position once it closes; any other walk's entry holds its
// parent. The trees are flattened at the end, so `closes` is the only table: four bytes per byte
// of the text, and a bit.
std::vector<Pos> object_closes(std::string_view text) {
  TM_CHECK_MSG(text.size() < kNoClose, "a planner reply of 4 GiB or more");
  std::vector<Pos> closes(text.size(), kNoClose);
  std::vector<bool> is_root(text.size(), false);
  struct Group {
    Pos top = kNoClose;  // the root of the level at depth 1
    size_t levels = 0;
  };
  // The levels of `b` join those of `a` depth by depth; what `b` has deeper hangs below `a`.
  auto merge = [&](Group a, Group b) {
    if (b.levels == 0) return a;
    if (a.levels == 0) return b;
    Pos in_a = a.top;
    Pos in_b = b.top;
    Pos last_a = kNoClose;
    for (size_t d = std::min(a.levels, b.levels); d > 0; --d) {
      const Pos below_a = closes[in_a];
      const Pos below_b = closes[in_b];
      is_root[in_b] = false;
      closes[in_b] = in_a;
      last_a = in_a;
      in_a = below_a;
      in_b = below_b;
    }
    if (b.levels > a.levels) closes[last_a] = in_b;
    return Group{a.top, std::max(a.levels, b.levels)};
  };

  Group outside, inside, escaped;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const Group entering = merge(outside, escaped);
      outside = inside;
      inside = entering;
      escaped = Group{};
      continue;
    }
    if (c == '\\') {
      std::swap(escaped, inside);
      continue;
    }
    // Any other character ends an escape; outside a string only braces change a depth.
    inside = merge(inside, escaped);
    escaped = Group{};
    if (c == '{') {
      is_root[i] = true;
      closes[i] = outside.top;
      outside = Group{static_cast<Pos>(i), outside.levels + 1};
    } else if (c == '}' && outside.levels > 0) {
      const Pos top = outside.top;
      outside = Group{closes[top], outside.levels - 1};
      closes[top] = static_cast<Pos>(i);
    }
  }
  // The levels still open never close.
  for (Group g : {outside, inside, escaped}) {
    for (Pos root = g.top; g.levels > 0; --g.levels) {
      const Pos below = closes[root];
      closes[root] = kNoClose;
      root = below;
    }
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{' || is_root[i]) continue;
    Pos root = static_cast<Pos>(i);
    while (!is_root[root]) root = closes[root];
    const Pos close = closes[root];
    for (Pos walk = static_cast<Pos>(i); !is_root[walk];) {
      const Pos parent = closes[walk];
      closes[walk] = close;
      is_root[walk] = true;
      walk = parent;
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

// Where a JSON text stops being JSON: the start of the token at which the parser notices (a
// string, number or literal, or a single character), or nothing when the whole text is one JSON
// value. Nothing of the text is kept meanwhile.
std::optional<size_t> json_error_at(std::string_view text) {
  struct Sax {
    using json = nlohmann::json;
    std::optional<size_t> error;
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(json::string_t&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    // `read` counts the characters read, the one that showed the error (or the end of the text)
    // included; `token` holds the bytes of the token that ends there (a control character in it
    // is spelled out at more than its length, which only moves the start earlier).
    bool parse_error(std::size_t read, const std::string& token, const nlohmann::detail::exception&) {
      const size_t end = std::min(read, size);
      error = end - std::min(end, token.size());
      return false;
    }
    size_t size = 0;
  } sax;
  sax.size = text.size();
  nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  if (sax.error) return std::min(*sax.error, text.size());
  return std::nullopt;
}

// What the action reader looks at in a value: the records it reads, the lists and maps whose
// every entry it reads, and values it only skips or reads for their kind, whose inside does not
// matter.
enum class Role { Skip, Action, Params, StringList, Filters };

// A copy of one JSON value that the action reader reads exactly as the value itself, without the
// parts the reader never looks into: the inside of every object or array in a skipped place (the
// value of a member the records do not declare, a value read only for its kind), the members the
// records do not declare and the repeats of a declared member after its second (a repeat already
// fails the read) — except the first member of an object, which keeps the syntax around it as it
// was. So the reader holds no more than what it reads.
//
// A compact copy leaves those parts out; the reader then tells only whether the value reads as an
// action and what it reads. It also leaves out the fifth and later elements of a record given as
// an array (four already fail the read), and serves valid JSON only. An exact copy puts blanks
// in their place instead (line ends kept) and keeps every element, so that the reader's messages
// name the same values, lines and columns. It serves text that stops being JSON as well: only
// parts that end before that point are left out, and from the value the text stops inside of on,
// everything is copied as it stands.
class ActionCopy {
 public:
  // `closes` gives where a container ends: for a compact copy the object closes of the text
  // (arrays are walked), for an exact one the closes of both kinds of bracket before `limit`,
  // where the text stops being JSON.
  ActionCopy(std::string_view text, const std::vector<Pos>& closes, bool exact, size_t limit)
      : text_(text), closes_(closes), exact_(exact), limit_(limit) {}

  // The copy of the value from `begin` to `end` read as an action.
  std::string of_action(size_t begin, size_t end) {
    out_.clear();
    if (exact_) out_.reserve(end - begin);  // as long as the value
    copied_ = begin;
    value(begin, Role::Action);
    keep_to(end);
    return std::move(out_);
  }

 private:
  void keep_to(size_t p) {
    out_.append(text_.substr(copied_, p - copied_));
    copied_ = p;
  }
  void blank_to(size_t p) {
    if (exact_) {
      for (size_t i = copied_; i < p; ++i) {
        const char c = text_[i];
        out_.push_back(c == '\n' || c == '\r' ? c : ' ');
      }
    }
    copied_ = p;
  }

  size_t after_blanks(size_t p) const {
    while (p < limit_ && is_json_blank(text_[p])) ++p;
    return p;
  }
  // The ends of the tokens and values at p: the position after them, or kNone when the text
  // stops being JSON first.
  size_t string_end(size_t p) const {
    for (size_t i = p + 1; i < limit_; ++i) {
      if (text_[i] == '\\') {
        ++i;
      } else if (text_[i] == '"') {
        return i + 1;
      }
    }
    return kNone;
  }
  size_t scalar_end(size_t p) const {
    while (p < limit_ && !is_json_blank(text_[p]) && text_[p] != ',' && text_[p] != ']' && text_[p] != '}')
      ++p;
    return p < limit_ ? p : kNone;
  }
  size_t container_end(size_t p) const {
    if (exact_ || text_[p] == '{') {
      const Pos close = closes_[p];
      return close != kNoClose && close < limit_ ? close + 1 : kNone;
    }
    // An array of valid JSON, walked to its end; objects in it are passed over at once.
    size_t depth = 0;
    for (size_t i = p; i < limit_;) {
      const char c = text_[i];
      if (c == '"') {
        i = string_end(i);
        if (i == kNone) return kNone;
        continue;
      }
      if (c == '{') {
        if (closes_[i] == kNoClose) return kNone;
        i = closes_[i] + 1;
        continue;
      }
      if (c == '[') {
        ++depth;
      } else if (c == ']' && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return kNone;
  }
  size_t value_end(size_t p) const {
    if (p >= limit_) return kNone;
    if (text_[p] == '{' || text_[p] == '[') return container_end(p);
    return text_[p] == '"' ? string_end(p) : scalar_end(p);
  }

  // Copies the value at p (after blanks) as `role` asks. Returns where it ends, or kNone when the
  // text stops being JSON inside it.
  size_t value(size_t p, Role role) {
    p = after_blanks(p);
    if (p >= limit_) return kNone;
    const char c = text_[p];
    if (c != '{' && c != '[') return value_end(p);
    const bool read_inside =
        role != Role::Skip && (c == '{' ? role != Role::StringList : role != Role::Filters);
    if (!read_inside) {
      const size_t end = container_end(p);
      if (end == kNone) return container(p, Role::Skip);
      keep_to(p + 1);
      blank_to(end - 1);
      return end;
    }
    return container(p, role);
  }

  // Copies the object or array at p whose inside is read as `role`. A skipped one that the text
  // stops inside of is copied in parts, and the part the text stops inside of is taken next, in
  // this loop rather than by recursion, as such parts may nest deeply.
  size_t container(size_t p, Role role) {
    while (true) {
      size_t stopped_in = kNone;
      const size_t end = entries(p, role, stopped_in);
      if (stopped_in == kNone) return end;
      p = stopped_in;
      role = Role::Skip;
    }
  }

  // The entries of the container at p. Sets `stopped_in` to a skipped container among them that
  // the text stops inside of, instead of copying it.
  size_t entries(size_t p, Role role, size_t& stopped_in) {
    const bool object = text_[p] == '{';
    size_t seen[3] = {0, 0, 0};  // repeats of each declared member
    size_t i = p + 1;
    for (size_t index = 0;; ++index) {
      i = after_blanks(i);
      if (i >= limit_) return kNone;
      if (text_[i] == (object ? '}' : ']')) return i + 1;
      const size_t start = i;
      if (index > 0) {
        if (text_[i] != ',') return kNone;
        i = after_blanks(i + 1);
      }
      Role entry = Role::Skip;
      bool droppable = false;
      if (object) {
        const size_t key_end = i < limit_ && text_[i] == '"' ? string_end(i) : kNone;
        if (key_end == kNone) return kNone;
        if (role == Role::Action || role == Role::Params) {
          const std::optional<int> declared = member_index(role, text_.substr(i, key_end - i));
          if (!declared) return kNone;
          if (*declared >= 0) {
            entry = member_role(role, *declared);
            droppable = ++seen[*declared] > 2;
          } else {
            droppable = true;
          }
        } else {
          droppable = role == Role::Skip;  // every entry of a filters map is read
        }
        i = after_blanks(key_end);
        if (i >= limit_ || text_[i] != ':') return kNone;
        ++i;
      } else {
        entry = element_role(role, index);
        const bool record = role == Role::Action || role == Role::Params;
        droppable = role == Role::Skip || (!exact_ && record && index >= 4);
      }
      i = after_blanks(i);
      const size_t end = value_end(i);
      if (droppable && index > 0 && end != kNone) {
        keep_to(start);
        blank_to(end);
        i = end;
        continue;
      }
      if (entry == Role::Skip && end == kNone && i < limit_ && (text_[i] == '{' || text_[i] == '[')) {
        stopped_in = i;
        return kNone;
      }
      i = value(i, entry);
      if (i == kNone) return kNone;
    }
  }

  // The index of the member of a record (an action or its params) that a member name, given as
  // its string token, reads as; -1 for any other name, or nothing when the name does not decode.
  static std::optional<int> member_index(Role record, std::string_view token) {
    static constexpr std::string_view kAction[] = {"action", "reason", "params"};
    static constexpr std::string_view kParams[] = {"metric", "group_by", "filters"};
    std::string name(token.substr(1, token.size() - 2));
    if (name.find('\\') != std::string::npos) {
      try {
        name = nlohmann::json::parse(token).get<std::string>();
      } catch (const nlohmann::json::exception&) {
        return std::nullopt;
      }
    }
    const auto& names = record == Role::Action ? kAction : kParams;
    for (int k = 0; k < 3; ++k) {
      if (name == names[k]) return k;
    }
    return -1;
  }
  static Role member_role(Role record, int index) {
    if (record == Role::Action) return index == 2 ? Role::Params : Role::Skip;
    if (record == Role::Params)
      return index == 1 ? Role::StringList : index == 2 ? Role::Filters : Role::Skip;
    return Role::Skip;
  }
  // A record given as an array holds its fields in declaration order.
  static Role element_role(Role array, size_t index) {
    if (array == Role::Action || array == Role::Params) {
      return index < 3 ? member_role(array, static_cast<int>(index)) : Role::Skip;
    }
    return Role::Skip;
  }

  std::string_view text_;
  const std::vector<Pos>& closes_;
  const bool exact_;
  const size_t limit_;
  std::string out_;
  size_t copied_ = 0;
};

// Where each "{" and "[" of a text closes, as far as the text is JSON (before `limit`): the
// position of its closing bracket, or kNoClose. An open bracket's entry holds the one around it
// until it closes, so the table is all there is.
std::vector<Pos> bracket_closes(std::string_view text, size_t limit) {
  std::vector<Pos> closes(text.size(), kNoClose);
  Pos innermost = kNoClose;
  for (size_t i = 0; i < limit; ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < limit && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[') {
      closes[i] = innermost;
      innermost = static_cast<Pos>(i);
    } else if ((c == '}' || c == ']') && innermost != kNoClose) {
      const Pos outer = closes[innermost];
      closes[innermost] = static_cast<Pos>(i);
      innermost = outer;
    }
  }
  while (innermost != kNoClose) {
    const Pos outer = closes[innermost];
    closes[innermost] = kNoClose;
    innermost = outer;
  }
  return closes;
}

// Reads one balanced object of a reply as an action for the reader's own message, holding no
// more than the parts of it that the reader looks at.
LlmPlannerAction read_object_exactly(std::string_view object) {
  const size_t limit = json_error_at(object).value_or(object.size());
  const std::vector<Pos> closes = bracket_closes(object, limit);
  return read_planner_action(ActionCopy(object, closes, true, limit).of_action(0, object.size()));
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

namespace {

// The whole reply (trimmed) read as one action, or nothing. The reader holds every value it
// reads at once, so it gets a copy without the parts it never looks into (ActionCopy); whether
// the reply is JSON at all is asked first of a parser that keeps nothing.
std::optional<LlmPlannerAction> read_whole_reply(std::string_view reply, const std::vector<Pos>& closes) {
  const std::string_view whole = base::trim(reply);
  if (whole.empty() || json_error_at(whole)) return std::nullopt;
  const size_t begin = static_cast<size_t>(whole.data() - reply.data());
  const size_t end = begin + whole.size();
  try {
    return read_planner_action(ActionCopy(reply, closes, false, end).of_action(begin, end));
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
            ActionCopy(reply, closes, false, closes[open] + 1).of_action(open, closes[open] + 1));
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
  throw base::Error(base::fmt("no valid llm action candidate: {}", join(reasons, " | ")));
}

std::string render_planner_payload(const options::InvestigateArgs& settings,
                                   const std::vector<std::string>& dimensions,
                                   const std::vector<DimensionComparison>& steps, size_t current_depth,
                                   bool is_csv) {
  base::JsonWriter out(base::JsonStyle::Pretty);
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
