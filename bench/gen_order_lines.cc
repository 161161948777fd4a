// Writes a synthetic order-lines CSV to standard output: the dataset of the analysis benchmarks
// (10 million rows, about 0.9 GB) and, with a small row count, the bundled example.
//
//   gen_order_lines ROWS [SEED [SESSIONS]] > order_lines.csv
//
// Columns: order_id, order_date (2023-2024), region (8 values), channel (5), category (20,
// skewed), product (500, 25 per category), customer_id (200,000), quantity, unit_price, revenue,
// cost, notes (short free text, mostly blank). With SESSIONS a last column session_id follows,
// drawn uniformly from SESSIONS values by a generator of its own, so the other columns stay as
// they are without it (the high-cardinality benchmark groups by it). The output depends only on
// ROWS, SEED and SESSIONS: the generator uses its own PRNG and integer cents, never the
// platform's random or float printing.
//
// Built by bench/bench_analyze.sh and examples/make_example.sh with the system compiler; not part
// of the CMake build.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// splitmix64: small, fast and the same on every machine.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
  // Index drawn from cumulative integer weights.
  std::size_t pick(const std::vector<uint32_t>& cumulative) {
    uint64_t r = below(cumulative.back());
    std::size_t i = 0;
    while (cumulative[i] <= r) ++i;
    return i;
  }
};

std::vector<uint32_t> cumulative(std::initializer_list<uint32_t> weights) {
  std::vector<uint32_t> out;
  uint32_t sum = 0;
  for (uint32_t w : weights) out.push_back(sum += w);
  return out;
}

constexpr std::array<std::string_view, 8> kRegions = {"North",   "South",     "East",      "West",
                                                      "Central", "Northeast", "Southwest", "Pacific"};
constexpr std::array<std::string_view, 5> kChannels = {"Online", "Retail", "Wholesale", "Partner",
                                                       "Marketplace"};
constexpr std::array<std::string_view, 20> kCategories = {
    "Electronics", "Home",   "Garden",  "Toys",     "Grocery",    "Apparel", "Beauty",
    "Sports",      "Books",  "Office",  "Pet",      "Automotive", "Music",   "Tools",
    "Baby",        "Health", "Jewelry", "Outdoors", "Crafts",     "Travel"};
constexpr std::array<std::string_view, 20> kAdjectives = {
    "Aurora", "Summit", "Harbor", "Cedar",  "Nimbus", "Atlas", "Willow", "Ember", "Orbit", "Prairie",
    "Coral",  "Falcon", "Maple",  "Quartz", "Tundra", "Vista", "Zephyr", "Birch", "Delta", "Lumen"};
constexpr std::array<std::string_view, 25> kNouns = {
    "Lamp",     "Kettle", "Chair",   "Blender", "Speaker", "Jacket",  "Backpack", "Clock", "Mixer",
    "Drill",    "Tent",   "Puzzle",  "Candle",  "Brush",   "Bottle",  "Monitor",  "Rug",   "Scarf",
    "Stroller", "Leash",  "Journal", "Helmet",  "Charger", "Planter", "Easel"};
constexpr std::array<std::string_view, 24> kNotes = {
    "gift wrap requested", "expedited shipping",   "customer requested callback",
    "backorder",           "damaged box replaced", "loyalty discount applied",
    "bulk order",          "promo code SPRING",    "promo code HOLIDAY",
    "delivery window am",  "delivery window pm",   "leave at front desk",
    "split shipment",      "price match",          "reorder from last month",
    "sample included",     "returns expected",     "corporate account",
    "first order",         "address corrected",    "signature required",
    "weekend delivery",    "pickup in store",      "assembly service"};

// Days from 1970-01-01 to a civil date, and back (Howard Hinnant's algorithms).
void civil_from_days(int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

void append_cents(std::string& out, int64_t cents) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(cents / 100),
                        static_cast<long long>(cents % 100));
  out.append(buf, static_cast<std::size_t>(n));
}

void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gen_order_lines ROWS [SEED [SESSIONS]]\n");
    return 2;
  }
  const uint64_t rows = std::strtoull(argv[1], nullptr, 10);
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20240101;
  const uint64_t sessions = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
  Rng rng{seed};
  Rng session_rng{seed ^ 0x5E5510A5ULL};

  // 2023-01-01 is day 19358 since the epoch; two years hold 731 days.
  std::vector<std::string> dates;
  for (int64_t day = 19358; day < 19358 + 731; ++day) {
    int y;
    unsigned m, d;
    civil_from_days(day, y, m, d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m, d);
    dates.emplace_back(buf);
  }
  const auto region_w = cumulative({22, 18, 15, 14, 11, 8, 7, 5});
  const auto channel_w = cumulative({40, 30, 12, 10, 8});
  // Skewed categories: a long tail after a few large ones.
  const auto category_w =
      cumulative({300, 180, 120, 90, 70, 55, 45, 38, 32, 27, 23, 20, 17, 15, 13, 11, 9, 7, 5, 3});
  const auto quantity_w = cumulative({30, 22, 15, 10, 8, 5, 4, 3, 2, 1});

  // A list price per product, in cents: 3.00 to about 600.00, more cheap items than dear ones.
  std::vector<int64_t> list_price(500);
  for (auto& p : list_price) {
    uint64_t a = rng.below(1000), b = rng.below(1000);
    p = 300 + static_cast<int64_t>(a * b / 17);
  }

  std::string out;
  out.reserve(1 << 22);
  out +=
      "order_id,order_date,region,channel,category,product,customer_id,quantity,unit_price,revenue,cost,"
      "notes";
  out += sessions > 0 ? ",session_id\n" : "\n";
  uint64_t order_id = 100000001;
  for (uint64_t i = 0; i < rows; ++i) {
    if (rng.below(3) == 0) ++order_id;  // about three lines per order
    const std::size_t category = rng.pick(category_w);
    const std::size_t product = category * 25 + rng.below(25);
    const uint64_t quantity = rng.pick(quantity_w) + 1;
    // The unit price moves up to 10% around the list price; some lines get a discount.
    const int64_t unit = list_price[product] * static_cast<int64_t>(95 + rng.below(11)) / 100;
    const int64_t gross = unit * static_cast<int64_t>(quantity);
    const int64_t discount = rng.below(5) == 0 ? static_cast<int64_t>(rng.below(21)) : 0;
    const int64_t revenue = gross * (100 - discount) / 100;
    const int64_t cost = revenue * static_cast<int64_t>(55 + rng.below(26)) / 100;

    append_uint(out, order_id);
    out += ',';
    out += dates[rng.below(dates.size())];
    out += ',';
    out += kRegions[rng.pick(region_w)];
    out += ',';
    out += kChannels[rng.pick(channel_w)];
    out += ',';
    out += kCategories[category];
    out += ',';
    out += kAdjectives[product / 25];
    out += ' ';
    out += kNouns[product % 25];
    out += ",C";
    char cust[8];
    std::snprintf(cust, sizeof cust, "%06llu", static_cast<unsigned long long>(rng.below(200000)));
    out += cust;
    out += ',';
    append_uint(out, quantity);
    out += ',';
    append_cents(out, unit);
    out += ',';
    append_cents(out, revenue);
    out += ',';
    append_cents(out, cost);
    out += ',';
    if (rng.below(10) < 2) out += kNotes[rng.below(kNotes.size())];
    if (sessions > 0) {
      out += ",S";
      append_uint(out, session_rng.below(sessions));
    }
    out += '\n';
    if (out.size() > (1 << 22) - 256) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
