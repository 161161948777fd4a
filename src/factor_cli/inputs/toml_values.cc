#include "factor_cli/inputs/toml_values.h"

#include <charconv>
#include <sstream>

#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/utf8.h"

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

}  // namespace

std::string read_toml_file(const std::string& path) {
  std::string text = base::read_file(path);
  if (!base::is_valid_utf8(text)) throw base::Error("stream did not contain valid UTF-8");
  return text;
}

toml::table parse_toml_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    throw base::Error(base::fmt("{} at line {}, column {}", e.description(),
                                static_cast<uint64_t>(begin.line), static_cast<uint64_t>(begin.column)));
  }
}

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

void throw_toml_invalid_type(const toml::node& node, std::string_view key, std::string_view expected) {
  throw base::Error(base::fmt("invalid type: {}, expected {} for key `{}`{}", describe_toml_value(node),
                              expected, key, position_suffix(node)));
}

std::optional<std::string> toml_as_text(const toml::node& node) {
  if (auto s = node.as_string()) return s->get();
  if (node.is_date() || node.is_time() || node.is_date_time()) {
    std::ostringstream os;
    node.visit([&os](const auto& v) { os << v; });
    return os.str();
  }
  return std::nullopt;
}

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
