#include "factor_cli/inputs/investigate_config.h"

#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "factor_cli/inputs/toml_values.h"

namespace tallowmere::inputs {

namespace {

constexpr std::string_view kEitherConfigOrProfile =
    "use either --config <path.toml> or --profile <name> [--profile-config <path.toml>], not both";

// A file the configuration names: read and parsed, each failure under its own message.
toml::table read_config_document(const std::string& path, std::string_view what) {
  std::string text;
  try {
    text = base::read_text_file(path);  // a TOML file is UTF-8 text
  } catch (const base::Error& e) {
    throw base::Error(base::fmt("failed to read {} '{}': {}", what, path, e.message()));
  }
  try {
    return parse_toml_document(text);
  } catch (const base::Error& e) {
    throw base::Error(base::fmt("failed to parse {} '{}': {}", what, path, e.message()));
  }
}

void decode_key(InvestigateConfigEntry& e, std::string_view key, const toml::node& v) {
  auto text = [&](std::optional<std::string>& field) { field = decode_toml_text(v, key); };
  auto usize = [&](std::optional<size_t>& field) {
    field = static_cast<size_t>(decode_toml_unsigned(v, key, "usize"));
  };
  auto f64 = [&](std::optional<double>& field) { field = decode_toml_float(v, key); };
  auto flag = [&](std::optional<bool>& field) { field = decode_toml_bool(v, key); };

  if (key == "question")
    text(e.question);
  else if (key == "mode")
    text(e.mode);
  else if (key == "base")
    text(e.base);
  else if (key == "new")
    text(e.new_);
  else if (key == "postgres_url")
    text(e.postgres_url);
  else if (key == "postgres_ssl_mode")
    text(e.postgres_ssl_mode);
  else if (key == "postgres_ca_file")
    text(e.postgres_ca_file);
  else if (key == "query")
    text(e.query);
  else if (key == "query_file")
    text(e.query_file);
  else if (key == "metric")
    text(e.metric);
  else if (key == "date_column")
    text(e.date_column);
  else if (key == "time_grain")
    text(e.time_grain);
  else if (key == "period")
    text(e.period);
  else if (key == "anchor_date")
    text(e.anchor_date);
  else if (key == "current_start")
    text(e.current_start);
  else if (key == "current_end")
    text(e.current_end);
  else if (key == "previous_start")
    text(e.previous_start);
  else if (key == "previous_end")
    text(e.previous_end);
  else if (key == "dimensions")
    e.dimensions = decode_toml_text_list(v, key);
  else if (key == "drill_fields")
    e.drill_fields = decode_toml_text_list(v, key);
  else if (key == "max_depth")
    usize(e.max_depth);
  else if (key == "max_branches")
    usize(e.max_branches);
  else if (key == "min_contribution")
    f64(e.min_contribution);
  else if (key == "min_delta_abs")
    f64(e.min_delta_abs);
  else if (key == "min_score_improvement")
    f64(e.min_score_improvement);
  else if (key == "min_slice_rows")
    e.min_slice_rows = decode_toml_unsigned(v, key, "u64");
  else if (key == "top_movers")
    usize(e.top_movers);
  else if (key == "planner")
    text(e.planner);
  else if (key == "planner_backend")
    text(e.planner_backend);
  else if (key == "planner_model")
    text(e.planner_model);
  else if (key == "verbose")
    flag(e.verbose);
  else if (key == "trace")
    flag(e.trace);
  else if (key == "output_format")
    text(e.output_format);
  else if (key == "out")
    text(e.out);
  // Any other key is not a setting and is ignored.
}

// Decodes one TOML value, which must be a table. `path` and `source` ("from [investigate]",
// "for profile 'x'", ...) only feed the messages.
InvestigateConfigEntry decode_investigate_config_entry(std::string_view path, const toml::node& value,
                                                       std::string_view source) {
  const toml::table* table = value.as_table();
  if (table == nullptr) {
    throw base::Error(base::fmt("investigate config '{}' {} must be a TOML table", path, source));
  }
  InvestigateConfigEntry entry;
  try {
    for (const auto& [key, node] : *table) decode_key(entry, key.str(), node);
  } catch (const base::Error& e) {
    throw base::Error(
        base::fmt("failed to decode investigate config '{}' {}: {}", path, source, e.message()));
  }
  return entry;
}

// The --profile-config form: the [profiles.<name>] entry chosen by name.
InvestigateConfigEntry load_profile_entry(const std::string& typed_profile, const std::string& path) {
  toml::table root = read_config_document(path, "investigate profile config");
  const toml::node* profiles_node = root.get("profiles");
  const toml::table* profiles = profiles_node != nullptr ? profiles_node->as_table() : nullptr;
  if (profiles == nullptr) {
    throw base::Error(
        base::fmt("investigate profile config '{}' must contain [profiles.<name>] entries", path));
  }
  std::string_view name = base::trim(typed_profile);
  // The table presents its names in ascending byte order, so of several names equal up to ASCII
  // case the first in that order wins, even over an exact match.
  for (const auto& [key, value] : *profiles) {
    if (base::equals_ignore_ascii_case(key.str(), name)) {
      std::string entry_name(key.str());
      return decode_investigate_config_entry(path, value, base::fmt("for profile '{}'", entry_name));
    }
  }
  throw base::Error(base::fmt("investigate profile '{}' not found in {}", typed_profile, path));
}

bool looks_like_path(std::string_view text) {
  return text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos ||
         text.ends_with(".toml");
}

}  // namespace

InvestigateConfigEntry load_investigate_config(const std::string& path) {
  toml::table root = read_config_document(path, "investigate config");
  if (const toml::node* investigate = root.get("investigate")) {
    return decode_investigate_config_entry(path, *investigate, "from [investigate]");
  }
  if (const toml::node* profiles_node = root.get("profiles");
      profiles_node != nullptr && profiles_node->is_table()) {
    const toml::table& profiles = *profiles_node->as_table();
    if (profiles.empty())
      throw base::Error(base::fmt("investigate config '{}' has empty [profiles] table", path));
    if (profiles.size() > 1) {
      throw base::Error(base::fmt(
          "investigate config '{}' has multiple [profiles.*] entries; choose one with --profile <name> "
          "--profile-config <path.toml>",
          path));
    }
    // The iterator owns the pair it hands out, so it must outlive the uses of the pair.
    auto only = profiles.begin();
    std::string entry_name(only->first.str());
    return decode_investigate_config_entry(path, only->second, base::fmt("from [profiles.{}]", entry_name));
  }
  return decode_investigate_config_entry(path, root, "from root table");
}

std::optional<InvestigateConfigEntry> find_investigate_config_entry(const options::InvestigateArgs& args) {
  if (args.config && (args.profile || args.profile_config))
    throw base::Error(std::string(kEitherConfigOrProfile));
  if (args.profile_config && !args.profile) throw base::Error("--profile-config requires --profile <name>");
  if (!args.config && !args.profile) return std::nullopt;
  if (args.profile && !args.profile_config) {
    std::string trimmed(base::trim(*args.profile));
    if (!looks_like_path(trimmed)) {
      throw base::Error(
          base::fmt("investigate --profile '{}' expects --profile-config <path.toml>; or use --config "
                    "<path.toml> for single "
                    "investigate configs",
                    *args.profile));
    }
    return load_investigate_config(trimmed);
  }
  if (args.profile) return load_profile_entry(*args.profile, *args.profile_config);
  return load_investigate_config(*args.config);
}

}  // namespace tallowmere::inputs
