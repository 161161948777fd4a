// Lines and columns of a text read byte by byte, for readers that say where they stopped.
//
// Lines are counted as the CSV reader counts them (csv.h): a line ends at "\n", "\r\n" or a lone
// "\r", so a file written with any of the three conventions is numbered as an editor shows it.
// The column is the number of bytes read on the current line: the column of the last byte read,
// from 1, or 0 right after a line end.
#pragma once

#include <cstdint>

namespace tallowmere::base {

struct LineCounter {
  uint64_t line = 1;
  uint64_t column = 0;
  bool after_cr = false;  // the last byte was a CR: a LF right after it ends no other line

  void advance(char c) {
    if (c == '\n' || c == '\r') {
      if (c == '\r' || !after_cr) ++line;
      column = 0;
      after_cr = c == '\r';
    } else {
      ++column;
      after_cr = false;
    }
  }
};

}  // namespace tallowmere::base
