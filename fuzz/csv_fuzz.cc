// The CSV reader, in one pass and in chunks on two threads: the same records, or the same error
// at the same record, line and byte. The first byte of the input sets the chunk size (1 to 32
// bytes, so that chunks end everywhere); the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/csv_testing.h"
#include "fuzz_support.h"

namespace tallowmere::fuzz {
namespace {

std::string describe(const std::pair<std::string, base::testing::CsvRows>& read) {
  std::string out = read.first.empty() ? "records:" : "error: " + read.first;
  for (const auto& row : read.second) {
    out += "\n";
    for (const std::string& field : row) out += "[" + field + "]";
  }
  return out;
}

}  // namespace
}  // namespace tallowmere::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowmere;
  if (size == 0) return 0;
  const std::size_t chunk_bytes = 1 + data[0] % 32;
  const std::string text = fuzz::text_of(data + 1, size - 1);
  auto open = [&] { return base::CsvReader::from_text(text); };
  const auto one_pass = base::testing::read_csv_sequentially(open);
  const auto chunked = base::testing::read_csv_in_chunks(open, 2, chunk_bytes);
  if (chunked != one_pass) {
    fuzz::finding("the chunked reading differs from one pass",
                  "one pass: " + fuzz::describe(one_pass) + "\nchunks of " + std::to_string(chunk_bytes) +
                      ": " + fuzz::describe(chunked));
  }
  return 0;
}
