// Process entry of the tallowmere command-line tool.
#include "base/process.h"
#include "factor_cli/cli/program.h"

int main(int argc, char** argv) {
  return tallowmere::base::run_process(argc, argv, tallowmere::cli::program_main);
}
