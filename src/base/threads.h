// How many threads the tool's parallel work may use, and the two ways it runs work on them.
//
// The parallel work: the record pass of an analysis and its ordering and ranking after the pass
// (csv_chunks.h, merge_runs.h), the loaded tables and the side analyses of the investigation, the
// driver table and the driver commands' column sums, and the factor model's correlation tiles.
//
// By default every core the process may run on (its CPU affinity), at most 8: past that the
// pass is bound by memory and by the one thread that adds up the figures, and each thread holds
// buffers of its own. TALLOWMERE_THREADS=N sets the number instead: a whole number from 1 (N
// above 8 counts as 8); an empty value counts as unset. With 1 nothing runs beside the calling
// thread.
//
// Callers may rely on: the result is between 1 and kMaxThreads; a value that is not a whole
// number of at least 1 throws `Error` ("invalid TALLOWMERE_THREADS '{}': ...") naming it.
//
// A thread that cannot be started (the system's limit on threads, or no memory for its state)
// costs only speed: the work runs on the threads that did start and on the calling thread, and
// the threads already running are joined as usual. Every thread of the program is started here
// (`start_threads`), so that no failed start unwinds past a running thread.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace tallowmere::base {

inline constexpr std::size_t kMaxThreads = 8;

// From the environment and the process's CPU affinity.
std::size_t configured_threads();

// configured_threads(), or 1 when TALLOWMERE_THREADS holds a bad value: for work that runs before
// the step that reports a bad setting, which then runs on the calling thread alone and leaves the
// error to that step, as it would be without this work.
std::size_t configured_threads_or_one();

// The rule itself: `setting` is the variable's value when it is set, `cores` the cores the
// process may run on.
std::size_t threads_from(std::optional<std::string_view> setting, std::size_t cores);

// Starts up to `count` threads, the k-th of them (k from 1: the calling thread is number 0)
// running body(k), and adds them to `started`, which the caller joins. The starting ends at the
// first thread that cannot be started; returns how many did. Never throws.
// Threads: each thread runs its own copy of `body`; an exception that leaves it ends the process,
// so the body holds all of its work inside the code that carries its failure to the caller.
std::size_t start_threads(std::vector<std::thread>& started, std::size_t count,
                          const std::function<void(std::size_t)>& body) noexcept;

// For tests: while one lives, the thread starts after the first `succeeding` fail with `failure`
// as if the system had no thread or no memory to give.
class FailingThreadStarts {
 public:
  FailingThreadStarts(std::size_t succeeding, std::exception_ptr failure);
  FailingThreadStarts(const FailingThreadStarts&) = delete;
  FailingThreadStarts& operator=(const FailingThreadStarts&) = delete;
  ~FailingThreadStarts();
};

// Runs `work` on the calling thread and on threads - 1 more at the same time, and returns once
// every run has returned; then the first exception that a run threw, if any, is rethrown. Fewer
// runs when fewer threads could be started.
// Threads: the runs are at the same time: `work` must share nothing it writes with its other runs
// except through what it synchronises itself.
void run_on_threads(std::size_t threads, const std::function<void()>& work);

// Calls `work(first, end)` once for each range [k * chunk, min(n, (k + 1) * chunk)) that together
// cover [0, n), each on one of `threads` threads (the calling one among them), the ranges taken
// in ascending order as threads come free; returns, or rethrows, as run_on_threads does.
// Threads: calls for different ranges run at the same time: each may write only what belongs to
// its range, and read what no call writes. Everything the calls wrote is seen by the caller once
// for_each_chunk returns.
void for_each_chunk(std::size_t n, std::size_t chunk, std::size_t threads,
                    const std::function<void(std::size_t first, std::size_t end)>& work);

}  // namespace tallowmere::base
