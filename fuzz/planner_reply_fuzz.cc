// The planner's reply reader: any reply from a model gives a step that the validation accepted
// or the program's own error, never a crash or another kind of failure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "factor_cli/investigate/planner_exchange.h"
#include "factor_cli/investigate/planner_validation.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowmere;
  const std::string reply = fuzz::text_of(data, size);
  options::InvestigateArgs settings;
  settings.metric = "revenue";
  const std::vector<std::string> dimensions = {"region", "channel"};
  const std::vector<investigate::DimensionComparison> steps;
  try {
    investigate::choose_planner_action(reply, [&](const investigate::LlmPlannerAction& action) {
      return investigate::validate_planner_action(action, settings, dimensions, steps, true);
    });
  } catch (const base::Error&) {
  }
  try {
    investigate::read_planner_action(reply);
  } catch (const base::Error&) {
  }
  return 0;
}
