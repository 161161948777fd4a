// The two sides of the investigate command: two files (--base and --new), or one PostgreSQL
// query exported once and split by a date column into a previous-window file (the base) and a
// current-window file (the new).
//
// Callers may rely on:
//   - the mode checks come first, before any network or file access; in file mode nothing is
//     opened here, and the labels are the paths as typed;
//   - in query mode only a 2000-record sample is held in memory (to find the date column); the
//     split streams the export once, record by record;
//   - a record whose date lies in both windows (explicit windows may overlap) goes to the base
//     file only; records with an unreadable date or a date outside both windows go nowhere, and
//     a date column none of whose non-empty cells reads as a date is refused after the split
//     (`DateColumnCheck`, periods.h), before the windows are counted;
//   - the window files "tallowmere_investigate_base_{ms}.csv" and
//     "tallowmere_investigate_new_{ms}.csv" are created exclusively with mode 0600 in the
//     temporary directory; they and the export stay there after the run;
//   - failures throw `base::Error` with one message; errors of the export, the sample read, the
//     column resolution and the period rules pass through unchanged; a record of the export that
//     cannot be read in the split fails as the sample read words it ("failed to read rows from
//     '{}': {}").
#pragma once

#include <filesystem>
#include <string>

#include "base/dates.h"
#include "factor_cli/options/options.h"

namespace tallowmere::inputs {

struct InvestigateInputs {
  std::filesystem::path base;
  std::filesystem::path new_;
  std::string base_label;
  std::string new_label;
};

// `args` are the investigation settings after the configuration file was merged in; `today`
// anchors derived windows when --anchor-date is absent (commands pass base::today_utc()).
InvestigateInputs resolve_investigate_inputs(const options::InvestigateArgs& args, base::Date today);

}  // namespace tallowmere::inputs
