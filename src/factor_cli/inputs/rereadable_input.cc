#include "factor_cli/inputs/rereadable_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/tempfile.h"

namespace tallowmere::inputs {

namespace {

// What `path` names (stat follows links, so /dev/stdin is what fd 0 is): a regular file, or
// something a second open may not see the same bytes of, anything that exists and is neither a
// regular file nor a directory.
struct PathKind {
  bool regular = false;
  bool stream = false;
};

PathKind kind_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {S_ISREG(st.st_mode), !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)};
}

// `reason` is the system's text that the temporary file reported.
[[noreturn]] void copy_failed(const std::filesystem::path& path, const std::string& reason) {
  throw base::Error(base::fmt(
      "failed to copy the stream '{}' to a temporary file: {}; set TMPDIR to a writable directory or pass "
      "a regular file",
      base::path_text(path), reason));
}

}  // namespace

RereadableInput::RereadableInput(const std::filesystem::path& path, bool reopened) : path_(path) {
  const PathKind kind = kind_of(path);
  reopens_the_file_ = kind.regular;
  if (!reopened || !kind.stream) return;
  base::Fd input;
  try {
    input = base::open_to_read(path);
  } catch (const base::SystemError&) {
    return;  // the reader opens it again and reports the failure in its own words
  }

  // The temporary file's failures are the copy's; the stream's own read failure is not.
  auto on_copy = [&](auto&& step) {
    try {
      step();
    } catch (const base::Error& e) {
      copy_failed(path, e.message());
    }
  };
  std::optional<base::ExclusiveFile> copy;
  on_copy([&] { copy.emplace(base::ExclusiveFile::create_unique("tallowmere_input_copy_", ".csv")); });
  path_ = copy->path();
  copied_ = true;
  // Registered before the file's own guard goes (at close): an interrupted run leaves no copy.
  remove_on_signal_ = base::RemoveOnSignal(path_.native());
  // A failure below leaves the copy incomplete, and an incomplete ExclusiveFile removes its file
  // when it goes (base/tempfile.h): nothing is left behind although this destructor never runs.
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = base::read_some(input.get(), buffer, sizeof buffer);
    if (n < 0) throw base::Error(base::system_error_text(errno));
    if (n == 0) break;
    on_copy([&] { copy->write(std::string_view(buffer, static_cast<size_t>(n))); });
  }
  on_copy([&] { copy->close(); });
}

RereadableInput::RereadableInput(RereadableInput&& other) noexcept
    : path_(std::move(other.path_)),
      reopens_the_file_(other.reopens_the_file_),
      copied_(std::exchange(other.copied_, false)),
      remove_on_signal_(std::move(other.remove_on_signal_)) {}

RereadableInput& RereadableInput::operator=(RereadableInput&& other) noexcept {
  if (this != &other) {
    remove_copy();
    path_ = std::move(other.path_);
    reopens_the_file_ = other.reopens_the_file_;
    copied_ = std::exchange(other.copied_, false);
    remove_on_signal_ = std::move(other.remove_on_signal_);
  }
  return *this;
}

RereadableInput::~RereadableInput() { remove_copy(); }

void RereadableInput::remove_copy() {
  if (!copied_) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  remove_on_signal_.release();
  copied_ = false;
}

}  // namespace tallowmere::inputs
