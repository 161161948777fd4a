/*
 * Turns the investigate command's --config, --profile and --profile-config arguments into one
 * InvestigateConfigEntry read from a TOML file. find_investigate_config_entry first checks which
 * flags go together. It then sends the work to load_investigate_config for a whole config file, or
 * to load_profile_entry for a named profile in a profile file. Both read and parse through
 * read_config_document, choose one table, and hand it to decode_investigate_config_entry, which
 * looks each key up in kKeys and writes the decoded value into the matching member. Errors from
 * reading, parsing and decoding are rethrown as a new base::Error that adds the path and the
 * table's source to the inner message.
 */
#include "factor_cli/inputs/investigate_config.h"

#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "factor_cli/inputs/toml_values.h"

namespace tallowmere::inputs {

namespace {

// Shared by both conflicting-flag cases in find_investigate_config_entry; the tests compare
// against this exact text.
constexpr std::string_view kEitherConfigOrProfile =
    "use either --config <path.toml> or --profile <name> [--profile-config <path.toml>], not both";

// A file the configuration names: read and parsed, each failure under its own message.
toml::table read_config_document(const std::string& path, std::string_view what) {
  std::string text;
  // Reading and parsing are wrapped separately so that a missing file gives "failed to read" and a
  // bad document gives "failed to parse"; `what` tells a config file from a profile config file in
  // both.
  try {
    text = base::read_text_file(path);  // a TOML file is UTF-8 text
  } catch (const base::Error& e) {
    throw base::Error(base::fmt("failed to read {} '{}': {}", what, path, e.message()));
  }
  try {
    // Only the inner message is kept, so a parser error such as the nesting limit appears after
    // the path, e.g. "failed to parse investigate config '<path>': ...".
    return parse_toml_document(text);
  } catch (const base::Error& e) {
    throw base::Error(base::fmt("failed to parse {} '{}': {}", what, path, e.message()));
  }
}

using Entry = InvestigateConfigEntry;
using Decode = void (*)(Entry& e, const toml::node& v, std::string_view key);

// A key's value decoded by `Read` into the entry's `Field`.
template <auto Field, auto Read>
void decode_into(Entry& e, const toml::node& v, std::string_view key) {
  // `Field` is a pointer to a member of the entry, so this sets that optional; if `Read` throws,
  // the field is left empty and the error reaches decode_investigate_config_entry to be wrapped.
  e.*Field = Read(v, key);
}

size_t read_usize(const toml::node& v, std::string_view key) {
  // "usize" and "u64" only select the wording of the error, e.g. "expected usize for key
  // `max_depth`"; both go through the same unsigned decoder.
  return static_cast<size_t>(decode_toml_unsigned(v, key, "usize"));
}
uint64_t read_u64(const toml::node& v, std::string_view key) { return decode_toml_unsigned(v, key, "u64"); }

// Every key of a configuration entry: its name in the file, and how it is decoded into which field.
struct KeyDecoder {
  std::string_view key;
  Decode decode;
};
// Scanned in order by decode_key; key names are distinct, so the order does not change any result.
// A new setting needs both a member in InvestigateConfigEntry and a row here, because a key
// without a row is silently ignored.
constexpr KeyDecoder kKeys[] = {
    {"question", decode_into<&Entry::question, decode_toml_text>},
    {"mode", decode_into<&Entry::mode, decode_toml_text>},
    {"base", decode_into<&Entry::base, decode_toml_text>},
    {"new", decode_into<&Entry::new_, decode_toml_text>},
    {"postgres_url", decode_into<&Entry::postgres_url, decode_toml_text>},
    {"postgres_ssl_mode", decode_into<&Entry::postgres_ssl_mode, decode_toml_text>},
    {"postgres_ca_file", decode_into<&Entry::postgres_ca_file, decode_toml_text>},
    {"query", decode_into<&Entry::query, decode_toml_text>},
    {"query_file", decode_into<&Entry::query_file, decode_toml_text>},
    {"metric", decode_into<&Entry::metric, decode_toml_text>},
    {"date_column", decode_into<&Entry::date_column, decode_toml_text>},
    {"time_grain", decode_into<&Entry::time_grain, decode_toml_text>},
    {"period", decode_into<&Entry::period, decode_toml_text>},
    {"anchor_date", decode_into<&Entry::anchor_date, decode_toml_text>},
    {"current_start", decode_into<&Entry::current_start, decode_toml_text>},
    {"current_end", decode_into<&Entry::current_end, decode_toml_text>},
    {"previous_start", decode_into<&Entry::previous_start, decode_toml_text>},
    {"previous_end", decode_into<&Entry::previous_end, decode_toml_text>},
    {"dimensions", decode_into<&Entry::dimensions, decode_toml_text_list>},
    {"drill_fields", decode_into<&Entry::drill_fields, decode_toml_text_list>},
    {"max_depth", decode_into<&Entry::max_depth, read_usize>},
    {"max_branches", decode_into<&Entry::max_branches, read_usize>},
    {"min_contribution", decode_into<&Entry::min_contribution, decode_toml_float>},
    {"min_delta_abs", decode_into<&Entry::min_delta_abs, decode_toml_float>},
    {"min_score_improvement", decode_into<&Entry::min_score_improvement, decode_toml_float>},
    {"min_slice_rows", decode_into<&Entry::min_slice_rows, read_u64>},
    {"top_movers", decode_into<&Entry::top_movers, read_usize>},
    {"planner", decode_into<&Entry::planner, decode_toml_text>},
    {"planner_backend", decode_into<&Entry::planner_backend, decode_toml_text>},
    {"planner_model", decode_into<&Entry::planner_model, decode_toml_text>},
    {"verbose", decode_into<&Entry::verbose, decode_toml_bool>},
    {"trace", decode_into<&Entry::trace, decode_toml_bool>},
    {"output_format", decode_into<&Entry::output_format, decode_toml_text>},
    {"out", decode_into<&Entry::out, decode_toml_text>},
};

void decode_key(Entry& e, std::string_view key, const toml::node& v) {
  for (const KeyDecoder& k : kKeys) {
    // Comparison is exact and case-sensitive, so `Question` or `Metric` counts as an unknown key
    // and is ignored.
    if (k.key == key) return k.decode(e, v, key);
  }
  // Any other key is not a setting and is ignored.
}

// Decodes one TOML value, which must be a table. `path` and `source` ("from [investigate]",
// "for profile 'x'", ...) only feed the messages.
InvestigateConfigEntry decode_investigate_config_entry(std::string_view path, const toml::node& value,
                                                       std::string_view source) {
  // A non-table value such as `investigate = 3` or a profile written as `a = 1` is refused here,
  // before any key is read.
  const toml::table* table = value.as_table();
  if (table == nullptr) {
    throw base::Error(base::fmt("investigate config '{}' {} must be a TOML table", path, source));
  }
  InvestigateConfigEntry entry;
  try {
    // Keys are decoded in the table's iteration order, and the first one that fails stops
    // decoding; its message is prefixed with the path and the source, e.g. "from [profiles.w]".
    for (const auto& [key, node] : *table) decode_key(entry, key.str(), node);
  } catch (const base::Error& e) {
    throw base::Error(
        base::fmt("failed to decode investigate config '{}' {}: {}", path, source, e.message()));
  }
  return entry;
}

// The --profile-config form: the [profiles.<name>] entry chosen by name.
InvestigateConfigEntry load_profile_entry(const std::string& typed_profile, const std::string& path) {
  // Unlike load_investigate_config, this form never falls back to [investigate] or to root keys;
  // only the profiles table counts.
  toml::table root = read_config_document(path, "investigate profile config");
  const toml::node* profiles_node = root.get("profiles");
  // A missing `profiles` key and a non-table one such as `profiles = 3` give the same error, while
  // an empty [profiles] table passes and ends in "not found".
  const toml::table* profiles = profiles_node != nullptr ? profiles_node->as_table() : nullptr;
  if (profiles == nullptr) {
    throw base::Error(
        base::fmt("investigate profile config '{}' must contain [profiles.<name>] entries", path));
  }
  // The name is trimmed only for matching; the not-found message below quotes it as typed, e.g. "'
  // Monthly'".
  std::string_view name = base::trim(typed_profile);
  // The table presents its names in ascending byte order, so of several names equal up to ASCII
  // case the first in that order wins, even over an exact match.
  for (const auto& [key, value] : *profiles) {
    if (base::equals_ignore_ascii_case(key.str(), name)) {
      std::string entry_name(key.str());
      // The source text uses the key as spelled in the file, not the typed name. Only this profile
      // is decoded, so broken siblings never raise errors.
      return decode_investigate_config_entry(path, value, base::fmt("for profile '{}'", entry_name));
    }
  }
  throw base::Error(base::fmt("investigate profile '{}' not found in {}", typed_profile, path));
}

// The ".toml" suffix check is case-sensitive, so "team.TOML" is not a path; a back slash counts on
// every platform.
bool looks_like_path(std::string_view text) {
  return text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos ||
         text.ends_with(".toml");
}

}  // namespace

InvestigateConfigEntry load_investigate_config(const std::string& path) {
  toml::table root = read_config_document(path, "investigate config");
  // When [investigate] is present it is always used, even if it is not a table, in which case
  // decoding throws instead of falling back.
  if (const toml::node* investigate = root.get("investigate")) {
    return decode_investigate_config_entry(path, *investigate, "from [investigate]");
  }
  // A `profiles` value that is not a table, such as an array of tables, falls through to the root
  // table, where `profiles` is just an unknown key.
  if (const toml::node* profiles_node = root.get("profiles");
      profiles_node != nullptr && profiles_node->is_table()) {
    const toml::table& profiles = *profiles_node->as_table();
    if (profiles.empty())
      throw base::Error(base::fmt("investigate config '{}' has empty [profiles] table", path));
    // Zero or several profiles are refused rather than falling back to the root table, because
    // this form cannot choose by name.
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
  // With no [investigate] table and no profiles table, the top-level keys are the settings; nested
  // tables there are unknown keys and are ignored.
  return decode_investigate_config_entry(path, root, "from root table");
}

std::optional<InvestigateConfigEntry> find_investigate_config_entry(const options::InvestigateArgs& args) {
  // The checks run in this order so that --config combined with either profile flag reports "not
  // both" before the --profile-config-without---profile rule can apply.
  if (args.config && (args.profile || args.profile_config))
    throw base::Error(std::string(kEitherConfigOrProfile));
  if (args.profile_config && !args.profile) throw base::Error("--profile-config requires --profile <name>");
  // With neither flag given, no file is read and the caller gets no entry.
  if (!args.config && !args.profile) return std::nullopt;
  if (args.profile && !args.profile_config) {
    // The value is trimmed before both the path test and the load, so " team.toml " loads
    // team.toml and errors name the trimmed path; the refusal below quotes the value untrimmed.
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
  // Both --profile and --profile-config given: choose the named profile in that file.
  if (args.profile) return load_profile_entry(*args.profile, *args.profile_config);
  // Only --config remains possible here, since every other combination has returned or thrown
  // above.
  return load_investigate_config(*args.config);
}

}  // namespace tallowmere::inputs
