#include "factor_cli/inputs/toml_values.h"

#include <charconv>
#include <optional>
#include <sstream>

#include "base/error.h"
#include "base/fmt.h"

namespace tallowmere::inputs {

namespace {

std::string position_suffix(const toml::node& node) {
  const auto& begin = node.source().begin;
  if (begin.line == 0) return "";
  return base::fmt(" at line {}, column {}", static_cast<uint64_t>(begin.line),
                   static_cast<uint64_t>(begin.column));
}

std::string shortest_float(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// How deep keys, tables and arrays may nest in a settings file. toml++ builds and tears down a
// document with one stack frame per level, so a few kilobytes of `a.a.a...a = 1` (or of a
// `[a.a...a]` header) nesting tens of thousands of levels would end the process with a stack
// overflow; real settings files nest two or three levels.
constexpr size_t kMaxTomlNesting = 64;

// Measures the nesting of a TOML text before the library sees it, and refuses a text that nests
// deeper than kMaxTomlNesting. A level is a key segment (of a table header, [[...]] counting one
// more for the array, or of a key below its table) or an array or inline table inside a value.
// The scan follows TOML's lexical rules (strings of the four kinds, comments, arrays over several
// lines) but validates nothing: a line it cannot follow is skipped, and the library then reports
// the syntax error. Arrays of tables along a header path are counted once per header, so the
// real depth stays within twice the limit. The recursion of `value` is bounded by the limit.
class NestingScan {
 public:
  explicit NestingScan(std::string_view text) : s_(text) {}

  void run() {
    if (s_.starts_with("\xEF\xBB\xBF")) p_ = 3;  // a byte-order mark takes no column
    for (;;) {
      skip_space_and_comments();
      if (done()) return;
      bool ok = peek() == '[' ? header() : key_value(table_level_);
      if (ok) {
        skip_blanks();
        if (peek() == '#') skip_line();
        ok = done() || peek() == '\n';
      }
      if (!ok) skip_line();
    }
  }

 private:
  bool done() const { return p_ >= s_.size(); }
  char peek(size_t ahead = 0) const { return p_ + ahead < s_.size() ? s_[p_ + ahead] : '\0'; }

  // Columns count characters, as the library's own positions do.
  void advance(size_t n = 1) {
    for (; n > 0 && p_ < s_.size(); --n, ++p_) {
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '\n') {
        ++line_;
        column_ = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++column_;
      }
    }
  }

  [[noreturn]] void refuse() const {
    throw base::Error(base::fmt("keys, tables and arrays nest more than {} levels deep at line {}, column {}",
                                kMaxTomlNesting, line_, column_));
  }
  void at_level(size_t level) const {
    if (level > kMaxTomlNesting) refuse();
  }

  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\r') advance();
  }
  void skip_line() {
    while (!done() && peek() != '\n') advance();
  }
  void skip_space_and_comments() {
    for (;;) {
      skip_blanks();
      if (peek() == '#') {
        skip_line();
      } else if (peek() == '\n') {
        advance();
      } else {
        return;
      }
    }
  }

  // A string of any kind, from its opening quote; false when it does not end.
  bool skip_string() {
    const char q = peek();
    if (peek(1) == q && peek(2) == q) {
      advance(3);
      while (!done()) {
        if (q == '"' && peek() == '\\') {
          advance(2);
        } else if (peek() == q && peek(1) == q && peek(2) == q) {
          advance(3);
          for (int extra = 0; extra < 2 && peek() == q; ++extra) advance();  // quotes ending the text
          return true;
        } else {
          advance();
        }
      }
      return false;
    }
    advance();
    while (!done() && peek() != '\n') {
      if (q == '"' && peek() == '\\') {
        advance(2);
      } else if (peek() == q) {
        advance();
        return true;
      } else {
        advance();
      }
    }
    return false;
  }

  static bool ends_bare_key(char c) {
    return std::string_view(" \t\r\n.=[]{},#\"'").find(c) != std::string_view::npos;
  }

  // A dotted key whose first segment sits at `first_level`: its segment count, 0 when there is
  // no key here.
  size_t key(size_t first_level) {
    for (size_t segments = 1;; ++segments) {
      skip_blanks();
      at_level(first_level + segments - 1);
      if (peek() == '"' || peek() == '\'') {
        if (!skip_string()) return 0;
      } else {
        const size_t start = p_;
        while (!done() && !ends_bare_key(peek())) advance();
        if (p_ == start) return 0;
      }
      skip_blanks();
      if (peek() != '.') return segments;
      advance();
    }
  }

