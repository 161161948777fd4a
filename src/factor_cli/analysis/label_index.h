// The map from segment label to segment number that the record loop consults once per record.
//
// Labels are stored once, when a segment is first seen; lookups take a view of the label the
// loop has just built and allocate nothing. The table is open-addressed (linear probing, at most
// half full) and keeps each entry's hash, so a probe compares label bytes only on a full hash
// match.
//
// Callers may rely on: numbers are handed out 0, 1, 2, ... in first-seen order; `label(id)` stays
// valid (and at the same address) until `take_label(id)` moves it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::analysis {

class LabelIndex {
 public:
  LabelIndex();

  std::optional<uint32_t> find(std::string_view label) const;
  // Adds a label that `find` did not find; returns its number.
  uint32_t add(std::string_view label);

  std::size_t size() const { return labels_.size(); }
  const std::string& label(uint32_t id) const { return labels_[id]; }
  // Moves the label out; the index must not be searched afterwards.
  std::string take_label(uint32_t id) { return std::move(labels_[id]); }

  static uint64_t hash(std::string_view text);

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint64_t hash;
    uint32_t id;
  };
  void grow();

  std::vector<Slot> slots_;
  std::size_t mask_;
  std::deque<std::string> labels_;
};

}  // namespace tallowmere::analysis
