// The markdown factor report: factors.json rendered for a reader who did not run the model.
//
// `markdown_report` turns an `ArtifactSummary` into a short document headed "# Tallowmere
// Report": the variance the first factors explain (up to three, and only factors the model
// fitted), warnings when the fit is degenerate (k at least the number of assets) or when most
// outlier residuals are near zero, the model's size, every stored outlier day (the list headed
// by the spacing of the model's dates: "Days", "Weeks", "Months" or "Periods") and the advice
// that applies to the run (fewer factors when k reaches the number of assets, real weights when
// the run had equal ones, and the known-factor regression). Every line ends with "\n". It cannot fail. It
// writes no text from the data (no ticker, no factor label), so nothing in it needs the markdown escaping of
// base/markdown_text.h; a report that starts to must use it.
#pragma once

#include <string>

#include "factor_io/artifacts.h"

namespace tallowmere::report {

std::string markdown_report(const factor_io::ArtifactSummary& summary);

// A ratio as the report's list of explained-variance ratios writes it: the shortest digits that
// read back to the same value, with at least one digit after the point (0.5, 1.0), in exponent
// form below 1e-4 or from 1e16 in magnitude (5e-5, 1.5e16) except for zero.
std::string format_ratio(double value);

}  // namespace tallowmere::report
