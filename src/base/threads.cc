#include "base/threads.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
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
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

std::size_t threads_from(std::optional<std::string_view> setting, std::size_t cores) {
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
  return std::clamp<std::size_t>(cores, 1, kMaxThreads);
}

std::size_t configured_threads() {
  const char* value = std::getenv("TALLOWMERE_THREADS");
  return threads_from(value ? std::optional<std::string_view>(value) : std::nullopt, available_cores());
}

void run_on_threads(std::size_t threads, const std::function<void()>& work) {
  std::mutex mutex;
  std::exception_ptr first;
  auto run = [&] {
    try {
      work();
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!first) first = std::current_exception();
    }
  };
  std::vector<std::thread> others;
  try {
    for (std::size_t i = 1; i < threads; ++i) others.emplace_back(run);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones running do the work.
  }
  run();
  for (std::thread& t : others) t.join();
  if (first) std::rethrow_exception(first);
}

void for_each_chunk(std::size_t n, std::size_t chunk, std::size_t threads,
                    const std::function<void(std::size_t first, std::size_t end)>& work) {
  if (n == 0) return;
  chunk = std::max<std::size_t>(chunk, 1);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::atomic<std::size_t> next = 0;
  run_on_threads(std::min(threads, chunks), [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < chunks;) work(k * chunk, std::min(n, (k + 1) * chunk));
  });
}

}  // namespace tallowmere::base
