#include "factor_cli/inputs/narrow_codes.h"

namespace tallowmere::inputs {

void NarrowCodes::reserve(size_t rows) {
  switch (width_) {
    case 1:
      codes8_.reserve(rows);
      break;
    case 2:
      codes16_.reserve(rows);
      break;
    default:
      codes32_.reserve(rows);
  }
}

void NarrowCodes::widen() {
  // The wider array takes the room the narrower one had, so a column sized for its rows stays so.
  if (width_ == 1) {
    codes16_.reserve(codes8_.capacity());
    codes16_.assign(codes8_.begin(), codes8_.end());
    decltype(codes8_)().swap(codes8_);
    width_ = 2;
  } else {
    codes32_.reserve(codes16_.capacity());
    codes32_.assign(codes16_.begin(), codes16_.end());
    decltype(codes16_)().swap(codes16_);
    width_ = 4;
  }
}

}  // namespace tallowmere::inputs
