// What both back ends share: running the model program and reading environment settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/subprocess.h"

namespace tallowmere::llm {

// What is kept of a model program's output: its reply (standard output) up to 16 MiB, far above
// any real answer, and of its standard error the first and the last 4 KiB.
inline constexpr base::CaptureLimits kModelOutputLimits{};

// Runs the program of argv. When it cannot be started, throws `start_failure_message` with the
// reason (the operating system's error, or the refused argument) as its cause. When it writes
// more than the reply limit, it is killed and the call throws "'{program}' wrote more than 16 MiB
// to standard output, far more than any model reply; check which '{program}' comes first on
// PATH".
base::SubprocessResult run_model_program(const std::vector<std::string>& argv,
                                         std::string_view start_failure_message);

// The program's standard error for a failure message: decoded as UTF-8 with invalid sequences
// replaced by U+FFFD, whole, or when it was too long, its first and last 4 KiB around a line
// "[... N bytes of standard error left out ...]".
std::string stderr_for_message(const base::SubprocessResult& result);

// The value of an environment variable as read, or none when it is unset, not valid UTF-8, or
// blank after trimming white space.
std::optional<std::string> env_setting(const char* name);

}  // namespace tallowmere::llm
