// Writes a wide synthetic CSV to standard output: many columns, few rows. The header handling of
// the analysis commands (column lookups, duplicate names, identifier tests) runs once per column,
// so this dataset shows how their cost grows with the number of columns.
//
//   gen_wide_csv COLUMNS [ROWS] > wide.csv
//
// The first columns are order_date (dates), region (3 values), channel (2 values) and revenue
// (numbers), the ones the benchmark names on the command line; the rest repeat four kinds in
// turn: numbers amount_N, identifiers item_N_id, dates Due_N and numbers score_N. Every name is
// distinct, and region and channel are the only text columns a grouping detection takes for a
// dimension of a comparison, so the header work is not drowned by one comparison per column.
// ROWS defaults to 3.
//
// Built by bench/bench_wide_header.sh (three rows) and bench/bench_investigate_wide.sh (300 rows a
// side, the rows investigate's dimension detection looks at) with the system compiler; not part
// of the CMake build.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gen_wide_csv COLUMNS [ROWS]\n");
    return 2;
  }
  const long columns = std::strtol(argv[1], nullptr, 10);
  const long rows = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 3;
  if (columns < 4 || rows < 1) {
    std::fprintf(stderr, "gen_wide_csv: need at least 4 columns and 1 row\n");
    return 2;
  }

  std::string line = "order_date,region,channel,revenue";
  for (long c = 4; c < columns; ++c) {
    static const char* const kPattern[] = {"amount_%ld", "item_%ld_id", "Due_%ld", "score_%ld"};
    char name[32];
    std::snprintf(name, sizeof name, kPattern[c % 4], c);
    line += ',';
    line += name;
  }
  line += '\n';
  std::fputs(line.c_str(), stdout);

  static const char* const kRegions[] = {"North", "South", "West"};
  static const char* const kChannels[] = {"web", "store"};
  for (long r = 0; r < rows; ++r) {
    char cell[64];
    std::snprintf(cell, sizeof cell, "2024-03-%02ld,%s,%s,%ld", 1 + r % 28, kRegions[r % 3], kChannels[r % 2],
                  100 + 7 * r);
    line = cell;
    for (long c = 4; c < columns; ++c) {
      switch (c % 4) {
        case 0:
          std::snprintf(cell, sizeof cell, ",%ld", (c + r) % 97);
          break;
        case 1:
          std::snprintf(cell, sizeof cell, ",i%ld", r);
          break;
        case 2:
          std::snprintf(cell, sizeof cell, ",2024-04-%02ld", 1 + r % 28);
          break;
        default:
          std::snprintf(cell, sizeof cell, ",%ld.5", (c * 7 + r) % 89);
          break;
      }
      line += cell;
    }
    line += '\n';
    std::fputs(line.c_str(), stdout);
  }
  return 0;
}
