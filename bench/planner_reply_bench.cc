// The candidate search of the language-model planner (choose_planner_action) on long replies of
// 24 KB to 192 KB, each wrapped in prose so that the reply is not one action as a whole and every
// balanced object in it is a candidate:
//   Nested:          objects nested in objects, none of them an action ("failed to parse");
//   NestedActions:   actions nested in the params of actions, every one rejected;
//   DeepParams:      one action whose params nest deeply, accepted;
//   BracesInString:  one action whose reason is a run of "{";
//   EscapedQuotes:   one object whose string is a run of {\" (every brace in it opens a
//                    candidate whose walk meets the others').
// Time should grow with the reply's length, not with its square. Prints, never asserts.
#include <benchmark/benchmark.h>

#include <string>

#include "base/error.h"
#include "factor_cli/investigate/planner_exchange.h"

namespace {

using namespace tallowmere;
using investigate::LlmPlannerAction;
using investigate::PlannedStep;

// Prose, `head`, `open` repeated, `middle`, `close` repeated, `tail` and prose again, with as
// many levels as make about `bytes`.
std::string nested(size_t bytes, const std::string& head, const std::string& open, const std::string& middle,
                   const std::string& close, const std::string& tail) {
  const size_t levels = bytes / (open.size() + close.size());
  std::string reply = "Here is my plan: " + head;
  for (size_t i = 0; i < levels; ++i) reply += open;
  reply += middle;
  for (size_t i = 0; i < levels; ++i) reply += close;
  return reply + tail + " (end of plan)";
}

std::string reply_of(int shape, size_t bytes) {
  switch (shape) {
    case 0:
      return nested(bytes, "", "{\"a\": ", "1", "}", "");
    case 1:
      return nested(bytes, "", "{\"action\": \"explore\", \"params\": ", "{}", "}", "");
    case 2:
      return nested(bytes, "{\"action\": \"go\", \"params\": ", "{\"x\": ", "1", "}", "}");
    case 3:
      return nested(bytes, "{\"action\": \"go\", \"reason\": \"", "{", "", "", "\"}");
    default:
      return nested(bytes, "{\"", "{\\\"", "", "", "\"}");
  }
}

PlannedStep accept_go(const LlmPlannerAction& action) {
  if (action.action != "go") throw base::Error("invalid llm action '" + action.action + "'");
  return PlannedStep{};
}

void BM_ChoosePlannerAction(benchmark::State& state) {
  const std::string reply = reply_of(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(investigate::choose_planner_action(reply, accept_go));
    } catch (const base::Error& e) {
      benchmark::DoNotOptimize(e.message().size());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply.size()));
}

void shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "bytes"});
  for (int shape = 0; shape < 5; ++shape) {
    for (int64_t kb : {24, 48, 96, 192}) b->Args({shape, kb * 1024});
  }
}

BENCHMARK(BM_ChoosePlannerAction)->Apply(shapes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
