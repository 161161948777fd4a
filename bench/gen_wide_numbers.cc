// Writes a wide synthetic CSV of numbers to standard output, for the identity search of
// analyze-drivers over many numeric columns: few rows, many columns that could each be a term.
//
//   gen_wide_numbers COLUMNS [ROWS] > wide.csv
//
// The columns are region (4 values), revenue, then x_1 .. x_N, COLUMNS numeric columns in all with
// revenue (ROWS defaults to 30). The x columns hold numbers with two decimals spread evenly in
// log scale between 1 and 1000 (a fixed-seed generator, so every run writes the same file), and
// revenue is x_a * x_b rounded to the cent on every row, for the columns a third and two thirds
// of the way along: the one identity to find among about COLUMNS^2 / 2 pairs.
//
// Built by bench/bench_drivers_wide.sh with the system compiler; not part of the CMake build.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// SplitMix64: a small generator whose sequence is the same on every machine.
uint64_t next(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// A number of cents between 100 and 100,000, even in log scale.
long cents(uint64_t& state) {
  const double unit = static_cast<double>(next(state) >> 11) / 9007199254740992.0;
  return std::lround(std::pow(10.0, 2.0 + 3.0 * unit));
}

void append_cents(std::string& line, long value) {
  char text[32];
  std::snprintf(text, sizeof text, ",%ld.%02ld", value / 100, value % 100);
  line += text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gen_wide_numbers COLUMNS [ROWS]\n");
    return 2;
  }
  const long columns = std::strtol(argv[1], nullptr, 10);
  const long rows = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 30;
  if (columns < 3 || rows < 1) {
    std::fprintf(stderr, "gen_wide_numbers: need at least 3 columns and 1 row\n");
    return 2;
  }
  const long terms = columns - 1;  // x_1 .. x_terms
  const long a = terms / 3;
  const long b = 2 * terms / 3 + 1;

  std::string line = "region,revenue";
  for (long c = 1; c <= terms; ++c) line += ",x_" + std::to_string(c);
  line += '\n';
  std::fputs(line.c_str(), stdout);

  static const char* const kRegions[] = {"North", "South", "East", "West"};
  uint64_t state = 42;
  std::vector<long> values(static_cast<size_t>(terms) + 1);
  for (long r = 0; r < rows; ++r) {
    for (long c = 1; c <= terms; ++c) values[static_cast<size_t>(c)] = cents(state);
    // Cents times cents is ten-thousandths: rounded to the cent.
    const long long product =
        static_cast<long long>(values[static_cast<size_t>(a)]) * values[static_cast<size_t>(b)];
    const long revenue = static_cast<long>((product + 50) / 100);
    line = kRegions[r % 4];
    append_cents(line, revenue);
    for (long c = 1; c <= terms; ++c) append_cents(line, values[static_cast<size_t>(c)]);
    line += '\n';
    std::fputs(line.c_str(), stdout);
  }
  return 0;
}
