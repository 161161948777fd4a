#include "base/error.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "base/strings.h"

namespace tallowmere::base {

bool backtrace_capture_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("TALLOWMERE_BACKTRACE");
    return v != nullptr && std::string_view(v) != "0";
  }();
  return enabled;
}

std::string capture_backtrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += std::to_string(i);
    out += ": ";
    out += symbols ? symbols.get()[i] : "?";
    out += '\n';
  }
  return out;
}

Error::Error(std::string message) : message_(std::move(message)) {
  if (backtrace_capture_enabled()) backtrace_ = capture_backtrace();
}

OutOfMemory::OutOfMemory(std::string_view doing) : text_("out of memory while ") { text_ += doing; }

std::string out_of_memory_message(const std::bad_alloc& e) {
  const auto* known = dynamic_cast<const OutOfMemory*>(&e);
  std::string message = known != nullptr ? known->what() : "out of memory";
  message += kOutOfMemoryHint;
  return message;
}

void rethrow_with_context(std::string message) { std::throw_with_nested(Error(std::move(message))); }

namespace {

void collect(const std::exception& e, std::vector<std::string>& out) {
  out.emplace_back(e.what());
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    collect(cause, out);
  } catch (...) {
    out.emplace_back("unknown error");
  }
}

// Splits at "\n"; an empty text is one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

std::vector<std::string> error_chain(const std::exception& e) {
  std::vector<std::string> out;
  collect(e, out);
  return out;
}

std::string error_text(const std::exception& e) {
  std::string out;
  for (const auto& m : error_chain(e)) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::string render_failure_report(std::string_view message, const std::vector<std::string>& causes,
                                  const std::optional<std::string>& backtrace) {
  std::string out = "Error: ";
  out += message;
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    for (size_t i = 0; i < causes.size(); ++i) {
      bool first = true;
      for (std::string_view line : split_lines(causes[i])) {
        out += '\n';
        if (causes.size() == 1) {
          out += "    ";
        } else if (first) {
          std::string index = std::to_string(i);
          if (index.size() < 5) out.append(5 - index.size(), ' ');
          out += index;
          out += ": ";
        } else {
          out += "       ";
        }
        out += line;
        first = false;
      }
    }
  }
  if (backtrace) {
    std::string bt = *backtrace;
    while (!bt.empty() && (bt.back() == ' ' || bt.back() == '\n' || bt.back() == '\t' || bt.back() == '\r')) {
      bt.pop_back();
    }
    out += "\n\n";
    if (bt.rfind("stack backtrace:", 0) == 0) {
      bt[0] = 'S';
      out += bt;
    } else {
      out += "Stack backtrace:\n";
      out += bt;
    }
  }
  out += '\n';
  return out;
}

std::string render_failure_report(const std::exception& e) {
  std::vector<std::string> chain = error_chain(e);
  // Messages quote outside text as they got it (a TOML value, a CSV header, a child's standard
  // error); callers that fold a message into a report or pick a line from it need it raw. What
  // reaches the terminal is escaped here, message by message, so each message stays one line
  // under the report's own layout and no escape sequence from data reaches the terminal. The line
  // ends that close a message (a child's standard error ends in one) say nothing and are left out.
  for (std::string& message : chain) {
    std::string_view text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    message = escape_control(text);
  }
  std::vector<std::string> causes(chain.begin() + 1, chain.end());
  std::optional<std::string> bt;
  if (const auto* err = dynamic_cast<const Error*>(&e)) bt = err->backtrace();
  return render_failure_report(chain.front(), causes, bt);
}

}  // namespace tallowmere::base
