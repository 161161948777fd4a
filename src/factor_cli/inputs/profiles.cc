#include "factor_cli/inputs/profiles.h"

#include <toml++/toml.h>

#include <charconv>
#include <sstream>

#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/utf8.h"

namespace tallowmere::inputs {

namespace {

constexpr size_t kDefaultTop = 20;
constexpr uint64_t kDefaultMinRecords = 1;
constexpr size_t kDefaultAutoGroupK = 5;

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

// How a decoding error names the value it met, in the words our messages use elsewhere.
std::string describe(const toml::node& node) {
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

[[noreturn]] void invalid_type(const toml::node& node, std::string_view key, std::string_view expected) {
  throw base::Error(base::fmt("invalid type: {}, expected {} for key `{}`{}", describe(node), expected,
                              key, position_suffix(node)));
}

// Text values: strings, and dates or times taken as they are written.
std::optional<std::string> as_text(const toml::node& node) {
  if (auto s = node.as_string()) return s->get();
  if (node.is_date() || node.is_time() || node.is_date_time()) {
    std::ostringstream os;
    node.visit([&os](const auto& v) { os << v; });
    return os.str();
  }
  return std::nullopt;
}

std::vector<std::string> decode_text_list(const toml::node& node, const std::string& key) {
  const toml::array* arr = node.as_array();
  if (arr == nullptr) invalid_type(node, key, "a sequence");
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const toml::node& el : *arr) {
    auto text = as_text(el);
    if (!text) invalid_type(el, key, "a string");
    out.push_back(std::move(*text));
  }
  return out;
}

uint64_t decode_unsigned(const toml::node& node, const std::string& key, std::string_view type_name) {
  auto i = node.as_integer();
  if (i == nullptr) invalid_type(node, key, type_name);
  if (i->get() < 0) {
    throw base::Error(base::fmt("invalid value: {}, expected {} for key `{}`{}", describe(node), type_name,
                                key, position_suffix(node)));
  }
  return static_cast<uint64_t>(i->get());
}

AnalyzeProfile decode_profile(const toml::node& node, const std::string& name) {
  std::string path = "profiles." + name;
  const toml::table* table = node.as_table();
  if (table == nullptr) invalid_type(node, path, "struct AnalyzeProfile");
  AnalyzeProfile p;
  // Keys the record does not declare are ignored.
  for (const auto& [k, v] : *table) {
    std::string_view key = k.str();
    std::string full = path + "." + std::string(key);
    if (key == "group_by") {
      p.group_by = decode_text_list(v, full);
    } else if (key == "metrics") {
      p.metrics = decode_text_list(v, full);
    } else if (key == "where_clauses") {
      p.where_clauses = decode_text_list(v, full);
    } else if (key == "rank_by") {
      auto text = as_text(v);
      if (!text) invalid_type(v, full, "a string");
      p.rank_by = std::move(*text);
    } else if (key == "top") {
      p.top = static_cast<size_t>(decode_unsigned(v, full, "usize"));
    } else if (key == "min_records") {
      p.min_records = decode_unsigned(v, full, "u64");
    } else if (key == "auto_group_k") {
      p.auto_group_k = static_cast<size_t>(decode_unsigned(v, full, "usize"));
    }
  }
  return p;
}

std::string read_profile_file(const std::string& path) {
  std::string text = base::read_file(path);
  if (!base::is_valid_utf8(text)) throw base::Error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

ProfileConfigFile parse_profile_config(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    throw base::Error(base::fmt("{} at line {}, column {}", e.description(), static_cast<uint64_t>(begin.line),
                                static_cast<uint64_t>(begin.column)));
  }
  const toml::node* profiles = root.get("profiles");
  if (profiles == nullptr) throw base::Error("missing field `profiles`");
  const toml::table* table = profiles->as_table();
  if (table == nullptr) invalid_type(*profiles, "profiles", "a map");
  ProfileConfigFile file;
  for (const auto& [name, node] : *table) {
    std::string key(name.str());
    file.profiles.emplace(key, decode_profile(node, key));
  }
  return file;
}

std::optional<AnalyzeProfile> builtin_profile(std::string_view lower_name) {
  AnalyzeProfile p;
  if (lower_name == "exec") {
    p.auto_group_k = 3;
    p.top = 12;
    p.min_records = 20;
  } else if (lower_name == "segment") {
    p.min_records = 20;
  } else if (lower_name == "supplier") {
    p.auto_group_k = 3;
    p.min_records = 10;
  } else {
    return std::nullopt;
  }
  return p;
}

cli::AnalyzeArgs fill_from_profile(cli::AnalyzeArgs args, const AnalyzeProfile& profile) {
  if (profile.group_by && args.group_by.empty()) args.group_by = *profile.group_by;
  if (profile.metrics && args.metrics.empty()) args.metrics = *profile.metrics;
  if (profile.where_clauses && args.where.empty()) args.where = *profile.where_clauses;
  if (profile.rank_by && !args.rank_by) args.rank_by = profile.rank_by;
  if (profile.top && args.top == kDefaultTop) args.top = *profile.top;
  if (profile.min_records && args.min_records == kDefaultMinRecords) args.min_records = *profile.min_records;
  if (profile.auto_group_k && args.auto_group_k == kDefaultAutoGroupK) args.auto_group_k = *profile.auto_group_k;
  return args;
}

cli::AnalyzeArgs apply_analyze_profile(cli::AnalyzeArgs args) {
  if (!args.profile) return args;
  const std::string& typed = *args.profile;
  std::string name(base::trim(typed));

  if (!args.profile_config) {
    auto builtin = builtin_profile(base::ascii_lower(name));
    if (!builtin) {
      throw base::Error(base::fmt(
          "unknown profile '{}'. Built-ins: exec, segment, supplier. Or pass --profile-config <path.toml>.", typed));
    }
    return fill_from_profile(std::move(args), *builtin);
  }

  const std::string& path = *args.profile_config;
  std::string text;
  try {
    text = read_profile_file(path);
  } catch (const base::Error& e) {
    throw base::Error(base::fmt("failed to read profile config '{}': {}", path, e.message()));
  }
  ProfileConfigFile file;
  try {
    file = parse_profile_config(text);
  } catch (const base::Error& e) {
    throw base::Error(base::fmt("failed to parse profile config '{}': {}", path, e.message()));
  }

  const AnalyzeProfile* found = nullptr;
  if (auto it = file.profiles.find(name); it != file.profiles.end()) {
    found = &it->second;
  } else {
    for (const auto& [key, profile] : file.profiles) {
      if (base::equals_ignore_ascii_case(key, name)) {
        found = &profile;
        break;
      }
    }
  }
  if (found == nullptr) throw base::Error(base::fmt("profile '{}' not found in {}", typed, path));
  return fill_from_profile(std::move(args), *found);
}

}  // namespace tallowmere::inputs
