// Writes an analysis report (the JSON that analyze writes, pretty-printed with its two-space
// indent and its keys in their order) of about BYTES bytes to standard output: one group row per
// customer, as analyze --group-by customer_id --metrics revenue writes them, with counts, shares
// and revenues of the usual widths. It stands for a report of tens of millions of segments, which
// analyze itself would take minutes to make, so that reading reports of any size can be timed.
//
//   gen_report BYTES [SEED] > report.json
//
// Built by bench/bench_report_read.sh with the system compiler; not part of the CMake build.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gen_report BYTES [SEED]\n");
    return 2;
  }
  const uint64_t bytes = std::strtoull(argv[1], nullptr, 10);
  uint64_t state = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  auto next = [&state] {  // xorshift64*: the same report for the same seed
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ULL;
  };

  std::string out =
      "{\n  \"alert_rule_results\": [],\n  \"alert_thresholds\": {\n    \"blank_share\": null,\n"
      "    \"top5_share\": null\n  },\n  \"alerts\": [],\n  \"base_metrics\": [\n    \"revenue\"\n  ],\n"
      "  \"blank_share_pct\": 0.0,\n  \"count_only\": false,\n  \"exclude_blank_groups\": false,\n"
      "  \"filters\": [],\n  \"group_by\": [\n    \"customer_id\"\n  ],\n  \"groups\": [\n";
  uint64_t rows = 0;
  uint64_t written = 0;
  char row[256];
  // Numbers as the report writes them, in their shortest form: sums of cents, a third of them with
  // the noise of adding many (12578.500000000004).
  auto shortest = [](double v) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
  };
  while (written + out.size() < bytes) {
    const uint64_t count = 1 + next() % 40;
    double revenue = static_cast<double>(next() % 100000000) / 100.0;
    if (next() % 3 == 0) revenue += 1e-9;
    const int n = std::snprintf(row, sizeof row,
                                "%s    {\n      \"count\": %llu,\n      \"count_share_pct\": %s,\n"
                                "      \"group\": \"C%07llu\",\n      \"revenue\": %s\n    }",
                                rows == 0 ? "" : ",\n", static_cast<unsigned long long>(count),
                                shortest(static_cast<double>(count) / 76543.21).c_str(),
                                static_cast<unsigned long long>(rows), shortest(revenue).c_str());
    out.append(row, static_cast<size_t>(n));
    ++rows;
    if (out.size() > (1 << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      written += out.size();
      out.clear();
    }
  }
  char tail[512];
  const int n = std::snprintf(
      tail, sizeof tail,
      "\n  ],\n  \"input\": \"orders.csv\",\n  \"metric_aggregation\": \"sum\",\n  \"metrics\": [\n"
      "    \"revenue\"\n  ],\n  \"min_records\": 1,\n  \"primary_metric\": \"revenue\",\n"
      "  \"records\": %llu,\n  \"rows\": %llu,\n  \"segments\": %llu,\n  \"top5_count\": 200\n}\n",
      static_cast<unsigned long long>(rows * 20), static_cast<unsigned long long>(rows * 20),
      static_cast<unsigned long long>(rows));
  out.append(tail, static_cast<size_t>(n));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
