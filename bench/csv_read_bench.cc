// Throughput of the streaming CSV reader on a large generated dataset.
//
//   csv_read_bench generate PATH [RECORDS]   writes a dataset (default 10,000,000 records)
//   csv_read_bench generate-long PATH MB     writes one record whose quoted field is MB megabytes
//   csv_read_bench read PATH [BYTES]         reads it record by record and prints MB/s; BYTES is
//                                            the input's size when PATH is a pipe (/dev/stdin)
//
// The dataset has 12 columns: two ids, a date, short text categories, decimal amounts and a
// free-text note that is often blank and sometimes quoted (commas, doubled quotes, non-ASCII).
// The long record is what a pipe delivers in many reads of 64 KiB at most: its cost must stay
// linear in its length. bench/bench_csv_read.sh generates both in a temporary directory, runs
// the reader under /usr/bin/time and removes the data again.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/csv.h"
#include "base/error.h"
#include "base/format.h"
#include "base/numbers.h"

namespace {

using tallowmere::base::CsvReader;
using tallowmere::base::CsvRecord;

// A small deterministic generator (xorshift64*), so every run writes the same file.
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ULL;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ULL;
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

int generate(const char* path, uint64_t records) {
  static const char* kRegions[] = {"north", "south", "east", "west", "central"};
  static const char* kChannels[] = {"web", "store", "partner", "phone"};
  static const char* kCategories[] = {"Hardware", "Software", "Services", "Support", "Training", "Licenses"};
  static const char* kNotes[] = {"",
                                 "",
                                 "",
                                 "repeat customer",
                                 "\"late delivery, refund asked\"",
                                 "\"said \"\"great\"\" on the call\"",
                                 "caf\xC3\xA9 order",
                                 "priority"};
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::perror(path);
    return 1;
  }
  Rng rng;
  std::string out;
  out.reserve(1 << 20);
  out.append(
      "order_id,customer_id,order_date,region,channel,category,sku,quantity,unit_price,amount,discount,"
      "note\n");
  char date[16];
  for (uint64_t i = 0; i < records; ++i) {
    uint64_t qty = 1 + rng.below(20);
    double price = static_cast<double>(100 + rng.below(99900)) / 100.0;
    double discount = static_cast<double>(rng.below(3000)) / 100.0;
    std::snprintf(date, sizeof date, "2024-%02u-%02u", static_cast<unsigned>(1 + rng.below(12)),
                  static_cast<unsigned>(1 + rng.below(28)));
    out.append(std::to_string(1000000 + i)).push_back(',');
    out.append("C").append(std::to_string(10000 + rng.below(90000))).push_back(',');
    out.append(date).push_back(',');
    out.append(kRegions[rng.below(5)]).push_back(',');
    out.append(kChannels[rng.below(4)]).push_back(',');
    out.append(kCategories[rng.below(6)]).push_back(',');
    out.append("SKU-").append(std::to_string(100000 + rng.below(900000))).push_back(',');
    out.append(std::to_string(qty)).push_back(',');
    tallowmere::base::append_fixed(out, price, 2);
    out.push_back(',');
    tallowmere::base::append_fixed(out, price * static_cast<double>(qty), 2);
    out.push_back(',');
    tallowmere::base::append_fixed(out, discount, 2);
    out.push_back(',');
    out.append(kNotes[rng.below(8)]).push_back('\n');
    if (out.size() >= (1 << 20) - 512) {
      std::fwrite(out.data(), 1, out.size(), f);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), f);
  if (std::fclose(f) != 0) {
    std::perror(path);
    return 1;
  }
  return 0;
}

int generate_long(const char* path, uint64_t megabytes) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::perror(path);
    return 1;
  }
  // Text with a comma and a line break now and then, as a long note pasted into a cell would be.
  std::string chunk;
  for (int i = 0; chunk.size() < 1000000; ++i) chunk.append(i % 50 == 49 ? "a line, then\n" : "some words ");
  chunk.resize(1000000);
  std::fputs("note,n\n\"", f);
  for (uint64_t i = 0; i < megabytes; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
  std::fputs("\",1\n", f);
  if (std::fclose(f) != 0) {
    std::perror(path);
    return 1;
  }
  return 0;
}

int read(const char* path, std::optional<uint64_t> input_bytes) {
  auto start = std::chrono::steady_clock::now();
  uint64_t records = 0, fields = 0, bytes = 0;
  try {
    CsvReader reader(path);
    fields += reader.header().size();
    while (const CsvRecord* r = reader.next()) {
      ++records;
      fields += r->size();
      // Touch every field so that nothing is optimised away.
      for (std::string_view f : *r) bytes += f.size();
    }
  } catch (const tallowmere::base::Error& e) {
    std::fprintf(stderr, "read failed: %s\n", e.what());
    return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // CPU time as well: on a busy machine the wall clock also counts time spent waiting for a core.
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  double size = 0;
  if (input_bytes) {
    size = static_cast<double>(*input_bytes);
  } else {
    std::FILE* f = std::fopen(path, "rb");
    std::fseek(f, 0, SEEK_END);
    size = static_cast<double>(std::ftell(f));
    std::fclose(f);
  }
  using tallowmere::base::format_fixed;
  std::printf(
      "csv read: %llu records, %llu fields, %s MB in %s s wall (%s MB/s), %s s CPU (%s MB/s); %llu field "
      "bytes\n",
      static_cast<unsigned long long>(records), static_cast<unsigned long long>(fields),
      format_fixed(size / 1e6, 1).c_str(), format_fixed(seconds, 3).c_str(),
      format_fixed(size / 1e6 / seconds, 0).c_str(), format_fixed(cpu, 3).c_str(),
      format_fixed(size / 1e6 / cpu, 0).c_str(), static_cast<unsigned long long>(bytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "generate") == 0) {
    auto records =
        argc >= 4 ? tallowmere::base::parse_unsigned(argv[3]) : std::optional<uint64_t>(10'000'000);
    if (!records) {
      std::fprintf(stderr, "csv_read_bench: RECORDS must be a count\n");
      return 2;
    }
    return generate(argv[2], *records);
  }
  if (argc == 4 && std::strcmp(argv[1], "generate-long") == 0) {
    auto megabytes = tallowmere::base::parse_unsigned(argv[3]);
    if (!megabytes) {
      std::fprintf(stderr, "csv_read_bench: MB must be a count\n");
      return 2;
    }
    return generate_long(argv[2], *megabytes);
  }
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "read") == 0) {
    std::optional<uint64_t> bytes;
    if (argc == 4 && !(bytes = tallowmere::base::parse_unsigned(argv[3]))) {
      std::fprintf(stderr, "csv_read_bench: BYTES must be a count\n");
      return 2;
    }
    return read(argv[2], bytes);
  }
  std::fprintf(stderr,
               "usage: csv_read_bench generate PATH [RECORDS] | generate-long PATH MB | read PATH [BYTES]\n");
  return 2;
}
