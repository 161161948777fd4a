#include "factor_cli/factors/factors_fit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/dates.h"
#include "base/subprocess.h"
#include "base/test_files.h"

namespace tallowmere::factors {
namespace {

namespace fs = std::filesystem;

// A price file with `tickers` tickers over 30 weekdays (random walks), plus, when asked, one
// more ticker that only has Saturday and Sunday rows.
fs::path write_prices(const fs::path& dir, int tickers, bool weekend_ticker) {
  fs::create_directories(dir);
  const fs::path path = dir / "prices.csv";
  std::ofstream out(path);
  out << "date,ticker,close\n";
  uint64_t state = 99;
  base::Date day = base::Date::from_ymd(2024, 1, 1).value();  // a Monday
  std::vector<double> close(static_cast<size_t>(tickers), 100.0);
  for (int d = 0; d < 42; ++d, day = day.add_days(1)) {
    if (day.is_weekend()) {
      if (weekend_ticker) out << day.to_string() << ",WKND,5\n";
      continue;
    }
    for (int j = 0; j < tickers; ++j) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      close[static_cast<size_t>(j)] *= 1.0 + static_cast<double>(state >> 40) / 1e9 - 0.008;
      out << day.to_string() << ",T" << 10 + j << ',' << close[static_cast<size_t>(j)] << '\n';
    }
  }
  return path;
}

// The requested number of factors with --k-auto is one fewer than the tickers, from 1 to 10;
// --k makes no difference, and the line shows the model's effective k.
TEST(FactorsFit, AutomaticK) {
  struct Case {
    int tickers;
    bool weekend_ticker;
    std::string line;
  };
  const Case cases[] = {
      {2, false, "Factors k: auto-selected to 1"},   {3, false, "Factors k: auto-selected to 2"},
      {5, false, "Factors k: auto-selected to 4"},   {11, false, "Factors k: auto-selected to 10"},
      {15, false, "Factors k: auto-selected to 10"}, {4, true, "Factors k: auto-selected to 3"},
  };
  const base::testing::ScratchDir root;
  for (const auto& c : cases) {
    const fs::path dir = root.path() / (std::to_string(c.tickers) + (c.weekend_ticker ? "w" : ""));
    const fs::path prices = write_prices(dir, c.tickers, c.weekend_ticker);
    auto result = base::run_subprocess({TM_TALLOWMERE, "factors", "fit", "--prices", prices.string(),
                                        "--k-auto", "--k", "1", "--out", (dir / "out").string()});
    EXPECT_TRUE(result.succeeded()) << result.err;
    EXPECT_NE(result.out.find("\n" + c.line + "\n"), std::string::npos) << c.tickers << ": " << result.out;
  }
}

}  // namespace
}  // namespace tallowmere::factors
