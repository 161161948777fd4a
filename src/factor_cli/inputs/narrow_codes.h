// `NarrowCodes`: a column of codes (a text's number in its column's dictionary, say), each kept in
// as few bytes as every code so far allows: one byte while no code is above 255, two while none
// is above 65,535, else four. The columns that tables of many records keep in memory mostly hold
// a few distinct texts, so a code takes a byte a record, and a column of many texts pays for them
// only once it has them: the widening copies the codes so far once per step.
//
// Threads: one thread's while codes are added; afterwards any number of threads may read it.
//
// Callers may rely on: codes read back as they were added, in order, whatever the width; the
// codes live in arrays of the large-array allocator (base/huge_pages.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/huge_pages.h"

namespace tallowmere::inputs {

class NarrowCodes {
 public:
  uint32_t operator[](size_t row) const {
    switch (width_) {
      case 1:
        return codes8_[row];
      case 2:
        return codes16_[row];
      default:
        return codes32_[row];
    }
  }
  size_t size() const {
    return width_ == 1 ? codes8_.size() : width_ == 2 ? codes16_.size() : codes32_.size();
  }
  // Bytes a code takes now: 1, 2 or 4.
  size_t width() const { return width_; }
  // The codes as one array of `Code`, which must be the type of the present width (uint8_t for 1,
  // uint16_t for 2, uint32_t for 4): for a loop over many codes that reads them without the
  // width's switch of operator[].
  template <class Code>
  const Code* data() const {
    if constexpr (sizeof(Code) == 1) {
      return codes8_.data();
    } else if constexpr (sizeof(Code) == 2) {
      return codes16_.data();
    } else {
      return codes32_.data();
    }
  }

  void push_back(uint32_t code) {
    if ((width_ == 1 && code > UINT8_MAX) || (width_ == 2 && code > UINT16_MAX))
      widen(code > UINT16_MAX ? 4 : 2);
    switch (width_) {
      case 1:
        codes8_.push_back(static_cast<uint8_t>(code));
        break;
      case 2:
        codes16_.push_back(static_cast<uint16_t>(code));
        break;
      default:
        codes32_.push_back(code);
    }
  }
  // Room for `rows` codes of the present width.
  void reserve(size_t rows);

 private:
  // Copies the codes so far into the array of `width` bytes per code (2 or 4, wider than now),
  // straight from the present one: a code may skip a width.
  void widen(size_t width);

  size_t width_ = 1;
  // The codes, in the one array of `width_` bytes per code; the others are empty.
  base::LargeVector<uint8_t> codes8_;
  base::LargeVector<uint16_t> codes16_;
  base::LargeVector<uint32_t> codes32_;
};

}  // namespace tallowmere::inputs
