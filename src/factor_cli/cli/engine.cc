#include "factor_cli/cli/engine.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/cli/text_match.h"
#include "factor_cli/options/list_items.h"

namespace tallowmere::cli {

namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kHelpArgument = "[COMMAND]...";
constexpr std::string_view kHelpArgumentText = "Print help for the subcommand(s)";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// An argument quoted in a usage error: the error is several lines of our own, so the argument is
// escaped where it is quoted; a line feed or a terminal escape in it must not show as such.
std::string shown_argument(std::string_view raw) { return base::escape_control(raw); }

size_t display_width(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// "--top <TOP>" for an option that takes a value, "--k-auto" for a flag.
std::string option_display(const OptionDef& opt) {
  std::string out = "--" + opt.long_name;
  if (opt.takes_value()) out += " <" + opt.value_name + ">";
  return out;
}

using base::join;

// An argument after an option that takes a value is that value unless it looks like an option
// itself: a lone "-" is a value (it conventionally names standard input), any other word that
// starts with "-" is not, so a negative number must be attached with "=".
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

void add_tip(StyledText& message, std::string_view kind, const std::vector<std::string>& similar) {
  if (similar.empty()) return;
  message.add("\n\n  ").add("tip:", Style::Tip);
  if (similar.size() == 1) {
    message.add(" a similar ").add(kind).add(" exists: '").add(similar.front(), Style::Valid).add("'");
    return;
  }
  message.add(" some similar ").add(kind).add("s exist: ");
  for (size_t i = 0; i < similar.size(); ++i) {
    if (i > 0) message.add(", ");
    message.add("'").add(similar[i], Style::Valid).add("'");
  }
}

void add_possible_values(StyledText& message, const OptionDef& opt) {
  message.add("\n  [possible values: ");
  for (size_t i = 0; i < opt.possible_values.size(); ++i) {
    if (i > 0) message.add(", ");
    message.add(opt.possible_values[i], Style::Valid);
  }
  message.add("]");
}

// One entry of a help section: the name column and the text after it.
struct HelpEntry {
  StyledText name;
  size_t name_width;
  std::string text;
};

void render_section(StyledText& out, std::string_view heading, const std::vector<HelpEntry>& entries) {
  out.add("\n").add(heading, Style::Header).add(":", Style::Header).add("\n");
  size_t width = 0;
  for (const HelpEntry& e : entries) width = std::max(width, e.name_width);
  for (const HelpEntry& e : entries) {
    out.add("  ").add(e.name);
    // The texts line up two spaces after the widest name; no trailing blanks, no wrapping.
    if (!e.text.empty()) out.add(std::string(width - e.name_width + 2, ' ')).add(e.text);
    out.add("\n");
  }
}

std::string option_help_text(const OptionDef& opt) {
  std::vector<std::string> parts;
  if (!opt.help.empty()) parts.push_back(opt.help);
  // A flag's registered default ("false") is not shown.
  if (opt.takes_value() && opt.default_text) parts.push_back("[default: " + *opt.default_text + "]");
  if (opt.type == ValueType::Choice || opt.type == ValueType::TrueFalse) {
    parts.push_back("[possible values: " + join(opt.possible_values, ", ") + "]");
  }
  return join(parts, " ");
}

// Defined below, beside usage_line, which it prints first.
StyledText render_help(const std::string& program, const std::vector<const CommandDef*>& chain);

// The parsed values of one argument, or the usage error it causes.
using Converted = std::variant<std::vector<Value>, Exit>;

// The values of an argument that holds one, built in place: a braced list would copy it.
template <class T>
std::vector<Value> one_value(T&& value) {
  std::vector<Value> out;
  out.emplace_back(std::forward<T>(value));
  return out;
}

class Scanner {
 public:
  Scanner(const CommandDef& root, const std::vector<std::string>& args)
      : root_(root), args_(args), program_(program_name(args, "tallowmere")) {}

  ScanResult run();

  // Reads one occurrence's text through the option's value type. Defaults go through here too.
  Converted convert(const OptionDef& opt, const std::string& raw) const;

 private:
  // The readers of `convert`, one per kind of value (the UTF-8 check is done before them).
  Converted convert_path(const OptionDef& opt, const std::string& raw) const;
  Converted convert_text(const OptionDef& opt, const std::string& raw) const;
  Converted convert_name(const OptionDef& opt, const std::string& raw) const;
  Converted convert_unsigned(const OptionDef& opt, const std::string& raw) const;
  Converted convert_decimal(const OptionDef& opt, const std::string& raw) const;
  Converted convert_true_false(const OptionDef& opt, const std::string& raw) const;
  Converted convert_choice(const OptionDef& opt, const std::string& raw) const;

  std::string usage() const { return usage_line(program_, chain_); }

  Exit error(const StyledText& message, bool with_usage) const {
    return Exit{OutStream::Stderr,
                render_usage_error(message, with_usage ? std::optional(usage()) : std::nullopt), 2};
  }
  Exit error_with_usage(const StyledText& message, const std::string& usage) const {
    return Exit{OutStream::Stderr, render_usage_error(message, usage), 2};
  }

  Exit help(OutStream stream, int status, const std::vector<const CommandDef*>& chain) const {
    return Exit{stream, render_help(program_, chain), status};
  }

  Exit version() const {
    StyledText text;
    text.add(root_.name).add(" ").add(*root_.version).add("\n");
    return Exit{OutStream::Stdout, text, 0};
  }

  Exit unexpected_argument(std::string_view shown, const std::vector<std::string>& tip) const {
    StyledText m;
    m.add("unexpected argument '").add(shown_argument(shown), Style::Invalid).add("' found");
    add_tip(m, "argument", tip);
    return error(m, true);
  }

  Exit unrecognized_subcommand(std::string_view word, const CommandDef& where,
                               const std::string& usage) const {
    StyledText m;
    m.add("unrecognized subcommand '").add(shown_argument(word), Style::Invalid).add("'");
    // Every listed subcommand is a candidate, the generated help subcommand included.
    std::vector<std::string> names;
    for (const CommandDef& sub : where.subcommands) names.push_back(sub.name);
    add_tip(m, "subcommand", similar_names(lossy_utf8(word), names));
    return error_with_usage(m, usage);
  }

  Exit value_required(const OptionDef& opt) const {
    StyledText m;
    m.add("a value is required for '")
        .add(option_display(opt), Style::Literal)
        .add("' but none was supplied");
    if (opt.type == ValueType::Choice || opt.type == ValueType::TrueFalse) add_possible_values(m, opt);
    return error(m, false);
  }

  Exit invalid_choice(const OptionDef& opt, std::string_view raw) const {
    StyledText m;
    m.add("invalid value '")
        .add(shown_argument(raw), Style::Invalid)
        .add("' for '")
        .add(option_display(opt), Style::Literal);
    m.add("'");
    add_possible_values(m, opt);
    // Aliases are accepted but never suggested; only the one most similar name is offered.
    std::vector<std::string> similar = similar_names(lossy_utf8(raw), opt.possible_values);
    if (!similar.empty()) add_tip(m, "value", {similar.back()});
    return error(m, false);
  }

  Exit invalid_value(const OptionDef& opt, std::string_view raw, std::string_view reason) const {
    StyledText m;
    m.add("invalid value '")
        .add(shown_argument(raw), Style::Invalid)
        .add("' for '")
        .add(option_display(opt), Style::Literal);
    m.add("': ").add(reason);
    return error(m, false);
  }

  Exit invalid_utf8() const {
    StyledText m;
    m.add("invalid UTF-8 was detected in one or more arguments");
    return error(m, true);
  }

  Exit multiple_use(const OptionDef& opt) const {
    StyledText m;
    m.add("the argument '").add(option_display(opt), Style::Literal).add("' cannot be used multiple times");
    return error(m, true);
  }

  std::optional<Exit> read_long(const CommandDef& cmd, std::string_view arg, size_t& next,
                                Matches& level) const;
  Exit read_short(const CommandDef& cmd, std::string_view arg) const;
  std::optional<Exit> enter_subcommand(const std::string& word, size_t next, Matches*& level);
  Exit missing_subcommand() const;
  Exit help_subcommand(size_t first_name) const;
  std::optional<Exit> validate(const CommandDef& cmd, const Matches& level) const;
  void fill_defaults(const CommandDef& cmd, Matches& level) const;

  const CommandDef& root_;
  const std::vector<std::string>& args_;
  std::string program_;
  std::vector<const CommandDef*> chain_;
};

// Every typed value is read as UTF-8 text first, except a path, which is kept as the bytes the
// system gave, and the values of a fixed set (true/false, a choice), whose refusal names the value
// and lists the possible ones instead.
bool checks_utf8(ValueType type) {
  switch (type) {
    case ValueType::Text:
    case ValueType::Clause:
    case ValueType::Name:
    case ValueType::Count:
    case ValueType::Unsigned64:
    case ValueType::Decimal:
      return true;
    case ValueType::Path:
    case ValueType::TrueFalse:
    case ValueType::Choice:
    case ValueType::Flag:
      return false;
  }
  return false;
}

Converted Scanner::convert(const OptionDef& opt, const std::string& raw) const {
  if (checks_utf8(opt.type) && !base::is_valid_utf8(raw)) return invalid_utf8();
  switch (opt.type) {
    case ValueType::Path:
      return convert_path(opt, raw);
    case ValueType::Text:
    case ValueType::Clause:
      return convert_text(opt, raw);
    case ValueType::Name:
      return convert_name(opt, raw);
    case ValueType::Count:
    case ValueType::Unsigned64:
      return convert_unsigned(opt, raw);
    case ValueType::Decimal:
      return convert_decimal(opt, raw);
    case ValueType::TrueFalse:
      return convert_true_false(opt, raw);
    case ValueType::Choice:
      return convert_choice(opt, raw);
    case ValueType::Flag:
      break;
  }
  TM_CHECK_MSG(false, "a flag has no value to convert");
  return std::vector<Value>{};
}

// Paths are kept as the bytes the system gave; only the empty path is meaningless.
Converted Scanner::convert_path(const OptionDef& opt, const std::string& raw) const {
  if (raw.empty()) return value_required(opt);
  return one_value(raw);
}

// A list option's every occurrence is split into its items (list_items.h), kept verbatim; a
// clause keeps its items' quotes for the clause reader.
Converted Scanner::convert_text(const OptionDef& opt, const std::string& raw) const {
  if (opt.presence != Presence::List) return one_value(raw);
  std::string_view reason;
  std::optional<std::vector<std::string>> items = options::split_list_items(
      raw, &reason, opt.type == ValueType::Clause ? options::ItemQuotes::Keep : options::ItemQuotes::Drop);
  if (!items) return invalid_value(opt, raw, reason);
  std::vector<Value> out;
  for (std::string& item : *items) out.emplace_back(std::move(item));
  return out;
}

Converted Scanner::convert_name(const OptionDef& opt, const std::string& raw) const {
  std::string_view reason;
  std::optional<std::string> name = options::read_single_name(raw, &reason);
  if (!name) return invalid_value(opt, raw, reason);
  return one_value(std::move(*name));
}

// A count must also fit the machine word it is used as.
Converted Scanner::convert_unsigned(const OptionDef& opt, const std::string& raw) const {
  std::string_view reason;
  std::optional<uint64_t> v = base::parse_unsigned(raw, &reason);
  if (!v) return invalid_value(opt, raw, reason);
  if (opt.type == ValueType::Count && *v > std::numeric_limits<size_t>::max()) {
    return invalid_value(opt, raw, base::kIntTooLarge);
  }
  return one_value(*v);
}

Converted Scanner::convert_decimal(const OptionDef& opt, const std::string& raw) const {
  std::string_view reason;
  std::optional<double> v = base::parse_decimal(raw, &reason);
  if (!v) return invalid_value(opt, raw, reason);
  return one_value(*v);
}

// An empty true/false value is reported like an empty value-set value: "a value is required"
// with the two possible values.
Converted Scanner::convert_true_false(const OptionDef& opt, const std::string& raw) const {
  if (raw.empty()) return value_required(opt);
  if (raw != "true" && raw != "false") return invalid_choice(opt, raw);
  return one_value(raw == "true");
}

// The index of the possible value, or of the alias, that `piece` names exactly; none for text
// that is not UTF-8, which no name is.
std::optional<size_t> choice_named(const OptionDef& opt, const std::string& piece) {
  std::optional<size_t> found;
  if (!base::is_valid_utf8(piece)) return found;
  for (size_t i = 0; i < opt.possible_values.size() && !found; ++i) {
    if (opt.possible_values[i] == piece) found = i;
    if (i < opt.aliases.size() && !opt.aliases[i].empty() && opt.aliases[i] == piece) found = i;
  }
  return found;
}

// A list of choices is split into its pieces first. A refused piece refuses the whole command
// line, and the report names only that piece.
Converted Scanner::convert_choice(const OptionDef& opt, const std::string& raw) const {
  std::string_view reason;
  std::optional<std::vector<std::string>> pieces = opt.presence == Presence::List
                                                       ? options::split_list_items(raw, &reason)
                                                       : std::vector<std::string>{raw};
  if (!pieces) return invalid_value(opt, raw, reason);
  std::vector<Value> out;
  for (const std::string& piece : *pieces) {
    if (piece.empty()) return value_required(opt);
    std::optional<size_t> found = choice_named(opt, piece);
    if (!found) return invalid_choice(opt, piece);
    out.emplace_back(ChoiceIndex{*found});
  }
  return out;
}

std::optional<Exit> Scanner::read_long(const CommandDef& cmd, std::string_view arg, size_t& next,
                                       Matches& level) const {
  std::string_view body = arg.substr(2);
  size_t eq = body.find('=');
  std::string_view name = body.substr(0, eq);
  std::optional<std::string> attached;
  if (eq != std::string_view::npos) attached = std::string(body.substr(eq + 1));

  auto unexpected_value = [&](std::string_view shown_option) {
    StyledText m;
    m.add("unexpected value '").add(shown_argument(*attached), Style::Invalid).add("' for '");
    m.add(shown_option, Style::Literal).add("' found; no more were expected");
    return error(m, true);
  };

  // The generated flags come first: no declared option shares their names.
  if (name == "help" && !cmd.is_help) {
    if (attached) return unexpected_value("--help");
    return help(OutStream::Stdout, 0, chain_);
  }
  if (name == "version" && cmd.version) {
    if (attached) return unexpected_value("--version");
    return version();
  }

  const OptionDef* opt = nullptr;
  for (const OptionDef& o : cmd.options) {
    if (o.long_name == name) {
      opt = &o;
      break;
    }
  }
  if (opt == nullptr) {
    // Tips compare the word without its "--" and without any "=value" against the long names
    // without "--"; the tip shows the "--" form. The argument itself is shown as typed.
    std::vector<std::string> names;
    for (const OptionDef& o : cmd.options) names.push_back(o.long_name);
    if (!cmd.is_help) names.push_back("help");
    if (cmd.version) names.push_back("version");
    std::vector<std::string> similar = similar_names(lossy_utf8(name), names);
    std::vector<std::string> tip;
    if (!similar.empty()) tip.push_back("--" + similar.back());
    return unexpected_argument(arg, tip);
  }

  const bool present = level.values.contains(opt->id);
  if (opt->type == ValueType::Flag) {
    // A value attached to a flag is refused rather than silently ignored.
    if (attached) return unexpected_value(option_display(*opt));
    if (present) return multiple_use(*opt);
    level.values[opt->id].emplace_back(true);
    return std::nullopt;
  }

  std::optional<std::string> raw = std::move(attached);
  if (!raw && next < args_.size() && !looks_like_option(args_[next])) raw = args_[next++];
  if (!raw) return value_required(*opt);
  if (present && opt->presence != Presence::List) return multiple_use(*opt);

  Converted converted = convert(*opt, *raw);
  if (Exit* e = std::get_if<Exit>(&converted)) return std::move(*e);
  std::vector<Value>& values = level.values[opt->id];
  for (Value& v : std::get<std::vector<Value>>(converted)) values.push_back(std::move(v));
  return std::nullopt;
}

// `help [COMMAND]...`: the help of the command the names lead to, from where `help` stands.
Exit Scanner::help_subcommand(size_t first_name) const {
  std::vector<const CommandDef*> target = chain_;
  target.pop_back();  // the help subcommand itself
  bool names_only = false;
  for (size_t i = first_name; i < args_.size(); ++i) {
    const std::string& word = args_[i];
    if (!names_only && word == "--") {
      names_only = true;
      continue;
    }
    if (!names_only && looks_like_option(word)) return unexpected_argument(word, {});
    const CommandDef& where = *target.back();
    const CommandDef* found = nullptr;
    for (const CommandDef& sub : where.subcommands) {
      if (sub.name == word) found = &sub;
    }
    if (found == nullptr) return unrecognized_subcommand(word, where, usage_line(program_, target));
    target.push_back(found);
  }
  return help(OutStream::Stdout, 0, target);
}

// Checks that need the whole command line: exclusions and requirements, then missing required
// options. (Scan-time errors and help have already been handled in argument order.)
std::optional<Exit> Scanner::validate(const CommandDef& cmd, const Matches& level) const {
  auto given = [&](const OptionDef& o) { return level.values.contains(o.id); };
  auto excludes = [](const OptionDef& a, const OptionDef& b) {
    return std::find(a.conflicts_with.begin(), a.conflicts_with.end(), b.id) != a.conflicts_with.end();
  };

  // The error names the first given option, in declaration order, that has a given partner,
  // and lists its given partners in declaration order. Exclusion works both ways.
  for (const OptionDef& a : cmd.options) {
    if (!given(a)) continue;
    std::vector<const OptionDef*> partners;
    for (const OptionDef& b : cmd.options) {
      if (&a != &b && given(b) && (excludes(a, b) || excludes(b, a))) partners.push_back(&b);
    }
    if (partners.empty()) continue;
    StyledText m;
    m.add("the argument '").add(option_display(a), Style::Literal).add("' cannot be used with");
    if (partners.size() == 1) {
      m.add(" '").add(option_display(*partners.front()), Style::Literal).add("'");
    } else {
      m.add(":");
      for (const OptionDef* p : partners) m.add("\n  ").add(option_display(*p), Style::Literal);
    }
    return error(m, true);
  }

  auto missing_error = [&](const std::vector<const OptionDef*>& missing) {
    StyledText m;
    m.add("the following required arguments were not provided:");
    for (const OptionDef* o : missing) m.add("\n  ").add(option_display(*o), Style::Literal);
    return error(m, true);
  };

  std::vector<const OptionDef*> needed;
  for (const OptionDef& a : cmd.options) {
    if (!given(a)) continue;
    for (const std::string& id : a.requires_ids) {
      for (const OptionDef& b : cmd.options) {
        if (b.id == id && !given(b) && std::find(needed.begin(), needed.end(), &b) == needed.end()) {
          needed.push_back(&b);
        }
      }
    }
  }
  if (!needed.empty()) return missing_error(needed);

  std::vector<const OptionDef*> missing;
  for (const OptionDef& o : cmd.options) {
    if (o.presence == Presence::Required && !given(o)) missing.push_back(&o);
  }
  if (!missing.empty()) return missing_error(missing);
  return std::nullopt;
}

// Absent options with a default get it, read through their value type exactly as if typed.
void Scanner::fill_defaults(const CommandDef& cmd, Matches& level) const {
  for (const OptionDef& o : cmd.options) {
    if (level.values.contains(o.id)) continue;
    if (o.type == ValueType::Flag) {
      level.values[o.id].emplace_back(false);
      continue;
    }
    if (!o.default_text) continue;
    Converted converted = convert(o, *o.default_text);
    TM_CHECK_MSG(std::holds_alternative<std::vector<Value>>(converted),
                 "a registered default does not parse through its own value type");
    level.values[o.id] = std::get<std::vector<Value>>(std::move(converted));
  }
}

// The words of the command line in order; the first that ends the scan (help, version, a usage
// error) is the result. Then the checks that need the whole line, and the defaults.
ScanResult Scanner::run() {
  chain_ = {&root_};
  Matches top;
  Matches* level = &top;

  // A bare invocation shows the help instead of an error, on standard error with status 2.
  if (args_.size() <= 1 && root_.help_when_empty) return help(OutStream::Stderr, 2, chain_);

  size_t next = 1;
  while (next < args_.size()) {
    const std::string& arg = args_[next++];
    if (arg == "--") {
      // "--" ends option parsing; no command takes positional words, so any word after it is an
      // unexpected argument.
      if (next < args_.size()) return unexpected_argument(args_[next], {});
      break;
    }
    std::optional<Exit> exit;
    if (starts_with(arg, "--")) {
      exit = read_long(*chain_.back(), arg, next, *level);
    } else if (looks_like_option(arg)) {
      exit = read_short(*chain_.back(), arg);
    } else {
      exit = enter_subcommand(arg, next, level);
    }
    if (exit) return std::move(*exit);
  }

  const CommandDef& leaf = *chain_.back();
  if (leaf.subcommand_required && level->subcommand == nullptr) return missing_subcommand();
  if (std::optional<Exit> e = validate(leaf, *level)) return std::move(*e);
  fill_defaults(leaf, *level);
  return top;
}

// Options are long-only: -h and -V are the only one-letter names, and any other single-dash word
// is unexpected, without a tip.
Exit Scanner::read_short(const CommandDef& cmd, std::string_view arg) const {
  if (arg == "-h") return help(OutStream::Stdout, 0, chain_);
  if (arg == "-V" && cmd.version) return version();
  return unexpected_argument(arg, {});
}

// A word that is not an option names a subcommand of the current command, exactly: no
// abbreviations, aliases or case folding. Its matches go one level down; the help subcommand
// reads the rest of the line itself. A word inside a command without subcommands is a stray one.
std::optional<Exit> Scanner::enter_subcommand(const std::string& word, size_t next, Matches*& level) {
  const CommandDef& cmd = *chain_.back();
  if (cmd.subcommands.empty()) return unexpected_argument(word, {});
  const CommandDef* sub = nullptr;
  for (const CommandDef& s : cmd.subcommands) {
    if (s.name == word) sub = &s;
  }
  if (sub == nullptr) return unrecognized_subcommand(word, cmd, usage());
  chain_.push_back(sub);
  if (sub->is_help) return help_subcommand(next);
  level->subcommand_name = sub->name;
  level->subcommand = std::make_unique<Matches>();
  level = level->subcommand.get();
  if (next >= args_.size() && sub->help_when_empty) return help(OutStream::Stderr, 2, chain_);
  return std::nullopt;
}

// Arguments were given (so no help was shown) but none chose a subcommand, as in
// "tallowmere --".
Exit Scanner::missing_subcommand() const {
  const CommandDef& leaf = *chain_.back();
  StyledText m;
  std::string path = program_;
  for (size_t i = 1; i < chain_.size(); ++i) path += " " + chain_[i]->name;
  std::vector<std::string> names;
  for (const CommandDef& s : leaf.subcommands) names.push_back(s.name);
  m.add("'").add(path, Style::Literal).add("' requires a subcommand but one was not provided");
  m.add("\n  [subcommands: ").add(join(names, ", ")).add("]");
  return error(m, true);
}

}  // namespace

void add_generated_help(CommandDef& command) {
  if (command.subcommands.empty()) return;
  for (CommandDef& sub : command.subcommands) add_generated_help(sub);
  CommandDef help;
  help.name = "help";
  help.about = std::string(kHelpAbout);
  help.is_help = true;
  command.subcommands.push_back(std::move(help));
}

const std::vector<Value>* Matches::find(std::string_view id) const {
  auto it = values.find(id);
  return it == values.end() ? nullptr : &it->second;
}

ScanResult parse_arguments(const CommandDef& root, const std::vector<std::string>& args) {
  Scanner scanner(root, args);
  return scanner.run();
}

std::string program_name(const std::vector<std::string>& args, std::string_view fallback) {
  if (args.empty()) return std::string(fallback);
  // The last component of the path as a path reads it: repeated and trailing "/" and "."
  // components are no components ("bin/tm/" and "bin/tm/." both end in "tm"); a path that ends
  // in ".." or has no name at all ("/", ".") names no program.
  std::string_view path = args.front();
  std::string_view last;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(start, slash - start);
    if (!piece.empty() && piece != ".") last = piece;
    start = slash + 1;
  }
  if (last.empty() || last == ".." || !base::is_valid_utf8(last)) return std::string(fallback);
  return std::string(last);
}

