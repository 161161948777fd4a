// The main of the unit test binaries, which also holds the rule that puts tests under
// ThreadSanitizer. A test that starts a thread must come from a file of the thread-checked set,
// the files that the check-clang tree builds into tsan_test (CMakeLists.txt writes their names
// into thread_checked_tests.inc); a test of any other file that starts one fails, naming its file
// and the line that puts the file into the set. So no test can start threads, directly or through
// the default thread count of the code it calls, without running under ThreadSanitizer too.
//
// Threads are counted by this program's own pthread_create, which every thread of the process
// goes through (std::thread included: the program's definition comes first in the lookup order)
// and which hands each call on to the next definition, the sanitizer's interceptor or the C
// library's. Only the trees whose tests do not run under ThreadSanitizer count (TM_THREAD_RULE):
// ThreadSanitizer's runtime is linked into the program and defines pthread_create itself.
//
// It also holds the test programs' operator new, through which a test makes allocations fail on
// purpose (FailingAllocation in test_files.h). It hands every allocation on to the next
// definition, the sanitizer's or the C++ library's, so that delete stays theirs and
// AddressSanitizer still matches each new with its delete. Not in tsan_test
// (TM_ALLOCATION_HOOK unset): ThreadSanitizer's runtime, linked into the program, defines
// operator new too.
#include <gtest/gtest.h>

#include <cstddef>

#include "base/test_files.h"

#if defined(TM_ALLOCATION_HOOK)
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// FailingAllocation: the allocation of its thread that fails, counted from 1 (0: none), and how
// many that thread made since. Thread-local and constant-initialised, so that operator new may
// read them from the first allocation of a thread on.
thread_local std::size_t fail_at = 0;
thread_local std::size_t counted = 0;
// FailingAllocationsElsewhere: whether one lives, the thread that made it, and the failures.
std::atomic<bool> failing_elsewhere{false};
thread_local bool spared = false;
std::atomic<std::size_t> failed_elsewhere{0};

bool fails_now() {
  if (fail_at != 0 && ++counted == fail_at) return true;
  if (failing_elsewhere.load(std::memory_order_relaxed) && !spared) {
    failed_elsewhere.fetch_add(1);
    return true;
  }
  return false;
}

using Allocate = void* (*)(std::size_t);

// The next definition of an allocation function, looked up once (dlsym allocates through malloc,
// never through operator new).
Allocate next_of(const char* name) {
  const auto next = reinterpret_cast<Allocate>(::dlsym(RTLD_NEXT, name));
  if (next == nullptr) std::abort();
  return next;
}

}  // namespace

void* operator new(std::size_t size) {
  static const Allocate next = next_of("_Znwm");
  if (fails_now()) throw std::bad_alloc();
  return next(size);
}

void* operator new[](std::size_t size) {
  static const Allocate next = next_of("_Znam");
  if (fails_now()) throw std::bad_alloc();
  return next(size);
}

namespace tallowmere::base::testing {

FailingAllocation::FailingAllocation(std::size_t nth) {
  counted = 0;
  fail_at = nth;
}
FailingAllocation::~FailingAllocation() { fail_at = 0; }
bool FailingAllocation::failed() const { return fail_at != 0 && counted >= fail_at; }
bool FailingAllocation::available() { return true; }

FailingAllocationsElsewhere::FailingAllocationsElsewhere() {
  spared = true;
  failed_elsewhere.store(0);
  failing_elsewhere.store(true);
}
FailingAllocationsElsewhere::~FailingAllocationsElsewhere() {
  failing_elsewhere.store(false);
  spared = false;
}
std::size_t FailingAllocationsElsewhere::failures() const { return failed_elsewhere.load(); }

}  // namespace tallowmere::base::testing
#else
namespace tallowmere::base::testing {

FailingAllocation::FailingAllocation(std::size_t) {}
FailingAllocation::~FailingAllocation() = default;
bool FailingAllocation::failed() const { return false; }
bool FailingAllocation::available() { return false; }

FailingAllocationsElsewhere::FailingAllocationsElsewhere() = default;
FailingAllocationsElsewhere::~FailingAllocationsElsewhere() = default;
std::size_t FailingAllocationsElsewhere::failures() const { return 0; }

}  // namespace tallowmere::base::testing
#endif

#if defined(TM_THREAD_RULE)
#include <dlfcn.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::atomic<std::size_t> started{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (next == nullptr) std::abort();
  const int status = next(thread, attr, start, arg);
  if (status == 0) started.fetch_add(1);
  return status;
}

namespace {

// The test files under ThreadSanitizer, relative to the source tree.
constexpr std::array kThreadChecked = {
#include "thread_checked_tests.inc"
};

bool thread_checked(std::string_view file) {
  for (std::string_view checked : kThreadChecked) {
    if (file.size() > checked.size() && file.ends_with(checked) &&
        file[file.size() - checked.size() - 1] == '/') {
      return true;
    }
  }
  return false;
}

std::string rule_broken(std::size_t threads, std::string_view file) {
  return (threads == 1 ? std::string("a thread started") : std::to_string(threads) + " threads started") +
         ", but " + std::string(file) +
         " is not among the tests that run under ThreadSanitizer: put the line \"// Starts threads: "
         "<how>\" at the top of the file (HACKING.md, the daily workflow)";
}

// Counts the threads started during each test, and during each suite outside its tests (its
// SetUpTestSuite and TearDownTestSuite), and fails the test, or the suite, that started any
// outside the set. Its failures reach the test's result before the printer reports it: gtest
// calls the listeners' OnTestEnd and OnTestSuiteEnd in the reverse order of their adding.
class ThreadRule : public ::testing::EmptyTestEventListener {
 public:
  void OnTestSuiteStart(const ::testing::TestSuite&) override {
    suite_from_ = started.load();
    in_tests_ = 0;
  }
  void OnTestStart(const ::testing::TestInfo&) override { test_from_ = started.load(); }
  void OnTestEnd(const ::testing::TestInfo& test) override {
    const std::size_t threads = started.load() - test_from_;
    in_tests_ += threads;
    if (threads > 0 && !thread_checked(test.file())) {
      ADD_FAILURE_AT(test.file(), test.line()) << rule_broken(threads, test.file());
    }
  }
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
    const std::size_t threads = started.load() - suite_from_ - in_tests_;
    if (threads == 0 || suite.total_test_count() == 0) return;
    const ::testing::TestInfo& first = *suite.GetTestInfo(0);
    if (!thread_checked(first.file())) {
      ADD_FAILURE_AT(first.file(), first.line())
          << "suite " << suite.name() << ", outside its tests: " << rule_broken(threads, first.file());
    }
  }

 private:
  std::size_t suite_from_ = 0;
  std::size_t test_from_ = 0;
  std::size_t in_tests_ = 0;
};

// Whether the count sees a thread start: a program linked so that its pthread_create is passed
// by would count none and let every test pass the rule.
bool counts_threads() {
  const std::size_t before = started.load();
  std::thread([] {}).join();
  return started.load() > before;
}

}  // namespace
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#if defined(TM_THREAD_RULE)
  if (!counts_threads()) {
    std::fprintf(stderr, "the test main does not see the threads that start: is pthread_create exported?\n");
    return 1;
  }
  ::testing::UnitTest::GetInstance()->listeners().Append(new ThreadRule);
#endif
  return RUN_ALL_TESTS();
}
