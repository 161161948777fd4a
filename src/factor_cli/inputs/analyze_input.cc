/*
 * Picks the CSV for the analyze commands: --input alone, or a connection from --postgres-url or
 * DATABASE_URL plus exactly one of --query and --query-file, whose result is exported to a file.
 * All option checks finish before the query file is read or the export runs.
 */
#include "factor_cli/inputs/analyze_input.h"

#include <cstdlib>

#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "factor_cli/inputs/postgres_export.h"

namespace tallowmere::inputs {

namespace {

constexpr const char* kInputSource =
    "choose exactly one input source: --input <csv> OR --postgres-url + (--query | --query-file)";

}  // namespace

std::optional<std::string> postgres_connection_string(const std::optional<std::string>& postgres_url) {
  // An explicit URL wins; DATABASE_URL is then never read.
  if (postgres_url) return postgres_url;
  const char* env = std::getenv("DATABASE_URL");
  // A value that is not valid UTF-8 counts as unset; an empty value counts as set.
  if (env == nullptr || !base::is_valid_utf8(env)) return std::nullopt;
  return std::string(env);
}

std::string read_query_file(const std::string& path) {
  try {
    return base::read_text_file(path);
  } catch (const base::Error& e) {
    throw base::Error(base::fmt("failed to read query file '{}': {}", path, e.message()));
  }
}

AnalyzeInput resolve_analyze_input(const options::AnalyzeArgs& args) {
  if (args.input) {
    // A non-default SSL mode counts as a PostgreSQL option too, so it also conflicts with --input.
    if (args.postgres_url || args.query || args.query_file || args.postgres_ca_file ||
        args.postgres_ssl_mode != options::PostgresSslMode::Prefer) {
      throw base::Error(kInputSource);
    }
    return AnalyzeInput{*args.input, std::nullopt};
  }

  std::optional<std::string> connection = postgres_connection_string(args.postgres_url);
  if (!connection) {
    // Naming no source at all gets the general message; a query without any connection gets the
    // specific one.
    if (!args.query && !args.query_file) throw base::Error(kInputSource);
    throw base::Error("--query/--query-file require --postgres-url (or DATABASE_URL env var)");
  }
  if (args.query && args.query_file) throw base::Error(kInputSource);
  if (!args.query && !args.query_file)
    throw base::Error("postgres analyze requires one of --query or --query-file");
  std::string query = args.query_file ? read_query_file(*args.query_file) : *args.query;

  std::filesystem::path exported =
      export_postgres_query(*connection, query, args.postgres_ssl_mode, args.postgres_ca_file);
  // Both fields hold the same path, which tells callers the data came from PostgreSQL.
  return AnalyzeInput{exported, exported};
}

}  // namespace tallowmere::inputs
