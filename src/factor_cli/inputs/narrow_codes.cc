#include "factor_cli/inputs/narrow_codes.h"

#include <type_traits>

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

void NarrowCodes::widen(size_t width) {
  // The wider array takes the room the narrower one had, so a column sized for its rows stays so.
  auto move_into = [](auto& from, auto& to) {
    to.reserve(from.capacity());
    to.assign(from.begin(), from.end());
    std::remove_reference_t<decltype(from)>().swap(from);
  };
  if (width_ == 1 && width == 2) {
    move_into(codes8_, codes16_);
  } else if (width_ == 1) {
    move_into(codes8_, codes32_);
  } else {
    move_into(codes16_, codes32_);
  }
  width_ = width;
}

}  // namespace tallowmere::inputs
