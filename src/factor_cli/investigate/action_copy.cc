#include "factor_cli/investigate/action_copy.h"

#include <nlohmann/json.hpp>
#include <optional>

namespace tallowmere::investigate {

namespace {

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

}  // namespace

std::string copy_action_value(std::string_view text, const std::vector<Pos>& closes, CopyForm form,
                              size_t limit, size_t begin, size_t end) {
  return ActionCopy(text, closes, form == CopyForm::Exact, limit).of_action(begin, end);
}

}  // namespace tallowmere::investigate
