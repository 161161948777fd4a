// For tests and fuzz targets of the CSV readers: the records of an input as one sequential reader
// gives them, and as chunks parsed on several threads give them, for comparing the two.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/csv.h"
#include "base/csv_chunks.h"
#include "base/error.h"

namespace tallowmere::base::testing {

using CsvRows = std::vector<std::vector<std::string>>;

// The records (the header first), or the error text, as one sequential reader gives them.
inline std::pair<std::string, CsvRows> read_csv_sequentially(const std::function<CsvReader()>& open) {
  CsvRows rows;
  try {
    CsvReader reader = open();
    rows.push_back(reader.header().to_strings());
    while (const CsvRecord* r = reader.next()) rows.push_back(r->to_strings());
  } catch (const Error& e) {
    return {e.message(), {}};
  }
  return {"", rows};
}

// The same through chunks of `chunk_bytes` parsed on `threads` threads: every record goes into
// its slot's result on some thread, and the results are appended in the order they are merged.
// Three lanes take the same results too, each keeping the records of its own (by the length of
// their first field), which must come out as those records in file order.
inline std::pair<std::string, CsvRows> read_csv_in_chunks(const std::function<CsvReader()>& open,
                                                          std::size_t threads, std::size_t chunk_bytes) {
  constexpr std::size_t kLanes = 3;
  auto lane_of = [](const std::vector<std::string>& row) { return row.empty() ? 0 : row[0].size() % kLanes; };
  CsvRows rows;
  std::vector<CsvRows> lanes(kLanes);
  try {
    CsvReader reader = open();
    rows.push_back(reader.header().to_strings());
    CsvChunks chunks(std::move(reader), threads, chunk_bytes);
    std::vector<CsvRows> results(chunks.slots());
    chunks.run(
        [&](std::size_t, std::size_t slot, CsvPieceReader& records) {
          results[slot].clear();
          while (const CsvRecord* r = records.next()) results[slot].push_back(r->to_strings());
        },
        [&](std::size_t slot) { rows.insert(rows.end(), results[slot].begin(), results[slot].end()); },
        kLanes,
        [&](std::size_t lane, std::size_t slot) {
          for (const auto& row : results[slot]) {
            if (lane_of(row) == lane) lanes[lane].push_back(row);
          }
        });
  } catch (const Error& e) {
    return {e.message(), {}};
  }
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    CsvRows want;
    for (std::size_t i = 1; i < rows.size(); ++i) {
      if (lane_of(rows[i]) == lane) want.push_back(rows[i]);
    }
    if (lanes[lane] != want) return {"lane " + std::to_string(lane) + " saw other records", {}};
  }
  return {"", rows};
}

}  // namespace tallowmere::base::testing
