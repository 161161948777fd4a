#include "factor_cli/inputs/profiles.h"

#include <toml++/toml.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#include "base/error.h"
#include "base/fmt.h"
#include "base/utf8.h"

namespace tallowmere::inputs {

namespace {

constexpr size_t kDefaultTop = 20;
constexpr uint64_t kDefaultMinRecords = 1;
constexpr size_t kDefaultAutoGroupK = 5;

std::string position_suffix(const toml::node& node) {
  const auto& begin = node.source().begin;
  if (begin.line == 0) return "";
  return base::fmt(" at line {}, column {}", static_cast<uint64_t>(begin.line),
                   static_cast<uint64_t>(begin.column));
}

std::string shortest_float(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// How a decoding error names the value it met, in the words our messages use elsewhere.
std::string describe(const toml::node& node) {
  if (auto s = node.as_string()) {
    std::string out = "string \"";
    out += s->get();
    out += "\"";
    return out;
  }
  if (auto i = node.as_integer()) return base::fmt("integer `{}`", i->get());
  if (auto f = node.as_floating_point()) return "floating point `" + shortest_float(f->get()) + "`";
  if (auto b = node.as_boolean()) return b->get() ? "boolean `true`" : "boolean `false`";
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  if (node.is_date()) return "date";
  if (node.is_time()) return "time";
  return "date-time";
}

[[noreturn]] void invalid_type(const toml::node& node, std::string_view key, std::string_view expected) {
  throw base::Error(base::fmt("invalid type: {}, expected {} for key `{}`{}", describe(node), expected,
                              key, position_suffix(node)));
}

// Text values: strings, and dates or times taken as they are written.
std::optional<std::string> as_text(const toml::node& node) {
  if (auto s = node.as_string()) return s->get();
  if (node.is_date() || node.is_time() || node.is_date_time()) {
    std::ostringstream os;
    node.visit([&os](const auto& v) { os << v; });
    return os.str();
  }
  return std::nullopt;
}

std::vector<std::string> decode_text_list(const toml::node& node, const std::string& key) {
  const toml::array* arr = node.as_array();
  if (arr == nullptr) invalid_type(node, key, "a sequence");
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const toml::node& el : *arr) {
    auto text = as_text(el);
    if (!text) invalid_type(el, key, "a string");
    out.push_back(std::move(*text));
  }
  return out;
}

uint64_t decode_unsigned(const toml::node& node, const std::string& key, std::string_view type_name) {
  auto i = node.as_integer();
  if (i == nullptr) invalid_type(node, key, type_name);
  if (i->get() < 0) {
    throw base::Error(base::fmt("invalid value: {}, expected {} for key `{}`{}", describe(node), type_name,
                                key, position_suffix(node)));
  }
  return static_cast<uint64_t>(i->get());
}

AnalyzeProfile decode_profile(const toml::node& node, const std::string& name) {
  std::string path = "profiles." + name;
  const toml::table* table = node.as_table();
  if (table == nullptr) invalid_type(node, path, "struct AnalyzeProfile");
  AnalyzeProfile p;
  // Keys the record does not declare are ignored.
  for (const auto& [k, v] : *table) {
    std::string_view key = k.str();
    std::string full = path + "." + std::string(key);
    if (key == "group_by") {
      p.group_by = decode_text_list(v, full);
    } else if (key == "metrics") {
      p.metrics = decode_text_list(v, full);
    } else if (key == "where_clauses") {
      p.where_clauses = decode_text_list(v, full);
    } else if (key == "rank_by") {
      auto text = as_text(v);
      if (!text) invalid_type(v, full, "a string");
      p.rank_by = std::move(*text);
    } else if (key == "top") {
      p.top = static_cast<size_t>(decode_unsigned(v, full, "usize"));
    } else if (key == "min_records") {
      p.min_records = decode_unsigned(v, full, "u64");
    } else if (key == "auto_group_k") {
      p.auto_group_k = static_cast<size_t>(decode_unsigned(v, full, "usize"));
    }
  }
  return p;
}

std::string read_profile_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::Error(std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw base::Error(std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!base::is_valid_utf8(text)) throw base::Error("stream did not contain valid UTF-8");
  return text;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Unicode white space at both ends (the profile name is trimmed before it is looked up).
std::string_view trim(std::string_view s) {
  auto ws_len_front = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    auto c = static_cast<unsigned char>(t[0]);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    if (t.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xA0)) return 2;
    if (t.size() >= 3) {
      auto c1 = static_cast<unsigned char>(t[1]);
      auto c2 = static_cast<unsigned char>(t[2]);
      if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                                   // U+1680
      if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;  // U+2000..
      if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                                   // U+205F
      if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                                   // U+3000
    }
    return 0;
  };
  while (size_t n = ws_len_front(s)) s.remove_prefix(n);
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (ws_len_front(s.substr(start)) != s.size() - start) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool equals_ascii_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

ProfileConfigFile parse_profile_config(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    throw base::Error(base::fmt("{} at line {}, column {}", e.description(), static_cast<uint64_t>(begin.line),
                                static_cast<uint64_t>(begin.column)));
  }
  const toml::node* profiles = root.get("profiles");
  if (profiles == nullptr) throw base::Error("missing field `profiles`");
  const toml::table* table = profiles->as_table();
  if (table == nullptr) invalid_type(*profiles, "profiles", "a map");
  ProfileConfigFile file;
  for (const auto& [name, node] : *table) {
    std::string key(name.str());
    file.profiles.emplace(key, decode_profile(node, key));
  }
  return file;
}

std::optional<AnalyzeProfile> builtin_profile(std::string_view lower_name) {
  AnalyzeProfile p;
  if (lower_name == "exec") {
    p.auto_group_k = 3;
    p.top = 12;
    p.min_records = 20;
  } else if (lower_name == "segment") {
    p.min_records = 20;
  } else if (lower_name == "supplier") {
    p.auto_group_k = 3;
    p.min_records = 10;
  } else {
    return std::nullopt;
  }
  return p;
}

cli::AnalyzeArgs fill_from_profile(cli::AnalyzeArgs args, const AnalyzeProfile& profile) {
  if (profile.group_by && args.group_by.empty()) args.group_by = *profile.group_by;
  if (profile.metrics && args.metrics.empty()) args.metrics = *profile.metrics;
  if (profile.where_clauses && args.where.empty()) args.where = *profile.where_clauses;
  if (profile.rank_by && !args.rank_by) args.rank_by = profile.rank_by;
  if (profile.top && args.top == kDefaultTop) args.top = *profile.top;
  if (profile.min_records && args.min_records == kDefaultMinRecords) args.min_records = *profile.min_records;
  if (profile.auto_group_k && args.auto_group_k == kDefaultAutoGroupK) args.auto_group_k = *profile.auto_group_k;
  return args;
}

cli::AnalyzeArgs apply_analyze_profile(cli::AnalyzeArgs args) {
  if (!args.profile) return args;
  const std::string& typed = *args.profile;
  std::string name(trim(typed));

  if (!args.profile_config) {
    auto builtin = builtin_profile(ascii_lower(name));
    if (!builtin) {
      throw base::Error(base::fmt(
          "unknown profile '{}'. Built-ins: exec, segment, supplier. Or pass --profile-config <path.toml>.", typed));
    }
    return fill_from_profile(std::move(args), *builtin);
  }

  const std::string& path = *args.profile_config;
  std::string text;
  try {
    text = read_profile_file(path);
  } catch (const base::Error& e) {
    throw base::Error(base::fmt("failed to read profile config '{}': {}", path, e.message()));
  }
  ProfileConfigFile file;
  try {
    file = parse_profile_config(text);
  } catch (const base::Error& e) {
    throw base::Error(base::fmt("failed to parse profile config '{}': {}", path, e.message()));
  }

  const AnalyzeProfile* found = nullptr;
  if (auto it = file.profiles.find(name); it != file.profiles.end()) {
    found = &it->second;
  } else {
    for (const auto& [key, profile] : file.profiles) {
      if (equals_ascii_fold(key, name)) {
        found = &profile;
        break;
      }
    }
  }
  if (found == nullptr) throw base::Error(base::fmt("profile '{}' not found in {}", typed, path));
  return fill_from_profile(std::move(args), *found);
}

}  // namespace tallowmere::inputs
