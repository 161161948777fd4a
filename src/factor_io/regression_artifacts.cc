/*
 * Writes a regression fit into a directory as two files: a JSON summary with alpha, betas by
 * factor name, fit statistics and the observation count, and a CSV with one row per observation of
 * date, portfolio return, fitted return and residual. Each file is written unplaced, and the pair
 * is handed to commit_together once both are complete. list_regression_paths fixes both names and
 * their order, which write_regression_artifacts relies on.
 */
#include "factor_io/regression_artifacts.h"

#include <map>
#include <system_error>

#include "base/atomic_file.h"
#include "base/check.h"
#include "base/csv.h"
#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json_writer.h"

namespace tallowmere::factor_io {
namespace {

namespace fs = std::filesystem;
using factor_core::RegressionFit;

// Digits after the point in each number of the residuals CSV.
constexpr unsigned kResidualDecimals = 10;

// A free-form object: keys in sorted order, the beta object included.
void write_summary(base::JsonWriter& json, const RegressionFit& fit) {
  TM_CHECK(fit.betas.size() == fit.factor_names.size());
  // A factor name given twice keeps the beta of its later column.
  std::map<std::string, double> beta;
  for (size_t i = 0; i < fit.factor_names.size(); ++i)
    beta.insert_or_assign(fit.factor_names[i], fit.betas[i]);

  json.begin_sorted_object();
  json.key("alpha").number(fit.alpha);
  json.key("beta").begin_sorted_object();
  for (const auto& [name, value] : beta) json.key(name).number(value);
  json.end_object();
  json.key("method").string("ols_known_factor_regression");
  json.key("observations").unsigned_integer(fit.observations);
  json.key("r2").number(fit.r2);
  json.key("residual_std").number(fit.residual_std);
  json.end_object();
}

base::AtomicFile write_residuals(const fs::path& path, const RegressionFit& fit) {
  // Only the first `observations` entries of each series are written: longer series are cut there,
  // and shorter ones fail the check.
  TM_CHECK(fit.portfolio_returns.size() >= fit.observations &&
           fit.fitted_returns.size() >= fit.observations && fit.residuals.size() >= fit.observations &&
           fit.dates.size() >= fit.observations);
  base::CsvWriter csv(path);
  csv.write_record({"date", "portfolio_return", "fitted_return", "residual"});
  for (size_t i = 0; i < fit.observations; ++i) {
    csv.write_record({fit.dates[i].to_string(),
                      base::format_fixed(fit.portfolio_returns[i], kResidualDecimals),
                      base::format_fixed(fit.fitted_returns[i], kResidualDecimals),
                      base::format_fixed(fit.residuals[i], kResidualDecimals)});
  }
  return csv.close_unplaced();
}

}  // namespace

void write_regression_artifacts(const fs::path& dir, const RegressionFit& fit) {
  std::error_code ec;
  // create_directories succeeds when the directory already exists; any other failure becomes a
  // SystemError naming the directory.
  fs::create_directories(dir, ec);
  if (ec) throw base::SystemError(base::FileAction::MakeDir, ec.value(), dir);
  // Both files describe one fit: put in place together once both are complete.
  const std::vector<fs::path> paths = list_regression_paths(dir);
  std::vector<base::AtomicFile> files;
  auto write = [&](const fs::path& path, auto&& text) {
    files.push_back(base::naming_memory_while_writing("artifact", path, [&] { return text(path); }));
  };
  write(paths[0], [&](const fs::path& path) {
    base::TextSink file(path);
    base::JsonWriter json(file, base::JsonStyle::Pretty);
    write_summary(json, fit);
    json.finish();
    return file.finish_unplaced();
  });
  write(paths[1], [&](const fs::path& path) { return write_residuals(path, fit); });
  base::commit_together(files);
}

std::vector<fs::path> list_regression_paths(const fs::path& dir) {
  return {base::join_path(dir, kRegressionJson), base::join_path(dir, kRegressionResidualsCsv)};
}

}  // namespace tallowmere::factor_io
