#include "factor_cli/investigate/side_analysis.h"

#include "base/error.h"

namespace tallowmere::investigate {

SideAnalyzer csv_side_analyzer() {
  return [](const std::string&, const std::string&, const std::string&, const Scope&, uint64_t) -> nlohmann::json {
    throw base::Error("not implemented: analysis of CSV datasets");
  };
}

}  // namespace tallowmere::investigate
