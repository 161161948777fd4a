// Test helper (header only, used by the driver unit tests): generated order records for the tests
// that read a file in chunks on several threads, with something for every rule of the reading to
// do: dates in either window, in neither or none at all; labels blank, untrimmed, quoted with a
// comma or a line break, and not ASCII; a customer column of a few thousand distinct texts; order
// numbers written the usual way but for a few ("n/a", blank); prices with money signs,
// separators, one decimal too few, "-0", an exponent; NaN, "inf" and blanks in a numeric column;
// and CRLF line ends now and then. The records depend only on the arguments (the generator's own
// arithmetic, no library distribution).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace tallowmere::drivers::testing {

inline constexpr const char* kOrdersHeader =
    "order_date,region,channel,customer_id,order_id,units,price,discount,visit_time,revenue,notes";

enum class OrderDates { January, February, Mixed };

// `rows` records (after no header): with January or February every record is dated in that
// month; Mixed dates them in January, February or March, or not at all.
inline std::string order_records(size_t rows, uint64_t seed, OrderDates dates) {
  std::mt19937_64 rng(seed);
  auto pick = [&](const std::vector<std::string>& choices) { return choices[rng() % choices.size()]; };
  auto below = [&](uint64_t n) { return rng() % n; };
  const std::vector<std::string> regions = {"North",      "South",       "East",     "West",
                                            "Central",    " North ",     "",         "West",
                                            "\"We\nst\"", "Z\u00fcrich", "\"a, b\"", "\u00a0South"};
  const std::vector<std::string> channels = {"web", "store", "partner", "phone"};
  const std::vector<std::string> notes = {"", "", "", "", "gift", "rush", "\"two\nlines\"", " gift "};
  std::string out;
  char buffer[64];
  for (size_t i = 0; i < rows; ++i) {
    int month = dates == OrderDates::January    ? 1
                : dates == OrderDates::February ? 2
                                                : 1 + static_cast<int>(below(3));
    const int day = 1 + static_cast<int>(below(28));
    std::string date;
    if (dates == OrderDates::Mixed && below(40) == 0) {
      date = below(2) == 0 ? "" : "soon";
      month = 0;
    } else {
      std::snprintf(buffer, sizeof buffer, below(30) == 0 ? " 2024-%02d-%02d " : "2024-%02d-%02d", month,
                    day);
      date = buffer;
      if (below(50) == 0) date += " 10:00:00";
    }
    const std::string region = pick(regions);
    const uint64_t units = 1 + below(9);
    const uint64_t cents = (month == 2 ? 1100 : 1000) + below(9000);
    const uint64_t discount = below(30);
    // revenue = units * price, a little off now and then, with a surcharge on the West's February
    // records that no column explains but the region.
    double revenue = static_cast<double>(units * cents) / 100.0;
    if (below(10) == 0) revenue += static_cast<double>(below(500)) / 100.0;
    if (month == 2 && region == "West") revenue += 60.0;

    // Each random draw in a statement of its own: the order in which a compiler evaluates the
    // operands of one expression is unspecified, and the data must not depend on the compiler.
    // (This order, the customer first, is the one the expected reports were made with.)
    const uint64_t customer = below(3000);
    const std::string channel = pick(channels);
    std::string cells = date + "," + region + "," + channel + ",C" + std::to_string(customer) + ",";
    cells += below(200) == 0 ? pick({"n/a", "", "0017"}) : std::to_string(100000 + i / 2);
    cells += ",";
    cells += below(300) == 0 ? pick({"", " 7 "}) : std::to_string(units);
    cells += ",";
    if (below(100) == 0) {
      cells += pick({"\"$1,234.50\"", "12.5", "-0", "1e1", "", "n/a", " 7.25 "});
    } else {
      std::snprintf(buffer, sizeof buffer, "%llu.%02llu", static_cast<unsigned long long>(cents / 100),
                    static_cast<unsigned long long>(cents % 100));
      cells += buffer;
    }
    cells += ",";
    cells += below(150) == 0 ? pick({"NaN", "", "inf"}) : std::to_string(discount);
    cells += ",";
    const uint64_t visit_tenths = below(10);
    const uint64_t visit_units = 1 + below(600);
    std::snprintf(buffer, sizeof buffer, "%llu.%llu", static_cast<unsigned long long>(visit_units),
                  static_cast<unsigned long long>(visit_tenths));
    cells += buffer;
    cells += ",";
    if (below(250) == 0) {
      cells += "";
    } else if (below(60) == 0) {
      std::snprintf(buffer, sizeof buffer, "\"$%.2f\"", revenue);
      cells += buffer;
    } else {
      std::snprintf(buffer, sizeof buffer, "%.2f", revenue);
      cells += buffer;
    }
    cells += "," + pick(notes);
    out += cells + (below(20) == 0 ? "\r\n" : "\n");
  }
  return out;
}

}  // namespace tallowmere::drivers::testing