  bool header() {
    advance();
    const bool array = peek() == '[';
    if (array) advance();
    const size_t segments = key(array ? 2 : 1);
    if (segments == 0) return false;
    table_level_ = segments + (array ? 1 : 0);
    skip_blanks();
    if (peek() != ']') return false;
    advance();
    if (!array) return true;
    if (peek() != ']') return false;
    advance();
    return true;
  }

  // `key = value` below a table or inline table at `level`.
  bool key_value(size_t level) {
    const size_t segments = key(level + 1);
    if (segments == 0) return false;
    skip_blanks();
    if (peek() != '=') return false;
    advance();
    skip_blanks();
    return value(level + segments);
  }

  bool value(size_t level) {
    const char c = peek();
    if (c == '"' || c == '\'') return skip_string();
    if (c == '[' || c == '{') {
      at_level(level);
      const char close = c == '[' ? ']' : '}';
      advance();
      skip_space_and_comments();
      while (peek() != close) {
        if (!(c == '[' ? value(level + 1) : key_value(level))) return false;
        skip_space_and_comments();
        if (peek() == ',') {
          advance();
          skip_space_and_comments();
        } else if (peek() != close) {
          return false;
        }
      }
      advance();
      return true;
    }
    // A number, date, time or boolean: everything up to what may follow a value.
    const size_t start = p_;
    while (!done() && std::string_view(",]}#\n[{\"'").find(peek()) == std::string_view::npos) advance();
    return p_ != start;
  }

  std::string_view s_;
  size_t p_ = 0;
  uint64_t line_ = 1;
  uint64_t column_ = 1;
  size_t table_level_ = 0;  // the level of the latest table header
};

}  // namespace

toml::table parse_toml_document(std::string_view text) {
  NestingScan(text).run();
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    throw base::Error(base::fmt("{} at line {}, column {}", e.description(),
                                static_cast<uint64_t>(begin.line), static_cast<uint64_t>(begin.column)));
  }
}

namespace {

// How a message names a value that was met ("string \"x\"", "integer `1`", "sequence", ...).
std::string describe_toml_value(const toml::node& node) {
  if (auto s = node.as_string()) {
    std::string out = "string \"";
    out += s->get();
    out += "\"";
    return out;
  }
  if (auto i = node.as_integer()) return base::fmt("integer `{}`", i->get());
  if (auto f = node.as_floating_point()) return "floating point `" + shortest_float(f->get()) + "`";
  if (auto b = node.as_boolean()) return b->get() ? "boolean `true`" : "boolean `false`";
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  if (node.is_date()) return "date";
  if (node.is_time()) return "time";
  return "date-time";
}

}  // namespace

void throw_toml_invalid_type(const toml::node& node, std::string_view key, std::string_view expected) {
  throw base::Error(base::fmt("invalid type: {}, expected {} for key `{}`{}", describe_toml_value(node),
                              expected, key, position_suffix(node)));
}

namespace {

// A string, or a date / time / date-time as written; nothing for any other value.
std::optional<std::string> toml_as_text(const toml::node& node) {
  if (auto s = node.as_string()) return s->get();
  if (node.is_date() || node.is_time() || node.is_date_time()) {
    std::ostringstream os;
    node.visit([&os](const auto& v) { os << v; });
    return os.str();
  }
  return std::nullopt;
}

}  // namespace

std::string decode_toml_text(const toml::node& node, std::string_view key) {
  auto text = toml_as_text(node);
  if (!text) throw_toml_invalid_type(node, key, "a string");
  return std::move(*text);
}

std::vector<std::string> decode_toml_text_list(const toml::node& node, std::string_view key) {
  const toml::array* arr = node.as_array();
  if (arr == nullptr) throw_toml_invalid_type(node, key, "a sequence");
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const toml::node& el : *arr) out.push_back(decode_toml_text(el, key));
  return out;
}

uint64_t decode_toml_unsigned(const toml::node& node, std::string_view key, std::string_view type_name) {
  auto i = node.as_integer();
  if (i == nullptr) throw_toml_invalid_type(node, key, type_name);
  if (i->get() < 0) {
    throw base::Error(base::fmt("invalid value: {}, expected {} for key `{}`{}", describe_toml_value(node),
                                type_name, key, position_suffix(node)));
  }
  return static_cast<uint64_t>(i->get());
}

double decode_toml_float(const toml::node& node, std::string_view key) {
  if (auto f = node.as_floating_point()) return f->get();
  if (auto i = node.as_integer()) return static_cast<double>(i->get());
  throw_toml_invalid_type(node, key, "f64");
}

bool decode_toml_bool(const toml::node& node, std::string_view key) {
  auto b = node.as_boolean();
  if (b == nullptr) throw_toml_invalid_type(node, key, "a boolean");
  return b->get();
}

}  // namespace tallowmere::inputs
