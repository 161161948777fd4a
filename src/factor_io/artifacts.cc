/*
 * Writes and reads the factor artifact directory. write_factor_artifacts creates the directory,
 * builds each of the four files with its own writer into an unplaced base::AtomicFile, and passes
 * them to base::commit_together only after all four are built. read_artifact_summary decodes
 * factors.json with the strict reader through read_model, read_outlier and read_weights_source.
 * Their field lists follow the order that write_summary emits. It then checks the counts with
 * check_model_shape. The writer and the reader share kPortfolioWeights and kHoldingsWeights, so
 * the weight names they use are the same strings.
 */
#include "factor_io/artifacts.h"

#include <string_view>
#include <system_error>

#include "base/atomic_file.h"
#include "base/csv.h"
#include "base/dates.h"
#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/format.h"
#include "base/json_strict.h"
#include "base/json_writer.h"
#include "base/strings.h"

namespace tallowmere::factor_io {
namespace {

namespace fs = std::filesystem;

// Digits after the point in every CSV value; 0.123456789 is written as 0.12345679.
constexpr unsigned kCsvDecimals = 8;

// Writes a matrix as an array of arrays, one inner array per row. Rows of differing lengths are
// written as they are; the count check is left to the reader.
void write_rows(base::JsonWriter& json, const Matrix& rows) {
  json.begin_array();
  for (const auto& row : rows) {
    json.begin_array();
    for (double v : row) json.number(v);
    json.end_array();
  }
  json.end_array();
}

// The names of "weights" in factors.json.
constexpr std::string_view kPortfolioWeights = "portfolio";
constexpr std::string_view kHoldingsWeights = "holdings";

// The ArtifactSummary record, fields in declaration order.
void write_summary(base::JsonWriter& json, const FactorModel& model, const std::vector<OutlierDay>& outliers,
                   WeightsSource weights) {
  // The layout test pins this key order byte for byte, and read_struct in read_model and
  // read_artifact_summary lists the fields in the same order.
  json.begin_object();
  json.key("model").begin_object();
  json.key("dates").begin_array();
  for (const auto& d : model.dates) json.string(d.to_string());
  json.end_array();
  json.key("tickers").strings(model.tickers);
  json.key("k").unsigned_integer(model.k);
  json.key("explained_variance_ratio").begin_array();
  for (double v : model.explained_variance_ratio) json.number(v);
  json.end_array();
  json.key("factor_returns");
  write_rows(json, model.factor_returns);
  json.key("loadings");
  write_rows(json, model.loadings);
  json.key("standardized_returns");
  write_rows(json, model.standardized_returns);
  json.end_object();
  json.key("top_outliers").begin_array();
  for (const auto& day : outliers) {
    json.begin_object();
    json.key("date").string(day.date.to_string());
    json.key("residual").number(day.residual);
    json.key("abs_residual").number(day.abs_residual);
    json.end_object();
  }
  json.end_array();
  // Equal weights leave the key out. The file then has the layout of one written before the key
  // existed, and it reads back as Equal through the optional third field.
  if (weights != WeightsSource::Equal) {
    json.key("weights").string(weights == WeightsSource::Portfolio ? kPortfolioWeights : kHoldingsWeights);
  }
  json.end_object();
}

// Fixed-point text with kCsvDecimals digits. A tiny negative such as -1e-9 keeps its sign and
// becomes -0.00000000.
std::string fixed8(double v) { return base::format_fixed(v, kCsvDecimals); }

// The header's width comes from model.k, while each row's width comes from its loadings row. Rows
// stop at the shorter of tickers and loadings, so j indexes inside both vectors.
base::AtomicFile write_exposures(const fs::path& path, const FactorModel& model) {
  base::CsvWriter csv(path);
  std::vector<std::string> fields = {"ticker"};
  for (size_t f = 1; f <= model.k; ++f) fields.push_back("factor_" + std::to_string(f));
  csv.write_record(fields);
  const size_t rows = std::min(model.tickers.size(), model.loadings.size());
  for (size_t j = 0; j < rows; ++j) {
    fields.clear();
    fields.push_back(model.tickers[j]);
    for (double v : model.loadings[j]) fields.push_back(fixed8(v));
    csv.write_record(fields);
  }
  // The file comes back unplaced; write_factor_artifacts decides when it replaces the old one.
  return csv.close_unplaced();
}

base::AtomicFile write_attribution(const fs::path& path, const FactorModel& model,
                                   const Matrix& contributions) {
  // Thrown before the CsvWriter is made, so this path is not opened. The header's width is taken
  // from the first row, which needs at least one row.
  if (contributions.empty()) throw base::Error("empty contributions");
  base::CsvWriter csv(path);
  std::vector<std::string> fields = {"date"};
  // With rows of two values the header is
  // date,factor_1_contrib,factor_2_contrib,total_factor_contrib, whatever model.k is.
  for (size_t f = 1; f <= contributions.front().size(); ++f) {
    fields.push_back("factor_" + std::to_string(f) + "_contrib");
  }
  fields.push_back("total_factor_contrib");
  csv.write_record(fields);
  // Dates past the last contribution row are dropped. A three-date model with two contribution
  // rows gets two data lines.
  const size_t rows = std::min(contributions.size(), model.dates.size());
  for (size_t t = 0; t < rows; ++t) {
    fields.clear();
    fields.push_back(model.dates[t].to_string());
    // The total sums the unrounded values. Row {0.1, -0.1} gives 0.00000000, and -1e-9 plus
    // 0.123456789 gives 0.123456788, written as 0.12345679.
    double total = 0.0;
    for (double v : contributions[t]) {
      fields.push_back(fixed8(v));
      total += v;
    }
    fields.push_back(fixed8(total));
    csv.write_record(fields);
  }
  return csv.close_unplaced();
}

base::AtomicFile write_outliers(const fs::path& path, const std::vector<OutlierDay>& outliers) {
  base::CsvWriter csv(path);
  // The header is written unconditionally, so an empty outlier list leaves a file with only that
  // line.
  csv.write_record({"date", "residual", "abs_residual"});
  for (const auto& day : outliers) {
    csv.write_record({day.date.to_string(), fixed8(day.residual), fixed8(day.abs_residual)});
  }
  return csv.close_unplaced();
}

// Reading factors.json.

base::Date read_date(base::JsonStrictReader& r) {
  // Dates are stored as strings, so a bare number such as 20240101 fails here as a type error. The
  // message names the expected kind given here.
  const std::string text = r.read_string("a formatted date string");
  std::string_view reason;
  std::optional<base::Date> date = base::parse_ymd(text, &reason);
  // Reports the parser's reason, for example out of range for 2024-01-32, at the position of the
  // string just read.
  if (!date) r.fail_at_last_value(reason);
  return *date;
}

std::vector<double> read_floats(base::JsonStrictReader& r) {
  std::vector<double> out;
  // read_seq calls the lambda once per element, so each element must be a number. A null, which is
  // how non-finite floats are written, is refused as a type error expecting f64.
  r.read_seq([&] { out.push_back(r.read_f64()); });
  return out;
}

Matrix read_rows(base::JsonStrictReader& r) {
  Matrix out;
  r.read_seq([&] { out.push_back(read_floats(r)); });
  return out;
}

FactorModel read_model(base::JsonStrictReader& r) {
  FactorModel m;
  // The lambda gets the field's index in this list. Every field here is required, so a missing k
  // is reported as missing field `k`. The reader skips unknown keys and refuses a repeated key.
  r.read_struct("FactorModel",
                {"dates", "tickers", "k", "explained_variance_ratio", "factor_returns", "loadings",
                 "standardized_returns"},
                [&](size_t field) {
                  switch (field) {
                    case 0:
                      m.dates.clear();
                      r.read_seq([&] { m.dates.push_back(read_date(r)); });
                      break;
                    case 1:
                      m.tickers.clear();
                      r.read_seq([&] { m.tickers.push_back(r.read_string()); });
                      break;
                    case 2:
                      // Any unsigned 64-bit value is accepted here, up to 18446744073709551615.
                      // Its range against the tickers is checked afterwards by check_model_shape.
                      m.k = r.read_usize();
                      break;
                    case 3:
                      m.explained_variance_ratio = read_floats(r);
                      break;
                    case 4:
                      m.factor_returns = read_rows(r);
                      break;
                    case 5:
                      m.loadings = read_rows(r);
                      break;
                    case 6:
                      m.standardized_returns = read_rows(r);
                      break;
                  }
                });
  return m;
}

OutlierDay read_outlier(base::JsonStrictReader& r) {
  OutlierDay day;
  r.read_struct("OutlierDay", {"date", "residual", "abs_residual"}, [&](size_t field) {
    switch (field) {
      case 0:
        day.date = read_date(r);
        break;
      case 1:
        day.residual = r.read_f64();
        break;
      case 2:
        day.abs_residual = r.read_f64();
        break;
    }
  });
  return day;
}

WeightsSource read_weights_source(base::JsonStrictReader& r) {
  // When the value is not a string, this expectation text is what the type error names.
  const std::string text = r.read_string("\"portfolio\" or \"holdings\"");
  if (text == kPortfolioWeights) return WeightsSource::Portfolio;
  if (text == kHoldingsWeights) return WeightsSource::Holdings;
  // quoted_piece cuts a long value and cut_length_note adds its length. A value of 5000 w's is
  // shown as 77 w's and ... inside the quotes, followed by (5000 bytes in all).
  r.fail_at_last_value(base::fmt("unknown weights '{}'{}, expected \"portfolio\" or \"holdings\"",
                                 base::quoted_piece(text), base::cut_length_note(text)));
}

// report and explain size their work by `k` (one label per factor, for instance) and walk the
// matrices by date, ticker and factor, so a factors.json whose counts disagree is refused as soon
// as it is read, before anything is sized by them. The counts are those fit_pca gives: k from 1
// to the number of tickers, k ratios, a row of k factor returns per date, a row of k loadings per
// ticker and a row of one z-score per ticker for each date.
void check_model_shape(const FactorModel& m, const fs::path& file) {
  // refuse throws, so the first failed check ends the function. k is checked first, so a huge k is
  // refused on its own before any length is compared with it.
  auto refuse = [&](const std::string& what) {
    throw base::Error(base::fmt("inconsistent factors.json '{}': {}; run factors fit again to rewrite it",
                                base::path_text(file), what));
  };
  const size_t dates = m.dates.size();
  const size_t tickers = m.tickers.size();
  const std::string k_is = base::fmt("`model.k` is {}", m.k);
  const std::string tickers_has = base::fmt("`model.tickers` has {} entries", tickers);
  // Example: with two tickers, a k of 0, 3 or 18446744073709551615 is refused here.
  if (m.k < 1 || m.k > tickers) {
    refuse(base::fmt("{} but must lie between 1 and the length of `model.tickers` ({})", k_is, tickers));
  }
  if (m.explained_variance_ratio.size() != m.k) {
    refuse(base::fmt("the length of `model.explained_variance_ratio` is {} but {}",
                     m.explained_variance_ratio.size(), k_is));
  }
  // One row per entry of `model.{rows_of}` (`count` of them), each `width` values long, as
  // `width_rule` says.
  auto check_matrix = [&](const Matrix& matrix, std::string_view field, std::string_view rows_of,
                          size_t count, size_t width, const std::string& width_rule) {
    if (matrix.size() != count) {
      refuse(base::fmt("the row count of `model.{}` is {} but `model.{}` has {} entries", field,
                       matrix.size(), rows_of, count));
    }
    // Rows are numbered from 1 in the message, so the third row is reported as row 3.
    for (size_t r = 0; r < matrix.size(); ++r) {
      if (matrix[r].size() != width) {
        refuse(base::fmt("the length of row {} of `model.{}` is {} but {}", r + 1, field, matrix[r].size(),
                         width_rule));
      }
    }
  };
  // With 3 dates, 2 tickers and k 2, factor_returns must be 3 rows of 2, loadings 2 rows of 2, and
  // standardized_returns 3 rows of 2.
  check_matrix(m.factor_returns, "factor_returns", "dates", dates, m.k, k_is);
  check_matrix(m.loadings, "loadings", "tickers", tickers, m.k, k_is);
  check_matrix(m.standardized_returns, "standardized_returns", "dates", dates, tickers, tickers_has);
}

}  // namespace

void write_factor_artifacts(const fs::path& dir, const FactorModel& model, const Matrix& contributions,
                            const std::vector<OutlierDay>& outliers, WeightsSource weights) {
  std::error_code ec;
  // The error_code overload lets the failure become a base::SystemError that carries the system's
  // text, such as Not a directory when a path component is a regular file.
  fs::create_directories(dir, ec);
  if (ec) throw base::SystemError(base::FileAction::MakeDir, ec.value(), dir);
  // The four files describe one model: each is written to its temporary name, and they are put in
  // place together once all are complete, so that a run that fails part-way leaves the earlier
  // four as they were (never a new factors.json beside an older attribution.csv).
  const std::vector<fs::path> paths = list_artifact_paths(dir);
  // Holds the built, unplaced files in path order. If a later writer throws, commit_together is
  // not reached.
  std::vector<base::AtomicFile> files;
  auto write = [&](const fs::path& path, auto&& text) {
    files.push_back(base::naming_memory_while_writing("artifact", path, [&] { return text(path); }));
  };
  write(paths[0], [&](const fs::path& path) {
    base::TextSink file(path);
    base::JsonWriter json(file, base::JsonStyle::Pretty);
    write_summary(json, model, outliers, weights);
    json.finish();
    return file.finish_unplaced();
  });
  write(paths[1], [&](const fs::path& path) { return write_exposures(path, model); });
  // An empty contributions matrix throws here. By then factors.json and exposures.csv are built,
  // but nothing has been committed.
  write(paths[2], [&](const fs::path& path) { return write_attribution(path, model, contributions); });
  write(paths[3], [&](const fs::path& path) { return write_outliers(path, outliers); });
  base::commit_together(files);
}

ArtifactSummary read_artifact_summary(const fs::path& dir) {
  const fs::path file = base::join_path(dir, kFactorsJson);
  // This call is outside the try, so a missing file's system error reaches the caller in its own
  // words, such as No such file or directory.
  base::JsonStrictReader r = base::JsonStrictReader::from_file(file);
  ArtifactSummary summary;
  // The decoder's message says where in the text the fault is but not which file: report and
  // explain name it here, as they do for one whose counts disagree. A failure of the system is
  // left for the caller to word.
  try {
    // "weights" may be missing: equal weights.
    r.read_struct("ArtifactSummary", {"model", "top_outliers", "weights"}, 0b011, [&](size_t field) {
      if (field == 0) {
        summary.model = read_model(r);
      } else if (field == 1) {
        summary.top_outliers.clear();
        r.read_seq([&] { summary.top_outliers.push_back(read_outlier(r)); });
      } else {
        summary.weights = read_weights_source(r);
      }
    });
    // Refuses anything but whitespace after the object. A second value or stray text is reported
    // as trailing characters.
    r.finish();
  } catch (const base::SystemError&) {
    throw;
  } catch (const base::Error& e) {
    throw base::Error(base::fmt("invalid factors.json '{}': {}; run factors fit again to rewrite it",
                                base::path_text(file), e.message()));
  }
  // Kept outside the try so that its message begins with inconsistent rather than invalid.
  check_model_shape(summary.model, file);
  return summary;
}

std::vector<fs::path> list_artifact_paths(const fs::path& dir) {
  // join_path gives out/factors.json for both out and out/.
  return {base::join_path(dir, kFactorsJson), base::join_path(dir, kExposuresCsv),
          base::join_path(dir, kAttributionCsv), base::join_path(dir, kOutliersCsv)};
}

}  // namespace tallowmere::factor_io
