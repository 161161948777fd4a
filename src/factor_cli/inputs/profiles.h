// Analysis profiles: named sets of analysis settings that fill the options of analyze,
// analyze-period and analyze-validate which the user left at their defaults.
//
// Three profiles are built in (exec, segment, supplier); any other comes from a TOML file given
// by --profile-config, holding `[profiles.<name>]` tables of those settings (the format
// analyze-suggest writes).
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

#include "factor_cli/options/options.h"

namespace tallowmere::inputs {

// Applies --profile / --profile-config to the options.
options::AnalyzeArgs apply_analyze_profile(options::AnalyzeArgs args);

}  // namespace tallowmere::inputs
