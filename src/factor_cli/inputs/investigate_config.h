// The investigation configuration file: which TOML file and which table in it supply settings
// for the investigate command, and the decoding of that table.
//
// A file is named by --config, by --profile together with --profile-config, or by a --profile
// value that looks like a path (it holds "/" or "\" or ends in ".toml"). In a --config file the
// settings are the [investigate] table, else the only [profiles.<name>] table, else the root
// table; in a --profile-config file they are the [profiles.<name>] table chosen by name (ASCII
// case ignored, the first in byte order winning).
//
// Callers may rely on:
//   - every key is optional; keys that are not settings are ignored, keys match exactly;
//   - enumerations and paths come back as plain text, neither trimmed nor checked here;
//   - every failure is one base::Error with a single message and no cause, the path written as
//     typed; nothing but the configuration file is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "factor_cli/options/options.h"

namespace tallowmere::inputs {

// The settings of one investigation as a configuration file holds them, in the order of the
// investigate options they supply.
struct InvestigateConfigEntry {
  std::optional<std::string> question;
  std::optional<std::string> mode;
  std::optional<std::string> base;
  std::optional<std::string> new_;  // key `new`
  std::optional<std::string> postgres_url;
  std::optional<std::string> postgres_ssl_mode;
  std::optional<std::string> postgres_ca_file;
  std::optional<std::string> query;
  std::optional<std::string> query_file;
  std::optional<std::string> metric;
  std::optional<std::string> date_column;
  std::optional<std::string> time_grain;
  std::optional<std::string> period;
  std::optional<std::string> anchor_date;
  std::optional<std::string> current_start;
  std::optional<std::string> current_end;
  std::optional<std::string> previous_start;
  std::optional<std::string> previous_end;
  std::optional<std::vector<std::string>> dimensions;
  std::optional<std::vector<std::string>> drill_fields;
  std::optional<size_t> max_depth;
  std::optional<size_t> max_branches;
  std::optional<double> min_contribution;
  std::optional<double> min_delta_abs;
  std::optional<double> min_score_improvement;
  std::optional<uint64_t> min_slice_rows;
  std::optional<size_t> top_movers;
  std::optional<std::string> planner;
  std::optional<std::string> planner_backend;
  std::optional<std::string> planner_model;
  std::optional<bool> verbose;
  std::optional<bool> trace;
  std::optional<std::string> output_format;
  std::optional<std::string> out;

  bool operator==(const InvestigateConfigEntry&) const = default;
};

// The entry that --config / --profile / --profile-config name, or nothing when neither --config
// nor --profile is given.
std::optional<InvestigateConfigEntry> find_investigate_config_entry(const options::InvestigateArgs& args);

// A --config file (also a --profile value that looks like a path).
InvestigateConfigEntry load_investigate_config(const std::string& path);

}  // namespace tallowmere::inputs
