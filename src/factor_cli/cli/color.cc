/*
 * Decides terminal styling: color_enabled takes the terminal flag and a variable lookup as
 * arguments so tests can supply any environment, while color_enabled_for_fd passes isatty's answer
 * and std::getenv.
 */
#include "factor_cli/cli/color.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace tallowmere::cli {

bool color_enabled(bool is_terminal, const std::function<const char*(const char*)>& getenv) {
  // Files and pipes always get the plain text, whatever the environment asks for.
  if (!is_terminal) return false;
  auto value = [&](const char* name) -> const char* { return getenv(name); };
  const char* no_color = value("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* force = value("CLICOLOR_FORCE");
  // The order of checks sets precedence: NO_COLOR=1 beats CLICOLOR_FORCE=1, which beats
  // CLICOLOR=0. An empty CLICOLOR_FORCE is not "0", so it forces styling.
  if (force != nullptr && std::string_view(force) != "0") return true;
  const char* clicolor = value("CLICOLOR");
  if (clicolor != nullptr && std::string_view(clicolor) == "0") return false;
  const char* term = value("TERM");
  const bool term_has_color = term != nullptr && std::string_view(term) != "dumb";
  return term_has_color || clicolor != nullptr || value("CI") != nullptr;
}

bool color_enabled_for_fd(int fd) {
  return color_enabled(::isatty(fd) == 1, [](const char* name) { return std::getenv(name); });
}

}  // namespace tallowmere::cli
