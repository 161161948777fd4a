// The candidate search of the language-model planner (choose_planner_action) on long replies of
// 24 KB to 192 KB, each wrapped in prose so that the reply is not one action as a whole and every
// balanced object in it is a candidate:
//   Nested:          objects nested in objects, none of them an action ("failed to parse");
//   NestedActions:   actions nested in the params of actions, every one rejected;
//   DeepParams:      one action whose params nest deeply, accepted;
//   BracesInString:  one action whose reason is a run of "{";
//   EscapedQuotes:   one object whose string is a run of {\" (every brace in it opens a
//                    candidate whose walk meets the others');
// and on replies that are much JSON but few objects:
//   WholeArray:      the whole reply one array of numbers (valid JSON, no action);
//   ManyMembers:     the whole reply one action with a great many members it does not declare;
//   ArrayInObject:   prose around one object holding a long array and no action.
// Time should grow with the reply's length, not with its square. The counter heap_per_byte is
// the most heap the search held at once, per byte of the reply (the reply itself not counted);
// it should stay a small constant whatever the shape. Prints, never asserts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "base/error.h"
#include "factor_cli/investigate/planner_exchange.h"

namespace {

// Heap bytes in use and the most in use since `reset_peak`: every allocation of this program
// goes through the replaced operators new and delete below, each block carrying its size in a
// header in front of it.
std::atomic<size_t> g_in_use{0};
std::atomic<size_t> g_peak{0};

constexpr size_t kHeader = 16;

void* counted_alloc(size_t size, size_t align) {
  if (align < kHeader) align = kHeader;
  const size_t total = (size + align + align - 1) / align * align;
  char* block = static_cast<char*>(std::aligned_alloc(align, total));
  if (block == nullptr) throw std::bad_alloc();
  char* user = block + align;
  reinterpret_cast<size_t*>(user - kHeader)[0] = size;
  reinterpret_cast<size_t*>(user - kHeader)[1] = align;
  const size_t now = g_in_use.fetch_add(size) + size;
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return user;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  char* user = static_cast<char*>(p);
  const size_t size = reinterpret_cast<size_t*>(user - kHeader)[0];
  const size_t align = reinterpret_cast<size_t*>(user - kHeader)[1];
  g_in_use.fetch_sub(size);
  std::free(user - align);
}

size_t reset_peak() {
  const size_t now = g_in_use.load();
  g_peak.store(now);
  return now;
}

}  // namespace

void* operator new(size_t size) { return counted_alloc(size, kHeader); }
void* operator new(size_t size, std::align_val_t align) {
  return counted_alloc(size, static_cast<size_t>(align));
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { counted_free(p); }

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

// `head`, then `item` repeated to about `bytes`, then `tail`.
std::string repeated(size_t bytes, const std::string& head, const std::string& item,
                     const std::string& tail) {
  std::string reply = head;
  for (size_t i = 0; i < bytes / item.size(); ++i) reply += item;
  return reply + tail;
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
    case 4:
      return nested(bytes, "{\"", "{\\\"", "", "", "\"}");
    case 5:
      return repeated(bytes, "[0", ",1", "]");
    case 6:
      return repeated(bytes, "{\"action\": \"go\"", ",\"k\":1", "}");
    default:
      return repeated(bytes, "Plan: {\"a\": [0", ",1", "]} (end of plan)");
  }
}

PlannedStep accept_go(const LlmPlannerAction& action) {
  if (action.action != "go") throw base::Error("invalid llm action '" + action.action + "'");
  return PlannedStep{};
}

void BM_ChoosePlannerAction(benchmark::State& state) {
  const std::string reply = reply_of(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  size_t most = 0;
  for (auto _ : state) {
    const size_t before = reset_peak();
    try {
      benchmark::DoNotOptimize(investigate::choose_planner_action(reply, accept_go));
    } catch (const base::Error& e) {
      benchmark::DoNotOptimize(e.message().size());
    }
    most = std::max(most, g_peak.load() - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply.size()));
  state.counters["heap_per_byte"] = static_cast<double>(most) / static_cast<double>(reply.size());
}

void shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "bytes"});
  for (int shape = 0; shape < 8; ++shape) {
    for (int64_t kb : {24, 48, 96, 192}) b->Args({shape, kb * 1024});
  }
}

BENCHMARK(BM_ChoosePlannerAction)->Apply(shapes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
