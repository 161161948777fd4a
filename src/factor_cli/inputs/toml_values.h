// Typed decoding of TOML values with the program's own messages, shared by the analysis profile
// file and the investigation configuration file.
//
// Callers may rely on:
//   - decoding errors are thrown as `base::Error` in the forms
//     "invalid type: {what was found}, expected {what was wanted} for key `{key}` at line L, column C"
//     and "invalid value: {what was found}, expected {what was wanted} for key ...", the position
//     left out when the value has none;
//   - a TOML date, time or date-time is accepted wherever text is, as the text TOML itself writes
//     for it (2024-03-31);
//   - `parse_toml_document` reports a syntax error as "{description} at line L, column C", and
//     refuses a document whose keys, tables and arrays nest more than 64 levels deep the same way
//     before the TOML library sees it (the library recurses once per level).
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::inputs {

// The root table of a TOML document; throws base::Error with the reader's message, or with
// "keys, tables and arrays nest more than 64 levels deep at line L, column C".
toml::table parse_toml_document(std::string_view text);

[[noreturn]] void throw_toml_invalid_type(const toml::node& node, std::string_view key,
                                          std::string_view expected);

// Text ("a string"), a list of text ("a sequence" of strings), an unsigned integer (`type_name`
// is "usize" or "u64"), a float ("f64"; an integer is taken as the float of the same value) and a
// boolean ("a boolean").
std::string decode_toml_text(const toml::node& node, std::string_view key);
std::vector<std::string> decode_toml_text_list(const toml::node& node, std::string_view key);
uint64_t decode_toml_unsigned(const toml::node& node, std::string_view key, std::string_view type_name);
double decode_toml_float(const toml::node& node, std::string_view key);
bool decode_toml_bool(const toml::node& node, std::string_view key);

}  // namespace tallowmere::inputs
