// The number spellings of the analysis texts (brief, alerts, insights), in one place.
//
//   fixed(x, d)        x with exactly d decimals, rounded half to even on the exact binary value;
//                      "-" for a set sign bit (so -0.0 reads "-0.0"), "NaN", "inf", "-inf";
//   signed_fixed(x, d) the same with a sign always written: "+0.0", "-3.2" (NaN stays "NaN");
//   signed_count(n)    a signed integer with its sign always written: "+3", "-2", "+0";
//   amount(x)          format_number with two decimals: "1_234.50";
//   records_text(n)    a count of records with its noun: "1 record", "0 records", "12 records".
#pragma once

#include <cstdint>
#include <string>

namespace tallowmere::analysis {

std::string fixed(double value, int decimals);
std::string signed_fixed(double value, int decimals);
std::string signed_count(int64_t value);
std::string amount(double value);
std::string records_text(uint64_t count);

}  // namespace tallowmere::analysis
