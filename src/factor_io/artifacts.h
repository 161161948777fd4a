// The factor artifact directory that factors fit writes and report and explain read back.
//
// Four files, always directly inside the directory: factors.json (the whole model and the top
// outlier days), exposures.csv (the loadings), attribution.csv (the daily factor contributions)
// and outliers.csv (the outlier days). Their layout is the interface between the commands:
//   - factors.json: {"model": {...}, "top_outliers": [...]} and "weights" where the weights were
//     given (`WeightsSource`), record fields in declaration order,
//     pretty-printed with two spaces, floats in the shortest round-trip form (null when not
//     finite), dates as "YYYY-MM-DD", no line feed after the final "}";
//   - exposures.csv: ticker,factor_1..factor_k; attribution.csv: date,factor_1_contrib..,
//     total_factor_contrib; outliers.csv: date,residual,abs_residual; values with eight
//     decimals, fields quoted only when needed, records ended by "\n".
//
// Callers may rely on:
//   - the operating system's text for files and directories (callers name the file), "empty
//     contributions" when there is no contribution row (no file is then replaced), "invalid factors.json
//     '{path}': {the strict JSON reader's message, ending in " at line L column C"}; run factors fit again to
//     rewrite it" for a factors.json that does not decode, and "inconsistent factors.json '{path}': {what};
//     run factors fit again to rewrite it" for one whose counts disagree (k outside 1 to the number of
//     tickers, or a ratio list, matrix or matrix row whose length is not the one k, the dates and the tickers
//     give), checked before any caller sizes anything by them;
//   - the four files are put in place together once all are complete (base::commit_together): a
//     failure leaves the earlier four as they were; nothing is removed;
//   - memory that runs out while a file is built names it: "out of memory while writing artifact
//     'fit/factors.json'" (base::OutOfMemory).
#pragma once

#include <filesystem>
#include <vector>

#include "factor_core/attribution.h"
#include "factor_core/model.h"

namespace tallowmere::factor_io {

using factor_core::FactorModel;
using factor_core::Matrix;
using factor_core::OutlierDay;

// Where the portfolio's weights came from: equal weights (no weight file), --portfolio or
// --holdings. factors.json holds it as "weights": "portfolio" or "holdings" after "top_outliers",
// and leaves the key out for equal weights, so that a file written before the key existed reads
// as equal weights.
enum class WeightsSource { Equal, Portfolio, Holdings };

// The content of factors.json.
struct ArtifactSummary {
  FactorModel model;
  std::vector<OutlierDay> top_outliers;  // by decreasing abs_residual, as written
  WeightsSource weights = WeightsSource::Equal;

  bool operator==(const ArtifactSummary&) const = default;
};

inline constexpr const char* kFactorsJson = "factors.json";
inline constexpr const char* kExposuresCsv = "exposures.csv";
inline constexpr const char* kAttributionCsv = "attribution.csv";
inline constexpr const char* kOutliersCsv = "outliers.csv";

// Creates the directory with its missing parents and writes the four files in the order
// factors.json, exposures.csv, attribution.csv, outliers.csv, then puts them in place together.
void write_factor_artifacts(const std::filesystem::path& dir, const FactorModel& model,
                            const Matrix& contributions, const std::vector<OutlierDay>& outliers,
                            WeightsSource weights = WeightsSource::Equal);

// Reads factors.json of the directory.
ArtifactSummary read_artifact_summary(const std::filesystem::path& dir);

// The four file paths in their fixed order; touches no file.
std::vector<std::filesystem::path> list_artifact_paths(const std::filesystem::path& dir);

}  // namespace tallowmere::factor_io
