/*
 * Picks the number of worker threads from TALLOWMERE_THREADS or the process's CPU affinity, and
 * runs work on that many threads. Every thread is created in start_threads, which stops at the
 * first failed start and reports how many started. run_on_threads runs the work on those threads
 * and on the caller, joins them all, and then rethrows the first exception it captured.
 * for_each_chunk puts an atomic counter on top of run_on_threads so that threads take chunk
 * indexes in ascending order. A global StartFailure pointer lets tests make starts fail after a
 * given count.
 */
#include "base/threads.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "base/numbers.h"
#include "base/utf8.h"

namespace tallowmere::base {

namespace {

std::size_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Falls back to hardware_concurrency when the affinity cannot be read or counts nothing; that
  // call may return 0, hence the max with 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

// The failure a test has thread starts give (FailingThreadStarts); null: none.
struct StartFailure {
  std::size_t succeeding;
  std::exception_ptr failure;
  // Counts start attempts from every thread. With succeeding = 3, attempts 0 to 2 pass and attempt
  // 3 and later rethrow the failure.
  std::atomic<std::size_t> starts{0};
};
std::atomic<StartFailure*> start_failure{nullptr};

void throw_if_start_fails() {
  StartFailure* f = start_failure.load();
  if (f != nullptr && f->starts.fetch_add(1) >= f->succeeding) std::rethrow_exception(f->failure);
}

}  // namespace

FailingThreadStarts::FailingThreadStarts(std::size_t succeeding, std::exception_ptr failure) {
  // The global pointer owns the StartFailure; the destructor takes it back with exchange and
  // deletes it.
  start_failure.store(new StartFailure{succeeding, std::move(failure)});
}

FailingThreadStarts::~FailingThreadStarts() { delete start_failure.exchange(nullptr); }

std::size_t threads_from(std::optional<std::string_view> setting, std::size_t cores) {
  // A value that is empty or all white space counts as unset. " 3 " gives 3, "16" gives
  // kMaxThreads.
  if (setting && !trim(*setting).empty()) {
    const std::optional<uint64_t> n = parse_unsigned(trim(*setting));
    if (!n || *n == 0) {
      throw Error(
          fmt("invalid TALLOWMERE_THREADS '{}': expected a whole number of threads, 1 or more; unset it to "
              "use every core (at most {})",
              *setting, kMaxThreads));
    }
    return static_cast<std::size_t>(std::min<uint64_t>(*n, kMaxThreads));
  }
  // With 0 cores reported the result is 1; with 64 it is 8.
  return std::clamp<std::size_t>(cores, 1, kMaxThreads);
}

std::size_t configured_threads() {
  const char* value = std::getenv("TALLOWMERE_THREADS");
  return threads_from(value ? std::optional<std::string_view>(value) : std::nullopt, available_cores());
}

std::size_t configured_threads_or_one() {
  try {
    return configured_threads();
  } catch (const Error&) {
    // Only Error is caught; any other exception still propagates.
    return 1;
  }
}

std::size_t start_threads(std::vector<std::thread>& started, std::size_t count,
                          const std::function<void(std::size_t)>& body) noexcept {
  std::size_t k = 0;
  try {
    // Reserving first means a failed allocation happens before any further thread starts.
    started.reserve(started.size() + count);
    for (; k < count; ++k) {
      throw_if_start_fails();
      // Each thread holds its own copy of body; k + 1 because the calling thread is number 0.
      started.emplace_back([body, k] { body(k + 1); });
    }
  } catch (...) {
    // No thread or no memory to be had (std::system_error, std::bad_alloc): the threads running
    // do the work, and the caller joins them as it would have.
  }
  // k is the index of the first start that failed, which equals the number of threads that
  // started.
  return k;
}

void run_on_threads(std::size_t threads, const std::function<void()>& work) {
  std::mutex mutex;
  std::exception_ptr first;
  // Keeps exceptions inside each run, since one escaping a std::thread ends the process; the mutex
  // keeps only the first.
  auto run = [&] {
    try {
      work();
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!first) first = std::current_exception();
    }
  };
  std::vector<std::thread> others;
  // The returned count is ignored: the work needs no fixed number of runs.
  start_threads(others, threads > 1 ? threads - 1 : 0, [&](std::size_t) { run(); });
  run();
  // All threads are joined before the rethrow, so no joinable std::thread is destroyed.
  for (std::thread& t : others) t.join();
  if (first) std::rethrow_exception(first);
}

void for_each_chunk(std::size_t n, std::size_t chunk, std::size_t threads,
                    const std::function<void(std::size_t first, std::size_t end)>& work) {
  if (n == 0) return;
  chunk = std::max<std::size_t>(chunk, 1);
  // Ceiling division: n = 10, chunk = 3 gives 4 chunks, [0,3), [3,6), [6,9) and [9,10).
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::atomic<std::size_t> next = 0;
  // No more threads than there are chunks.
  run_on_threads(std::min(threads, chunks), [&] {
    // Each fetch_add hands out a chunk index no other run gets; a run stops once the indexes pass
    // chunks.
    for (std::size_t k; (k = next.fetch_add(1)) < chunks;) work(k * chunk, std::min(n, (k + 1) * chunk));
  });
}

}  // namespace tallowmere::base
