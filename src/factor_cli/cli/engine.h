// The command-line engine: commands and options declared as data, one scanner over the
// arguments, and the renderers of help, version and usage errors.
//
// Callers may rely on:
//   - `parse_arguments` is pure: it takes the definition and the arguments (the first being the
//     program path) and returns either the matches or an `Exit` (help, version or a usage error:
//     the stream, the text and the exit status); it writes nothing and never exits;
//   - matched values are already converted to their value type; an absent option with a default
//     holds its default, read through the same value type as a typed value; an absent flag holds
//     false; an absent optional option or list is missing from the matches;
//   - the generated `-h`/`--help` (every command), `-V`/`--version` (commands with a version) and
//     the `help` subcommand (every command with subcommands) are added by the engine, never
//     declared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "factor_cli/cli/styled_text.h"

namespace tallowmere::cli {

// How an option's text is read.
enum class ValueType {
  Path,        // any non-empty argument, not necessarily UTF-8
  Text,        // any UTF-8 text, the empty text included
  Name,        // a column name: UTF-8 text, and one that opens with a double quote is read as one
               // quoted list item (list_items.h)
  Clause,      // a list of clauses: UTF-8 text split into items that keep their quotes for the
               // clause reader (list_items.h)
  Count,       // unsigned machine word
  Unsigned64,  // unsigned 64-bit integer
  Decimal,     // 64-bit floating point
  TrueFalse,   // exactly "true" or "false"; always takes a value
  Flag,        // no value; present means true
  Choice,      // one name of a value set
};

// How often an option may or must be given.
enum class Presence { Required, Defaulted, Optional, List, Flag };

struct OptionDef {
  std::string id;          // field name, e.g. "group_by"
  std::string long_name;   // "group-by"
  std::string value_name;  // "GROUP_BY"
  ValueType type = ValueType::Text;
  Presence presence = Presence::Optional;
  std::string help;  // its text in help, before its default; most options have none
  std::optional<std::string> default_text;
  std::vector<std::string> possible_values;  // Choice (declaration order) and TrueFalse
  std::vector<std::string> aliases;          // Choice: accepted, never listed ("" = none)
  std::vector<std::string> conflicts_with;   // ids of options it excludes
  std::vector<std::string> requires_ids;     // ids of options it needs

  bool takes_value() const { return type != ValueType::Flag; }
};

struct CommandDef {
  std::string name;
  std::optional<std::string> about;
  std::vector<OptionDef> options;
  std::vector<CommandDef> subcommands;
  bool subcommand_required = false;
  bool help_when_empty = false;        // no argument at all after it: its help, status 2
  std::optional<std::string> version;  // root only: -V/--version
  bool is_help = false;                // the generated help subcommand
};

// Adds the generated help subcommand to every command that has subcommands, recursively.
void add_generated_help(CommandDef& command);

struct ChoiceIndex {
  size_t index;
  bool operator==(const ChoiceIndex&) const = default;
};

// One converted value of an option, read with std::get_if and std::visit as the variant it is.
//
// A type of its own, not the bare variant, for its copy. With GCC 12's library, a variant whose
// alternatives are all "never valueless" (a std::string, numbers, a plain struct) takes its
// storage for valid even while a copy is only half-built: when the string's copy throws, the
// half-built copy is destroyed through an index it never set, which the library takes for
// impossible, and the process jumps to a wild address (Clang's build of the same code happens
// not to). A copy here copies the text on its own first and then moves it in, which cannot throw,
// so a failed allocation is a std::bad_alloc like any other.
struct Value : std::variant<std::string, uint64_t, double, bool, ChoiceIndex> {
  using variant::variant;
  Value(const Value& other) : variant(copied(other)) {}
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other) { return *this = Value(other); }
  Value& operator=(Value&&) noexcept = default;
  ~Value() = default;

 private:
  static variant copied(const variant& other) {
    if (const std::string* text = std::get_if<std::string>(&other)) {
      std::string copy = *text;
      return variant(std::move(copy));
    }
    // A number, a flag or a choice: nothing allocates, nothing throws.
    return other;
  }
};

struct Matches {
  std::map<std::string, std::vector<Value>, std::less<>> values;
  std::string subcommand_name;
  std::unique_ptr<Matches> subcommand;

  const std::vector<Value>* find(std::string_view id) const;
};

enum class OutStream { Stdout, Stderr };

struct Exit {
  OutStream stream;
  StyledText text;
  int status;
};

using ScanResult = std::variant<Matches, Exit>;

ScanResult parse_arguments(const CommandDef& root, const std::vector<std::string>& args);

// The text a usage line starts with: the last path component of the program path when it is
// valid UTF-8, else `fallback`.
std::string program_name(const std::vector<std::string>& args, std::string_view fallback);

// "program sub [OPTIONS] --req <REQ> <COMMAND>" for `chain.back()`.
std::string usage_line(const std::string& program, const std::vector<const CommandDef*>& chain);

// The frame of every usage error: "error: " and the text, the extra lines, the optional tip,
// the optional usage block, and the pointer to --help.
StyledText render_usage_error(const StyledText& message, const std::optional<std::string>& usage);

}  // namespace tallowmere::cli
