// Kernels of factors fit on generated prices (500 tickers over 2,520 weekdays): reading the price
// file, the PCA fit, its correlation matrix (on one thread and on every core), its decomposition
// (every eigenvalue and the 5 leading eigenvectors, against Eigen's full decomposition), the
// attribution and writing the artifact directory. bench/bench_factors.sh times the whole command;
// this shows where the time goes.
#include <benchmark/benchmark.h>

#include <Eigen/Eigenvalues>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/dates.h"
#include "base/format.h"
#include "base/threads.h"
#include "factor_core/attribution.h"
#include "factor_core/correlation.h"
#include "factor_core/model.h"
#include "factor_core/symmetric_eigen.h"
#include "factor_io/artifacts.h"
#include "factor_io/readers.h"

namespace {

using namespace tallowmere;

// With kDays this fixes the data's shape: generate emits one price point per ticker per written
// weekday, so 500 × 2,520 = 1,260,000 points.
constexpr int kTickers = 500;
constexpr int kDays = 2520;

// Deterministic random walks with a shared market move (xorshift64*).
std::vector<factor_core::PricePoint> generate() {
  uint64_t s = 0x9E3779B97F4A7C15ULL;
  // Returns a uniform double in [-0.5, 0.5): the top 53 bits of the xorshift64* output, divided by
  // 2^53, minus 0.5. The seed is nonzero, which xorshift needs, since a zero state stays zero.
  auto uniform = [&] {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return static_cast<double>((s * 2685821657736338717ULL) >> 11) / 9007199254740992.0 - 0.5;
  };
  std::vector<double> close(kTickers, 100.0);
  std::vector<factor_core::PricePoint> out;
  out.reserve(static_cast<size_t>(kTickers) * kDays);
  base::Date day = base::Date::from_ymd(2014, 1, 6).value();
  // Only weekdays increment written, so the calendar keeps advancing past weekends until kDays
  // trading days exist.
  for (int written = 0; written < kDays; day = day.add_days(1)) {
    if (day.is_weekend()) continue;
    const double market = 0.02 * uniform();
    for (int j = 0; j < kTickers; ++j) {
      // The shared market move (at most ±1%) is scaled by a weight running from 0.5 for ticker 0
      // to 1.499 for ticker 499, then idiosyncratic noise of at most ±1.5% is added; e.g. market
      // 0.01 on ticker 250 contributes 0.01 × 1.0 = 1%.
      close[j] *= 1.0 + market * (0.5 + j / double(kTickers)) + 0.03 * uniform();
      out.push_back({"T" + std::to_string(1000 + j), day, close[j]});
    }
    ++written;
  }
  return out;
}

const std::vector<factor_core::PricePoint>& prices() {
  // A function-local static: the prices are generated on the first call only and every later
  // benchmark reuses the same vector.
  static const auto p = generate();
  return p;
}

std::filesystem::path scratch() {
  // Runs once, on the first call: creates the directory and writes every price as
  // date,ticker,close with four decimals, so BM_ReadPrices parses the same data the other
  // benchmarks use in memory.
  static const auto dir = [] {
    auto d = std::filesystem::temp_directory_path() / "tm_factors_bench";
    std::filesystem::create_directories(d);
    std::ofstream f(d / "prices.csv");
    f << "date,ticker,close\n";
    for (const auto& p : prices())
      f << p.date.to_string() << ',' << p.ticker << ',' << base::format_fixed(p.close, 4) << '\n';
    return d;
  }();
  return dir;
}

void BM_ReadPrices(benchmark::State& state) {
  const auto path = scratch() / "prices.csv";
  for (auto _ : state) benchmark::DoNotOptimize(factor_io::read_prices_csv(path));
}
BENCHMARK(BM_ReadPrices)->Unit(benchmark::kMillisecond);

void BM_FitPca(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(factor_core::fit_pca(prices(), 5));
}
BENCHMARK(BM_FitPca)->Unit(benchmark::kMillisecond);

const factor_core::FactorModel& fitted() {
  // Fitted once and shared, so the correlation, eigen and attribution benchmarks time only their
  // own kernel, not the PCA fit.
  static const auto model = factor_core::fit_pca(prices(), 5);
  return model;
}

// Argument: the number of threads, 0 for every core (TALLOWMERE_THREADS).
void BM_CorrelationMatrix(benchmark::State& state) {
  const auto& z = fitted().standardized_returns;
  // An argument of 0 falls back to configured_threads(), so the registrations Arg(1) and Arg(0)
  // compare one thread with the configured count.
  const auto threads = state.range(0) > 0 ? static_cast<size_t>(state.range(0)) : base::configured_threads();
  for (auto _ : state)
    benchmark::DoNotOptimize(factor_core::correlation_matrix(z, fitted().tickers.size(), threads));
}
BENCHMARK(BM_CorrelationMatrix)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

const Eigen::MatrixXd& correlation() {
  // Built once with one thread; both decomposition benchmarks read this same matrix.
  static const auto c =
      factor_core::correlation_matrix(fitted().standardized_returns, fitted().tickers.size(), 1);
  return c;
}

void BM_FiveLeadingEigenpairs(benchmark::State& state) {
  const auto m = static_cast<size_t>(correlation().rows());
  for (auto _ : state) {
    // The solver is constructed inside the loop, so each iteration times the decomposition as well
    // as extracting the eigenvectors at the five highest indices.
    const factor_core::SymmetricEigensolver solver(correlation());
    benchmark::DoNotOptimize(solver.eigenvectors({m - 1, m - 2, m - 3, m - 4, m - 5}));
  }
}
BENCHMARK(BM_FiveLeadingEigenpairs)->Unit(benchmark::kMillisecond);

void BM_FullDecomposition(benchmark::State& state) {
  for (auto _ : state) {
    // Eigen's solver computes every eigenvalue and eigenvector, the full-decomposition baseline
    // for the five-pair benchmark.
    benchmark::DoNotOptimize(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(correlation()).eigenvectors());
  }
}
BENCHMARK(BM_FullDecomposition)->Unit(benchmark::kMillisecond);

void BM_AttributionAndArtifacts(benchmark::State& state) {
  const auto& model = fitted();
  std::vector<factor_core::PortfolioWeight> weights;
  // Equal weight 1.0 on every ticker of the model.
  for (const auto& t : model.tickers) weights.push_back({t, 1.0});
  for (auto _ : state) {
    const auto returns = factor_core::portfolio_returns_from_weights(model, weights);
    const auto contributions = factor_core::portfolio_factor_contributions(model, weights);
    const auto outliers = factor_core::compute_outliers(model.dates, returns, contributions, 15);
    // Each iteration rewrites the same out directory, so the file writes are part of the timed
    // work.
    factor_io::write_factor_artifacts(scratch() / "out", model, contributions, outliers);
  }
}
BENCHMARK(BM_AttributionAndArtifacts)->Unit(benchmark::kMillisecond);

void BM_ReadArtifactSummary(benchmark::State& state) {
  // Written once before the loop so the directory exists; only read_artifact_summary is timed.
  factor_io::write_factor_artifacts(scratch() / "out", fitted(), {{1.0}}, {});
  for (auto _ : state) benchmark::DoNotOptimize(factor_io::read_artifact_summary(scratch() / "out"));
}
BENCHMARK(BM_ReadArtifactSummary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
