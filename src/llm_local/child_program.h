// What both back ends share: running the model program and reading environment settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/subprocess.h"

namespace tallowmere::llm_local {

// Runs the program of argv. When it cannot be started, throws `start_failure_message` with the
// reason (the operating system's error, or the refused argument) as its cause.
base::SubprocessResult run_model_program(const std::vector<std::string>& argv,
                                         std::string_view start_failure_message);

// The value of an environment variable as read, or none when it is unset, not valid UTF-8, or
// blank after trimming white space.
std::optional<std::string> env_setting(const char* name);

}  // namespace tallowmere::llm_local
