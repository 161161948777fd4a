// join_path, in a file of its own: to make an allocation fail on purpose it replaces the program's
// operator new, which ThreadSanitizer's runtime defines too, so this file must stay out of the
// tests that run under it (it starts no thread).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <utility>

#include "base/files.h"

namespace {

// The allocation of the calling thread's operator new that fails, counted from 1 (0: none), and
// how many were counted.
thread_local std::size_t fail_at = 0;
thread_local std::size_t counted = 0;

void* allocate(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

}  // namespace

// Every form but the aligned ones is replaced, so that whatever one of them allocates, its own
// delete frees. Out of line: where one is inlined into a new-expression or its delete (the unity
// build puts the tests of other files beside them), the compiler sees malloc's memory go to free
// and takes the two for a mismatched pair.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (fail_at != 0 && ++counted == fail_at) throw std::bad_alloc();
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tallowmere::base {
namespace {

namespace fs = std::filesystem;

// While one lives, the `nth` allocation that operator new makes on this thread fails.
class FailingAllocation {
 public:
  explicit FailingAllocation(std::size_t nth) {
    fail_at = nth;
    counted = 0;
  }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
  ~FailingAllocation() { fail_at = 0; }
  // Whether the chosen allocation was reached (and failed).
  bool failed() const { return counted >= fail_at; }
};

// One separator between folder and name unless the folder ends in one, nothing before a name in
// an empty folder, an absolute name alone; dots and doubled separators are kept as written.
TEST(JoinPath, JoinsWithOneSeparatorAndAnAbsoluteNameStandsAlone) {
  struct Case {
    const char* dir;
    const char* name;
    const char* joined;
  };
  const Case cases[] = {
      {"out", "regression.json", "out/regression.json"},
      {"out/", "regression_residuals.csv", "out/regression_residuals.csv"},
      {"", "r.json", "r.json"},
      {"/", "x", "/x"},
      {"a//", "x", "a//x"},
      {"out/.", "x", "out/./x"},
      {"out/..", "x", "out/../x"},
      {"out", "/abs/x", "/abs/x"},
      {"out", "", "out/"},
      {"/tmp/a/b", "c.d.tmp", "/tmp/a/b/c.d.tmp"},
      {"a b/c", "d e", "a b/c/d e"},
  };
  for (const Case& c : cases) {
    const fs::path joined = join_path(c.dir, c.name);
    EXPECT_EQ(joined.native(), c.joined) << "'" << c.dir << "' and '" << c.name << "'";
    // The same path as the library's own join, components and all.
    EXPECT_EQ(joined, fs::path(c.dir) / c.name) << "'" << c.dir << "' and '" << c.name << "'";
  }
}

// Memory that runs out inside a join is a std::bad_alloc like any other, wherever it runs out,
// and leaves nothing behind that cannot be freed. The first case is where the path's own
// operator/ of GCC 12's library fails that way: a folder ending in a separator and a name too long
// to be held inside a path's own text leave a path whose destructor crashes.
TEST(JoinPath, RunningOutOfMemoryIsABadAllocAtEveryAllocation) {
  const std::pair<const char*, const char*> cases[] = {
      {"regress/", "regression_residuals.csv"},
      {"regress", "regression_residuals.csv"},
      {"/tmp/tallowmere/out/", "a_report_of_many_letters.md"},
      {"out/", "/an/absolute/path/of/some/length.md"},
  };
  for (const auto& [dir, name] : cases) {
    const fs::path folder(dir);
    const std::string expected = (fs::path(dir) / name).native();
    for (std::size_t nth = 1;; ++nth) {
      ASSERT_LT(nth, 100u) << "'" << dir << "' and '" << name << "': the join never completes";
      std::string joined;
      bool failed = false;
      bool threw = false;
      {
        FailingAllocation failing(nth);
        try {
          joined = join_path(folder, name).native();
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        failed = failing.failed();
      }
      EXPECT_EQ(threw, failed) << "'" << dir << "' and '" << name << "', allocation " << nth;
      if (!failed) {
        EXPECT_EQ(joined, expected) << "'" << dir << "' and '" << name << "'";
        break;
      }
    }
  }
}

}  // namespace
}  // namespace tallowmere::base
