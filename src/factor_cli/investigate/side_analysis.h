// The analysis of one side of a comparison step on CSV datasets, as the investigate run plugs it
// into its comparison inputs.
//
// Every step runs the segment analysis on both files, and a run makes many steps over the same
// few columns, most of them within small scopes. So that a run reads each file once instead of
// once per step, the analyser loads each file into memory on first use (analysis/loaded_table.h:
// the grouping and filter columns as codes, the metric as numbers) and runs every step's
// analysis over the loaded table, which gives the side the file would give:
//   - the named files are loaded side by side, each on its own thread, when the first of them is
//     asked for; a file that is not named is loaded on its own first use;
//   - a step within a scope reads only the records kept by the nearest enclosing scope analysed
//     before it (every filter of that scope is also a filter of this one), in record order;
//   - the analysis of a global-scope step is remembered: the top-level comparison repeats the
//     first dimension's global comparison.
// Whenever a file cannot be loaded (it cannot be read to its end, or its table would take more
// than a quarter of the machine's memory) or a step needs a column the table did not keep, the
// analysis reads the file itself, so every error message is the one the file gives.
//
// The analyser may be called from several threads at once and gives each the same side: which
// enclosing scope's records a step reads, and which thread loads the files, change only how long
// it takes. Analyses that read a file instead of its table run one at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "factor_cli/investigate/comparison.h"

namespace tallowmere::investigate {

// The side analysis of a run's CSV datasets, and what their records say of how the dimensions
// nest. `dimensions`: the names the run may group or filter by; `metrics`: the metric names it may
// measure; `paths`: the files loaded together on first use; `detected`: the dimensions the run
// detected (ASCII case aside), whose missing-value markers are blank segments, where a dimension
// the user named keeps them as written.
class CsvSides {
 public:
  CsvSides(std::vector<std::string> dimensions, std::vector<std::string> metrics,
           std::vector<std::string> paths, std::vector<std::string> detected = {});

  // The analysis the steps plug in; it keeps what it shares with this record alive.
  const SideAnalyzer& analyzer() const { return analyze_; }

  // Which of `dimensions` determines which over every record of both files (hierarchy.h), their
  // values labelled as the steps label them (a value that is no named segment, such as a blank,
  // determines nothing; a dimension with one named value at most over both files determines
  // nothing, and nothing determines it). One pass over the loaded table per pair of dimensions,
  // on the calling thread. No link is known when either file cannot be held as a table (the
  // steps then read the file itself), nor for a dimension whose column a file lacks.
  DimensionHierarchy hierarchy(const std::string& base, const std::string& new_,
                               const std::vector<std::string>& dimensions) const {
    return hierarchy_(base, new_, dimensions);
  }

 private:
  SideAnalyzer analyze_;
  std::function<DimensionHierarchy(const std::string& base, const std::string& new_,
                                   const std::vector<std::string>& dimensions)>
      hierarchy_;
};

// `CsvSides(...).analyzer()`.
SideAnalyzer csv_side_analyzer(std::vector<std::string> dimensions, std::vector<std::string> metrics,
                               std::vector<std::string> paths, std::vector<std::string> detected = {});

}  // namespace tallowmere::investigate
