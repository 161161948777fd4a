// The dataset of analyze, analyze-period and analyze-validate: the CSV file named by --input, or
// the result of a PostgreSQL query exported to a temporary CSV file.
//
// Callers may rely on:
//   - the option checks come first, in a fixed order, before any file or network access; with
//     --input nothing here touches the network and DATABASE_URL is not read;
//   - a PostgreSQL source is exported even when the command only validates, and the export is
//     not announced; the temporary file is left in place after the run;
//   - failures throw `base::Error` with one message (lower errors embedded as text).
// The helpers below are shared with the investigation's inputs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "factor_cli/options/options.h"

namespace tallowmere::inputs {

struct AnalyzeInput {
  std::filesystem::path csv_path;                     // the file to analyse
  std::optional<std::filesystem::path> exported_csv;  // the export, when the data came from PostgreSQL
};

AnalyzeInput resolve_analyze_input(const options::AnalyzeArgs& args);

// --postgres-url, else DATABASE_URL when it is set (even empty) and valid UTF-8. Never trimmed.
std::optional<std::string> postgres_connection_string(const std::optional<std::string>& postgres_url);

// The whole query file as UTF-8 text: "failed to read query file '{}': {}" on failure.
std::string read_query_file(const std::string& path);

}  // namespace tallowmere::inputs
