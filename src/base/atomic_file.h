// Output files that replace an earlier file only once they are complete.
//
// A report, profile or artifact written in place would be truncated first, so a write cut short
// (a full disk, a file-size limit, Ctrl-C) would leave half a file where a complete one was. An
// `AtomicFile` writes into a new temporary file in the same folder and renames it over the
// target in `commit()`; until then the earlier file is untouched.
//
// Callers may rely on:
//   - the temporary file is named "." + (the start of) the target's name + ".<pid>.<n>.tmp",
//     created exclusively (O_EXCL|O_NOFOLLOW, so nothing of that name is truncated or followed);
//     it is removed when the `AtomicFile` is destroyed without a successful `commit()` (an
//     exception, an early return) and when the process is ended by SIGINT, SIGTERM or SIGHUP
//     (signals.h) — a failed or interrupted write leaves neither a partial file nor a temporary
//     one behind;
//   - the new file gets the permission bits of the file it replaces, or those a plain create
//     would give (0666 less the umask) when there is none; owner and group are the writer's;
//   - where the write lands is `write_target` (files.h): a target that is a symbolic link stays
//     a link, the file it leads to is replaced (a dangling link's target is created); other names
//     (hard links) of a replaced file keep the old text;
//   - a device, a named pipe or a socket is written where it is, and one of the tool's own
//     descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N) through that descriptor, at its
//     offset and in its mode, so `--out /dev/stdout >> log` appends to the log; nothing is ever
//     renamed over either. A directory fails with "Is a directory";
//   - a file the user could not write in place (`write_protected`, files.h) is refused with
//     `Create` and "Permission denied" before anything is written, rather than replaced;
//   - a target that cannot be renamed over because it is a mount point of its own (a
//     bind-mounted single file) is written in place once complete, without the rename's
//     protection against a write cut short;
//   - there is no fsync: the rename protects readers and earlier files from a tool that stops
//     part-way, which is the failure this guards against; it does not promise durability across
//     a power loss;
//   - failures throw `SystemError` (files.h) with the target's path: `Create` when the temporary
//     file cannot be made (no folder, no permission to create files in it), `Write` when a write,
//     the close or the rename fails. A folder that does not let us create files fails even when
//     the target itself is writable.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/fd.h"
#include "base/signals.h"

namespace tallowmere::base {

class AtomicFile {
 public:
  // Opens the file that will replace `path`. Throws SystemError.
  static AtomicFile create(const std::filesystem::path& path);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Writes bytes (unbuffered). Throws SystemError(Write).
  void write(std::string_view bytes);

  // Closes the file and puts it in place of the target. Throws SystemError(Write); the temporary
  // file is gone afterwards either way.
  void commit();

  // The path given to `create`.
  const std::filesystem::path& path() const { return path_; }

 private:
  AtomicFile(std::filesystem::path path, std::filesystem::path target, std::filesystem::path temp, Fd fd,
             RemoveOnSignal guard);
  [[noreturn]] void fail(int errnum);

  std::filesystem::path path_;    // as given, for messages
  std::filesystem::path target_;  // the file that is replaced (links resolved)
  std::filesystem::path temp_;    // empty when writing directly
  Fd fd_;
  RemoveOnSignal guard_;
};

}  // namespace tallowmere::base
