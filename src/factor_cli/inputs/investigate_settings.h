// The settings of an investigation: the command line merged with the investigation
// configuration file (investigate_config.h), and the two lists of column names normalised.
//
// An option counts as unset when it holds its default (a blank question, an absent value, an
// empty list, the default number — for a decimal option any number within the double-precision
// machine epsilon of it —, the default choice, a false flag); every unset option whose key the
// configuration has takes the configuration's value, so a default typed on the command line is
// replaced too. A flag switched on by the configuration cannot be switched off again.
//
// Callers may rely on:
//   - `config`, `profile` and `profile_config` come back unchanged;
//   - the configuration's texts for enumerations are trimmed, ASCII-lower-cased (and, for the
//     mode, "-" read as "_") and must then name a member exactly; the first unusable text in
//     option order fails the whole merge with its own message;
//   - `dimensions` and `drill_fields` come back trimmed, without blank entries and without
//     repeats when ASCII case is ignored, each name spelled as at its first occurrence;
//   - failures are single-message base::Errors; nothing is printed and no data is read.
#pragma once

#include <string>
#include <vector>

#include "factor_cli/inputs/investigate_config.h"
#include "factor_cli/options/options.h"

namespace tallowmere::inputs {

options::InvestigateArgs resolve_investigate_settings(options::InvestigateArgs args);

// The merge of one entry into the options (the step after finding the entry).
options::InvestigateArgs merge_investigate_config(options::InvestigateArgs args,
                                                  const InvestigateConfigEntry& entry);

// Trimmed, non-blank names in order of first occurrence, ASCII-case-insensitive repeats dropped.
std::vector<std::string> normalize_names(const std::vector<std::string>& names);

}  // namespace tallowmere::inputs
