// Whole-file reads and writes, and the operating system's error texts.
//
// Callers may rely on:
//   - a failure throws `Error` whose message is exactly the system's description of the error
//     (`system_error_text(errno)`, e.g. "No such file or directory"), with nothing added: callers
//     embed it in their own message ("failed to read csv '{}': {}");
//   - `read_file` reads every byte (a directory fails with "Is a directory");
//   - `write_file` creates the file or truncates an existing one (mode 0666 less the umask) and
//     reports a failed write or close; it never removes anything.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tallowmere::base {

// The system's description of an errno value (strerror).
std::string system_error_text(int errnum);

std::string read_file(const std::filesystem::path& path);

void write_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace tallowmere::base
