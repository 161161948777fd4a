// Analysis profiles: named sets of analysis settings that fill the options of analyze,
// analyze-period and analyze-validate which the user left at their defaults.
//
// Three profiles are built in (exec, segment, supplier); any other comes from a TOML file given
// by --profile-config, holding `[profiles.<name>]` tables with the keys of `AnalyzeProfile`
// (the format analyze-suggest writes).
//
// Callers may rely on:
//   - `apply_analyze_profile` changes only group_by, metrics, where, rank_by, top, min_records
//     and auto_group_k, and each only while it still holds its default (an empty list, an absent
//     rank_by, top 20, min_records 1, auto_group_k 5) — so a default typed on the command line is
//     replaced too;
//   - without --profile nothing is read, not even a --profile-config file;
//   - every failure is one base::Error with a single message and no cause, thrown before
//     anything is read beyond the profile file;
//   - the whole file is decoded, so one malformed profile fails the file whatever profile is
//     asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "factor_cli/options/options.h"

namespace tallowmere::inputs {

struct AnalyzeProfile {
  std::optional<std::vector<std::string>> group_by;
  std::optional<std::vector<std::string>> metrics;
  std::optional<std::vector<std::string>> where_clauses;
  std::optional<std::string> rank_by;
  std::optional<size_t> top;
  std::optional<uint64_t> min_records;
  std::optional<size_t> auto_group_k;

  bool operator==(const AnalyzeProfile&) const = default;
};

// A profile file. Names keep their case; the map orders them by bytes, which decides (and makes
// repeatable) which of several names equal up to ASCII case a case-insensitive lookup takes.
struct ProfileConfigFile {
  std::map<std::string, AnalyzeProfile> profiles;
};

// Decodes the text of a profile file. Throws base::Error carrying the reader's message alone
// (no path): TOML syntax errors with their position, and decoding errors in the forms
// "missing field `profiles`", "invalid type: ..., expected ..." and
// "invalid value: ..., expected ...".
ProfileConfigFile parse_profile_config(std::string_view text);

// The built-in profile of that lower-case name, or nothing.
std::optional<AnalyzeProfile> builtin_profile(std::string_view lower_name);

// Fills the options still at their defaults from the profile (the fill rule above).
options::AnalyzeArgs fill_from_profile(options::AnalyzeArgs args, const AnalyzeProfile& profile);

// Applies --profile / --profile-config to the options.
options::AnalyzeArgs apply_analyze_profile(options::AnalyzeArgs args);

}  // namespace tallowmere::inputs
