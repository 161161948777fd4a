#include "base/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/test_files.h"

namespace tallowmere::base {
namespace {

TEST(Threads, FromTheSettingOrTheCores) {
  struct Case {
    std::optional<std::string_view> setting;
    std::size_t cores;
    std::size_t threads;
  };
  const Case cases[] = {
      {std::nullopt, 4, 4}, {std::nullopt, 64, 8}, {std::nullopt, 0, 1}, {"", 6, 6},   {" ", 6, 6},
      {"1", 8, 1},          {" 3 ", 8, 3},         {"+2", 8, 2},         {"16", 4, 8}, {"6", 2, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(threads_from(c.setting, c.cores), c.threads) << (c.setting ? *c.setting : "(unset)");
  }
  for (std::string_view bad : {"0", "-1", "two", "2.5", "1e3", "99999999999999999999999"}) {
    try {
      threads_from(bad, 8);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(),
                "invalid TALLOWMERE_THREADS '" + std::string(bad) +
                    "': expected a whole number of threads, 1 or more; unset it to use every core (at "
                    "most 8)");
    }
  }
}

// Each run has a thread of its own, the calling thread among them, and the call returns only once
// every run has: one that throws cuts no other short, and its error comes after them all.
TEST(Threads, RunOnThreadsWaitsForEveryRunAndThenRethrows) {
  for (std::size_t threads : {1u, 4u}) {
    std::mutex mutex;
    std::set<std::thread::id> ids;
    std::atomic<std::size_t> finished = 0;
    const std::string error = testing::error_of([&] {
      run_on_threads(threads, [&] {
        {
          std::lock_guard lock(mutex);
          ids.insert(std::this_thread::get_id());
          if (ids.size() == 1) throw Error("the first run failed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++finished;
      });
    });
    EXPECT_EQ(error, "the first run failed");
    EXPECT_EQ(ids.size(), threads);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 1u);
    EXPECT_EQ(finished, threads - 1);
  }
}

// The chunks cover the range once each, whatever the number of threads and the chunk size.
TEST(Threads, ForEachChunkCoversTheRangeOnce) {
  for (std::size_t threads : {1u, 3u}) {
    for (const auto& [n, chunk] :
         std::vector<std::pair<std::size_t, std::size_t>>{{0, 4}, {10, 3}, {12, 4}, {5, 100}}) {
      std::vector<std::atomic<int>> seen(n);
      for_each_chunk(n, chunk, threads, [&](std::size_t first, std::size_t end) {
        EXPECT_EQ(first % chunk, 0u);
        EXPECT_EQ(end, std::min(n, first + chunk));
        for (std::size_t i = first; i < end; ++i) ++seen[i];
      });
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i], 1) << i;
    }
  }
}

// A thread that cannot be started, for want of threads or of memory, leaves its share to the
// threads that did start and to the calling thread: the call neither throws nor ends the process
// with threads still running, and the range is still covered once.
TEST(Threads, ThreadsThatCannotStartLeaveTheWorkToTheOthers) {
  const std::exception_ptr failures[] = {
      std::make_exception_ptr(std::bad_alloc()),
      std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category(), "pthread_create")),
  };
  for (const std::exception_ptr& failure : failures) {
    for (std::size_t succeeding : {0u, 3u}) {
      FailingThreadStarts failing(succeeding, failure);
      std::mutex mutex;
      std::condition_variable came;
      std::set<std::thread::id> ids;
      std::vector<std::atomic<int>> seen(64);
      // Every thread that started takes a part however late a loaded machine runs it: a part
      // waits until all of them have come, or until the deadline, so that a thread missing
      // fails the check below rather than hanging the test.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for_each_chunk(seen.size(), 1, 8, [&](std::size_t first, std::size_t) {
        {
          std::unique_lock lock(mutex);
          ids.insert(std::this_thread::get_id());
          came.notify_all();
          came.wait_until(lock, deadline, [&] { return ids.size() >= succeeding + 1; });
        }
        ++seen[first];
      });
      EXPECT_EQ(ids.size(), succeeding + 1) << succeeding << " threads started";
      EXPECT_EQ(ids.count(std::this_thread::get_id()), 1u);
      for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << i;
    }
  }
}

}  // namespace
}  // namespace tallowmere::base
