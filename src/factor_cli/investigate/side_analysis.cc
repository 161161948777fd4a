#include "factor_cli/investigate/side_analysis.h"

#include "base/error.h"

namespace tallowmere::investigate {

// Stand-in until the segment analysis is available.
SideAnalyzer csv_side_analyzer(std::vector<std::string> /*columns*/) {
  return [](const std::string&, const std::string&, const std::string&, const Scope&, uint64_t) -> nlohmann::json {
    throw base::Error("not implemented: analysis of CSV datasets");
  };
}

}  // namespace tallowmere::investigate
