#include "base/threads.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/error.h"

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

}  // namespace
}  // namespace tallowmere::base
