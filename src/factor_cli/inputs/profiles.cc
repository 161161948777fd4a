#include "factor_cli/inputs/profiles.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "factor_cli/inputs/toml_values.h"

namespace tallowmere::inputs {

namespace {

struct AnalyzeProfile {
  std::optional<std::vector<std::string>> group_by;
  std::optional<std::vector<std::string>> metrics;
  std::optional<std::vector<std::string>> where_clauses;
  std::optional<std::string> rank_by;
  std::optional<size_t> top;
  std::optional<uint64_t> min_records;
  std::optional<size_t> auto_group_k;
};

// A profile file. Names keep their case; the map orders them by bytes, which decides (and makes
// repeatable) which of several names equal up to ASCII case a case-insensitive lookup takes.
struct ProfileConfigFile {
  std::map<std::string, AnalyzeProfile> profiles;
};

constexpr size_t kDefaultTop = 20;
constexpr uint64_t kDefaultMinRecords = 1;
constexpr size_t kDefaultAutoGroupK = 5;

AnalyzeProfile decode_profile(const toml::node& node, const std::string& name) {
  std::string path = "profiles." + name;
  const toml::table* table = node.as_table();
  if (table == nullptr) throw_toml_invalid_type(node, path, "struct AnalyzeProfile");
  AnalyzeProfile p;
  // Keys the record does not declare are ignored.
  for (const auto& [k, v] : *table) {
    std::string_view key = k.str();
    std::string full = path + "." + std::string(key);
    if (key == "group_by") {
      p.group_by = decode_toml_text_list(v, full);
    } else if (key == "metrics") {
      p.metrics = decode_toml_text_list(v, full);
    } else if (key == "where_clauses") {
      p.where_clauses = decode_toml_text_list(v, full);
    } else if (key == "rank_by") {
      p.rank_by = decode_toml_text(v, full);
    } else if (key == "top") {
      p.top = static_cast<size_t>(decode_toml_unsigned(v, full, "usize"));
    } else if (key == "min_records") {
      p.min_records = decode_toml_unsigned(v, full, "u64");
    } else if (key == "auto_group_k") {
      p.auto_group_k = static_cast<size_t>(decode_toml_unsigned(v, full, "usize"));
    }
  }
  return p;
}

// Decodes the text of a profile file. Throws base::Error carrying the reader's message alone
// (no path): TOML syntax errors with their position, and decoding errors in the forms
// "missing field `profiles`", "invalid type: ..., expected ..." and
// "invalid value: ..., expected ...".
ProfileConfigFile parse_profile_config(std::string_view text) {
  toml::table root = parse_toml_document(text);
  const toml::node* profiles = root.get("profiles");
  if (profiles == nullptr) throw base::Error("missing field `profiles`");
  const toml::table* table = profiles->as_table();
  if (table == nullptr) throw_toml_invalid_type(*profiles, "profiles", "a map");
  ProfileConfigFile file;
  for (const auto& [name, node] : *table) {
    std::string key(name.str());
    file.profiles.emplace(key, decode_profile(node, key));
  }
  return file;
}

// The built-in profile of that lower-case name, or nothing.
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

// Fills the options still at their defaults from the profile (the fill rule above).
options::AnalyzeArgs fill_from_profile(options::AnalyzeArgs args, const AnalyzeProfile& profile) {
  if (profile.group_by && args.group_by.empty()) args.group_by = *profile.group_by;
  if (profile.metrics && args.metrics.empty()) args.metrics = *profile.metrics;
  if (profile.where_clauses && args.where.empty()) args.where = *profile.where_clauses;
  if (profile.rank_by && !args.rank_by) args.rank_by = profile.rank_by;
  if (profile.top && args.top == kDefaultTop) args.top = *profile.top;
  if (profile.min_records && args.min_records == kDefaultMinRecords) args.min_records = *profile.min_records;
  if (profile.auto_group_k && args.auto_group_k == kDefaultAutoGroupK)
    args.auto_group_k = *profile.auto_group_k;
  return args;
}

}  // namespace

options::AnalyzeArgs apply_analyze_profile(options::AnalyzeArgs args) {
  if (!args.profile) return args;
  const std::string& typed = *args.profile;
  std::string name(base::trim(typed));

  if (!args.profile_config) {
    auto builtin = builtin_profile(base::ascii_lower(name));
    if (!builtin) {
      throw base::Error(base::fmt(
          "unknown profile '{}'. Built-ins: exec, segment, supplier. Or pass --profile-config <path.toml>.",
          typed));
    }
    return fill_from_profile(std::move(args), *builtin);
  }

  const std::string& path = *args.profile_config;
  std::string text;
  try {
    text = base::read_text_file(path);  // a TOML file is UTF-8 text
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
