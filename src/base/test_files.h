// Support for unit tests, included by tests only: a scratch directory of each test's own under the
// system temporary directory, removed when the test ends, allocations that fail on purpose, a pipe
// that a thread fills with a text, a text with other line ends, `error_of`, the message of the
// error a call throws, `text_matches` for a message known up to its end, standard output or error
// captured in a file, and the bits of a double.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/dates.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"

namespace tallowmere::base::testing {

// The date a "YYYY-MM-DD" text names (a broken invariant for any other text).
inline Date date(std::string_view text) { return parse_ymd(text).value(); }

// Not-a-number and infinity, for tests of how they are read, written and ordered.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// The bits of a double, for tests that a figure is the same to the last bit (a negative zero and
// each NaN included).
inline uint64_t bits_of(double v) { return std::bit_cast<uint64_t>(v); }

// ThreadSanitizer runs the thread tests (tsan_test) many times slower: they then take smaller
// inputs, which still end chunks everywhere. (GCC names it __SANITIZE_THREAD__; Clang, which
// builds tsan_test, answers __has_feature instead.)
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// Allocations that fail on purpose, for the tests of running out of memory: the test programs'
// operator new (test_main.cc) hands every allocation on to the library's unless one of these
// says it fails, and then throws std::bad_alloc as a full memory makes it do. Not in tsan_test,
// whose ThreadSanitizer runtime defines operator new itself: there `available()` is false, nothing
// fails, and a test that needs a failure skips. Only operator new fails (and new[]): not malloc,
// and not the aligned forms.

// While one lives, the `nth` allocation (from 1) that the thread that made it makes fails.
class FailingAllocation {
 public:
  explicit FailingAllocation(std::size_t nth);
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
  // Whether the chosen allocation was reached (and failed).
  bool failed() const;
  static bool available();
};

// While one lives, every allocation of every thread but the one that made it fails: the threads
// a call starts, whose failures must reach the caller.
class FailingAllocationsElsewhere {
 public:
  FailingAllocationsElsewhere();
  ~FailingAllocationsElsewhere();
  FailingAllocationsElsewhere(const FailingAllocationsElsewhere&) = delete;
  FailingAllocationsElsewhere& operator=(const FailingAllocationsElsewhere&) = delete;
  // How many allocations failed so far.
  std::size_t failures() const;
};

// Runs `attempt` with the first allocation it makes failing, then the second, and so on, until a
// run ends without reaching the chosen one: that last run is an undisturbed one, whose results
// are there to check when this returns. A run must throw std::bad_alloc exactly when its
// allocation failed: one that swallows the failure, or turns it into another error, fails the
// test (which sees any other exception as the failure it is). After each run, outside the
// failure, `after(nth)` may check what it left: nth is the allocation that failed, 0 for the last
// run.
template <typename Attempt, typename After>
void with_each_allocation_failing(Attempt&& attempt, After&& after) {
  for (std::size_t nth = 1;; ++nth) {
    bool threw = false;
    bool failed = false;
    {
      FailingAllocation failing(nth);
      try {
        attempt();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      failed = failing.failed();
    }
    EXPECT_EQ(threw, failed) << "allocation " << nth;
    after(failed ? nth : 0);
    if (!failed || ::testing::Test::HasFatalFailure()) return;
  }
}

template <typename Attempt>
void with_each_allocation_failing(Attempt&& attempt) {
  with_each_allocation_failing(std::forward<Attempt>(attempt), [](std::size_t) {});
}

class ScratchDir {
 public:
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("tm_test_") + info->test_suite_name() + "_" + info->name() + "_" +
                       std::to_string(::getpid());
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Writes `text` to a file of that name and returns its path.
  std::string write(std::string_view name, std::string_view text) const {
    std::filesystem::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A pipe named by "/dev/fd/N" (as a shell's `<(...)` names one), into which a thread of its own
// writes `text` in writes of at most `piece` bytes (1 or more), so that each read from it returns
// whatever has arrived by then; `FedPipe::endless` writes it again and again, as `yes` does, until
// the pipe is closed. Destroying it closes its read end, then waits for the writer: a reader that
// stopped early makes the rest of the writing fail quietly (the writer blocks SIGPIPE) instead of
// ending the test or leaving the writer blocked.
class FedPipe {
 public:
  explicit FedPipe(std::string text, std::size_t piece = std::string::npos)
      : FedPipe(std::move(text), piece, false) {}
  static FedPipe endless(std::string text) { return FedPipe(std::move(text), std::string::npos, true); }
  ~FedPipe() {
    read_end_.reset();
    writer_.join();
  }
  FedPipe(const FedPipe&) = delete;
  FedPipe& operator=(const FedPipe&) = delete;

  std::filesystem::path path() const { return "/dev/fd/" + std::to_string(read_end_.get()); }

 private:
  FedPipe(std::string text, std::size_t piece, bool again) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    read_end_.reset(ends[0]);
    writer_ = std::thread([write_end = ends[1], text = std::move(text), piece, again] {
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      bool open = true;
      do {
        for (std::size_t at = 0; open && at < text.size(); at += piece) {
          open = write_all(write_end, std::string_view(text).substr(at, piece));
        }
      } while (again && open);
      ::close(write_end);
    });
  }

  Fd read_end_;
  std::thread writer_;
};

// `text` with every line feed replaced by `end` ("\r\n" or "\r"), for the readers that number
// lines ending any of the three ways.
inline std::string with_line_ends(std::string_view text, std::string_view end) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += end;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The message of the base::Error that `fn()` throws, or "<no error>" when it returns. Any other
// exception passes through, so a test sees it as the failure it is.
template <typename Fn>
std::string error_of(Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (const Error& e) {
    return e.message();
  }
  return "<no error>";
}

// Whether `text` is `expected`, or, where `expected` ends in "...", starts with what comes before
// those dots: for a message whose end the system words (a connection error, say).
inline ::testing::AssertionResult text_matches(std::string_view text, std::string_view expected) {
  const bool prefix = expected.ends_with("...");
  const std::string_view want = prefix ? expected.substr(0, expected.size() - 3) : expected;
  if (prefix ? text.starts_with(want) : text == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got      '" << text << "'\nexpected '" << expected << "'";
}

}  // namespace tallowmere::base::testing

// ScopedEnv: environment variables changed for one test. InterruptingSignal: a signal that ends
// blocking system calls early.
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <optional>

namespace tallowmere::base::testing {

// Sets and unsets environment variables; when it goes, each variable it touched gets back the
// value it had before the first change, or is unset again when it had none. Hold one as a member
// of a fixture (or a local of a test) so that a failing assertion cannot leave a change behind.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* old = ::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// While held, SIGUSR1 is caught without SA_RESTART, so that sending it to a thread blocked in a
// system call (pthread_kill) ends that call early with EINTR or a short count. `count()` is how
// many were caught since the guard was made; the earlier action comes back when it goes.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    count_.store(0);
    struct sigaction act {};
    act.sa_handler = [](int) { count_.fetch_add(1); };
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    EXPECT_EQ(::sigaction(SIGUSR1, &act, &old_), 0);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

  static int count() { return count_.load(); }

 private:
  static inline std::atomic<int> count_{0};
  struct sigaction old_ {};
};

// A standard stream sent to a file until `take`: descriptor 1, where the report lines go
// (`StdoutCapture`), or 2, where the warnings go.
class StreamCapture {
 public:
  StreamCapture(int fd, std::filesystem::path file) : fd_(fd), file_(std::move(file)) {
    std::fflush(fd == 1 ? stdout : stderr);
    saved_ = ::dup(fd_);
    const int out = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, fd_);
    ::close(out);
  }
  ~StreamCapture() { restore(); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  std::string take() {
    restore();
    return read_file(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  std::filesystem::path file_;
  int saved_ = -1;
};

class StdoutCapture : public StreamCapture {
 public:
  explicit StdoutCapture(std::filesystem::path file) : StreamCapture(1, std::move(file)) {}
};

}  // namespace tallowmere::base::testing