std::string usage_line(const std::string& program, const std::vector<const CommandDef*>& chain) {
  TM_CHECK(!chain.empty());
  std::string line = program;
  for (size_t i = 1; i < chain.size(); ++i) line += " " + chain[i]->name;
  const CommandDef& cmd = *chain.back();
  if (cmd.is_help) return line + " " + std::string(kHelpArgument);
  // The generated help and version flags do not count as options here.
  bool has_optional = std::any_of(cmd.options.begin(), cmd.options.end(),
                                  [](const OptionDef& o) { return o.presence != Presence::Required; });
  if (has_optional) line += " [OPTIONS]";
  for (const OptionDef& o : cmd.options) {
    if (o.presence == Presence::Required) line += " " + option_display(o);
  }
  if (cmd.subcommand_required) line += " <COMMAND>";
  return line;
}

namespace {

// The help of `chain.back()` (the chain runs from the root to the command), as printed.
StyledText render_help(const std::string& program, const std::vector<const CommandDef*>& chain) {
  const CommandDef& cmd = *chain.back();
  StyledText out;
  if (cmd.about) out.add(*cmd.about).add("\n\n");
  out.add("Usage:", Style::Header).add(" ").add(usage_line(program, chain)).add("\n");

  if (!cmd.subcommands.empty()) {
    std::vector<HelpEntry> entries;
    for (const CommandDef& sub : cmd.subcommands) {
      StyledText name;
      name.add(sub.name, Style::Literal);
      entries.push_back(HelpEntry{name, display_width(sub.name), sub.about.value_or("")});
    }
    render_section(out, "Commands", entries);
  }

  if (cmd.is_help) {
    // The help subcommand takes subcommand names and has no options of its own, not even -h:
    // its help is "Usage: <program> help [COMMAND]..." with an Arguments section only.
    StyledText name;
    name.add(kHelpArgument, Style::Literal);
    render_section(out, "Arguments",
                   {HelpEntry{name, display_width(kHelpArgument), std::string(kHelpArgumentText)}});
    return out;
  }

  std::vector<HelpEntry> entries;
  for (const OptionDef& o : cmd.options) {
    // Long-only options are indented so that their "--" lines up with that of "--help".
    StyledText name;
    name.add("    ").add("--" + o.long_name, Style::Literal);
    size_t width = 4 + 2 + display_width(o.long_name);
    if (o.takes_value()) {
      std::string value = " <" + o.value_name + ">";
      name.add(value);
      width += display_width(value);
    }
    entries.push_back(HelpEntry{name, width, option_help_text(o)});
  }
  StyledText help_name;
  help_name.add("-h", Style::Literal).add(", ").add("--help", Style::Literal);
  entries.push_back(HelpEntry{help_name, 10, "Print help"});
  if (cmd.version) {
    StyledText version_name;
    version_name.add("-V", Style::Literal).add(", ").add("--version", Style::Literal);
    entries.push_back(HelpEntry{version_name, 13, "Print version"});
  }
  render_section(out, "Options", entries);
  return out;
}

}  // namespace

StyledText render_usage_error(const StyledText& message, const std::optional<std::string>& usage) {
  StyledText out;
  out.add("error:", Style::Error).add(" ").add(message).add("\n");
  if (usage) out.add("\n").add("Usage:", Style::Header).add(" ").add(*usage).add("\n");
  out.add("\nFor more information, try '").add("--help", Style::Literal).add("'.\n");
  return out;
}

}  // namespace tallowmere::cli
