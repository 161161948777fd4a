// The readers of the factor commands' files: the artifacts that factors fit writes and report
// and explain read back (factors.json, with the context built from it; attribution.csv), the
// factor labels, and the prices, portfolio and holdings inputs. The first byte of the input
// picks the reader; the rest is the file. Any file is read or refused with the program's own
// error, never a crash or another kind of failure.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "factor_cli/explain/factor_labels.h"
#include "factor_io/artifacts.h"
#include "factor_io/readers.h"
#include "fuzz_support.h"
#include "report/explain_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowmere;
  if (size == 0) return 0;
  const std::string text = fuzz::text_of(data + 1, size - 1);
  try {
    switch (data[0] % 6) {
      case 0: {
        fuzz::input_file(factor_io::kFactorsJson, text);
        const factor_io::ArtifactSummary summary = factor_io::read_artifact_summary(fuzz::scratch_dir());
        report::build_factor_artifact_context(summary, fuzz::scratch_dir().string(), {}, std::nullopt,
                                              explain::default_factor_labels(summary.model));
        break;
      }
      case 1:
        explain::find_worst_attribution_day(fuzz::input_file(factor_io::kAttributionCsv, text), {});
        break;
      case 2:
        explain::read_factor_labels(fuzz::input_file("labels.json", text));
        break;
      case 3:
        factor_io::read_prices_csv(fuzz::input_file("prices.csv", text));
        break;
      case 4:
        factor_io::read_portfolio_csv(fuzz::input_file("portfolio.csv", text));
        break;
      default:
        factor_io::read_holdings_as_weights_csv(fuzz::input_file("holdings.csv", text));
        break;
    }
  } catch (const base::Error&) {
  }
  return 0;
}
