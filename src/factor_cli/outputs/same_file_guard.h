// Refusing outputs that would overwrite an input, each other, or a file the user protected.
//
// A report written over its own input replaces the data with the report and still reports
// success, two outputs that land in one file leave only the last while both are announced, and
// a report the user made read-only would be replaced by the rename that writes it.
// Every command that writes files checks its outputs here before it writes (or creates a folder
// for) any of them.
//
// Callers may rely on:
//   - two paths are the same file when `base::same_file` says so: the same device and inode when
//     both exist (symbolic and hard links included), otherwise the same path once every link is
//     followed, a dangling one included (`ln -s r.md r.json` makes r.json and r.md one file);
//   - an output written where it is (a device such as /dev/null, a named pipe, or one of the
//     tool's own descriptors such as /dev/stdout or /dev/fd/7) is compared with the inputs by the
//     file it is open on, device and inode: `--out /dev/stdout >> in.csv` (or `1<> in.csv`, or
//     `--out /dev/fd/7 7>> in.csv`) is refused like `--out in.csv`. Only a terminal or another
//     character device, or a socket, may be both an input and an output: what is written there
//     does not change what is read. Such outputs never clash with each other;
//   - outputs are checked against every input first, in the order given, then against each
//     other, then for write protection (`base::write_protected`); the first clash throws one
//     base::Error naming the options and the paths:
//       "--out 'd.csv' is the same file as --input 'd.csv'; choose another output path"
//       "--out 'r.md' and --out 'r.json' are the same file; choose another output path"
//       "--out 'r.md' is read-only; make it writable or choose another output path"
//     Paths are shown as the user gave them (or as the command derived them), not resolved;
//   - `refuse_shared_outputs` is the check of outputs against each other alone, for a command
//     that words some clashes its own way (analyze-suggest) before the checks above;
//   - `refuse_one_stream_twice` refuses two inputs that are one file other than a regular file or
//     a directory (a pipe, /dev/stdin named twice, a FIFO, a terminal, a device), as `file_id`
//     finds them: such a file yields its bytes once, so two readers split them between them, in a
//     way that changes from run to run. Two paths of one regular file are read whole, each. The
//     first such pair, in the order given, throws
//       "--base '/dev/stdin' and --new '/dev/fd/0' are one stream, which can be read only once;
//        save it to a file and pass that file to both"
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "factor_cli/outputs/report_files.h"

namespace tallowmere::outputs {

// A file a command reads or writes, with the option that names it ("--input", "--out") or, for a
// path the user did not give, a description ("the default output").
struct NamedFile {
  std::string option;
  std::filesystem::path path;
};

// Appends `path` under `option` when it is given.
void add_named_file(std::vector<NamedFile>& files, std::string option,
                    const std::optional<std::string>& path);

// The files of a report (markdown, JSON, HTML), all under one option.
std::vector<NamedFile> named_report_files(const ReportFiles& files, const std::string& option);
// The files of a report under "--out" when the user gave it, else under "the default output".
std::vector<NamedFile> named_out_files(const ReportFiles& files, const std::optional<std::string>& out);

// Throws when an output is the same file as an input or as another output, or is read-only.
void refuse_unsafe_outputs(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs);

// The refusal of two outputs that are one file, in the command's words; no text lets the pair
// pass.
using OutputClash =
    std::function<std::optional<std::string>(const NamedFile& first, const NamedFile& second)>;

// Throws when two inputs are one stream (see above); before anything is read.
void refuse_one_stream_twice(const std::vector<NamedFile>& inputs);

// Checks each output against every later one, in order, and throws base::Error with the text of
// `clash` for the first pair that `base::same_file` finds to be one file and `clash` refuses.
void refuse_shared_outputs(const std::vector<NamedFile>& outputs, const OutputClash& clash);

}  // namespace tallowmere::outputs
