// Test helper (header only, used by the driver unit tests): two snapshots of text records, the
// new records after the base records in one `DriverTable`, seen as analyze-drivers sees two
// files: base rows, then new rows.
#pragma once

#include <memory>
#include <vector>

#include "factor_cli/drivers/analyze_investigate_test_table.h"
#include "factor_cli/drivers/driver_rows.h"
#include "factor_cli/drivers/driver_table.h"

namespace tallowmere::drivers::testing {

// `rows()` builds the table it points into; keep the Snapshots alive.
struct Snapshots {
  Header header;
  std::vector<Record> base;
  std::vector<Record> new_;
  std::unique_ptr<DriverTable> table;

  DriverRows rows() {
    std::vector<Record> all = base;
    all.insert(all.end(), new_.begin(), new_.end());
    table = std::make_unique<DriverTable>(header, plan_every_column(frame_of(header, all)));
    table->append(frame_of(header, base));
    table->append(frame_of(header, new_));
    return DriverRows(*table, RowSet::range(0, base.size()), RowSet::range(base.size(), table->rows()));
  }
};

// `count` copies of the record.
inline void add(std::vector<Record>& rows, size_t count, const Record& record) {
  for (size_t i = 0; i < count; ++i) rows.push_back(record);
}

}  // namespace tallowmere::drivers::testing
