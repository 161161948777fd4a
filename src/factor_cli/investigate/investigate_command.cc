/*
 * Runs the deterministic investigation end to end. It resolves the settings, hands off to the LLM
 * run when that planner is chosen, and caps the search size. It then prepares inputs and
 * dimensions, runs the drill search from the top dimension, and finishes the reports with the
 * prepared records and the search's steps. Progress lines print only when verbose is set.
 */
#include "factor_cli/investigate/investigate_command.h"

#include <cstdint>
#include <limits>

#include "base/error.h"
#include "base/fmt.h"
#include "base/output.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/inputs/investigate_settings.h"
#include "factor_cli/investigate/comparison.h"
#include "factor_cli/investigate/dimensions.h"
#include "factor_cli/investigate/llm_run.h"
#include "factor_cli/investigate/run_setup.h"
#include "factor_cli/investigate/search.h"

namespace tallowmere::investigate {

namespace {

// The deepest level of the search expands at most this many entries.
constexpr uint64_t kMaxSearchSize = 256;

// max_branches ^ (max_depth - 1), saturating at the largest unsigned 64-bit value.
uint64_t search_size(size_t max_branches, size_t max_depth) {
  uint64_t n = 1;
  // The loop runs max_depth - 1 times. With max_depth 5 and max_branches 4, the size is 4^4 = 256,
  // which passes the cap; with max_branches 5 it is 625 and fails. A depth of 0 or 1 gives 1.
  for (size_t i = 1; i < max_depth; ++i) {
    // Checking before multiplying keeps n from wrapping around. Zero branches skips the division,
    // and n then becomes 0.
    if (max_branches != 0 && n > std::numeric_limits<uint64_t>::max() / max_branches) {
      return std::numeric_limits<uint64_t>::max();
    }
    n *= max_branches;
  }
  return n;
}

void check_limits(const options::InvestigateArgs& s) {
  check_setting_limits(s);
  const uint64_t n = search_size(s.max_branches, s.max_depth);
  if (n > kMaxSearchSize) {
    throw base::Error(base::fmt(
        "investigation search is too large (max_branches^depth={}): reduce --max-branches or --max-depth",
        n));
  }
}

}  // namespace

void run_investigate(options::InvestigateArgs args) {
  // Settings are resolved first so that a question set only through --config or --profile counts.
  // A question of only whitespace is rejected.
  const options::InvestigateArgs settings = inputs::resolve_investigate_settings(std::move(args));
  if (base::trim(settings.question).empty()) {
    throw base::Error("investigate requires --question (or set question in --config/--profile)");
  }
  // The LLM run applies check_setting_limits but not the search-size cap checked below.
  if (settings.planner == options::PlannerKind::Llm) return run_investigate_llm(settings);
  check_limits(settings);

  const bool verbose = settings.verbose;
  auto progress = [verbose](const std::string& line) {
    if (verbose) base::print_line(line);
  };

  PreparedInvestigation prepared = prepare_investigation(settings);
  const options::InvestigateMode mode = prepared.mode;
  // These references into prepared stay valid through the search, because only its records are
  // moved out, and only in the last call.
  const ComparisonInputs& ci = prepared.inputs;
  const InvestigateDimensions& dims = prepared.dimensions;

  progress(base::fmt("[route] Question classified as {}", options::name(mode)));
  progress(base::fmt("[config] input_mode={} top_dimension={} max_depth={} max_branches={}",
                     ci.is_csv ? "datasets_csv" : "artifacts_json", dims.top, settings.max_depth,
                     settings.max_branches));

  FinishedSteps search = run_drill_search(settings, ci, mode, dims.top, dims.drill, progress);
  progress(base::fmt("[stop] {}", search.stopping_reason));

  finish_investigation(settings, std::move(prepared.records), std::move(search));
}

}  // namespace tallowmere::investigate
