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
#include <gtest/gtest.h>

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
