// Number checks that keep a language-model answer to the facts it was given.
//
// A model answer is trusted only when every number it writes is close to one of the figures it
// was shown. These functions find the numbers written in a text, test each against a list of
// fact values with a tolerance that grows with the magnitude, spot numbers written with more than
// two decimals, and count letters and JSON punctuation so that lines of JSON or other non-prose
// can be told apart from sentences.
//
// Callers may rely on:
//   - all functions are pure and never fail;
//   - a number too large for a double reads as an infinity, which matches no fact (an absurd
//     number can never slip through by being skipped);
//   - the tolerance for a number x against a fact f depends on m = max(|x|, |f|): 0.05 below
//     1,000, 0.5 from 1,000 to below 1,000,000, and 1.0 from 1,000,000 on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::grounding {

// The numbers of a text in text order. A token starts at an ASCII digit or "-" and runs on over
// ASCII digits, ",", "." and "_" ("-" never continues a token, it only starts one); "," and "_"
// are removed, and the token is read as an optional "-", digits, and an optional point with
// digits. "-", "-." and tokens that do not read (two points, for instance) are skipped, so a date
// 2024-01-15 gives 2024, -1 and -15, and a version 2.0.1 gives nothing.
std::vector<double> extract_numbers(std::string_view text);

// One number of a text: its value and the text it was read from, as written (grouping marks
// kept) without the ",", "." or "_" that may follow it as punctuation ("3,462,034." shows as
// "3,462,034").
struct WrittenNumber {
  std::string_view text;
  double value;
};

// The numbers of `extract_numbers`, each with its written text.
std::vector<WrittenNumber> scan_numbers(std::string_view text);

// True when a run of ASCII digits is followed by "." and three or more digits. Digits after a
// point never start a number of their own ("1.23.456" is false; ".123" is false).
bool has_more_than_two_decimals(std::string_view text);

// The tolerance for magnitude m (see above).
double grounding_tolerance(double magnitude);

// Whether the number x lies within the tolerance of the fact f. A difference that is not a
// number (an infinity against anything, a NaN fact) never matches.
bool number_matches_fact(double x, double f);

// True when every number of the text matches at least one fact. With no facts at all the text is
// not examined and the result is true; a text without numbers is grounded too.
bool numbers_grounded_in_facts(std::string_view text, const std::vector<double>& facts);

// The numbers of the text that match no fact, as written, in text order; none when there are no
// facts (as above).
std::vector<std::string> ungrounded_numbers(std::string_view text, const std::vector<double>& facts);

// The first three of a list of numbers as "a, b, c" followed by " and {} more" for the rest, so a
// message naming numbers stays one short line.
std::string named_numbers(const std::vector<std::string>& numbers);

// Characters "A" to "Z" and "a" to "z".
size_t count_ascii_letters(std::string_view text);

// Characters '"', ',', ':', '[', ']', '{' and '}'.
size_t count_json_punctuation(std::string_view text);

}  // namespace tallowmere::grounding
