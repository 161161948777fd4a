#include "factor_cli/outputs/same_file_guard.h"

#include <sys/stat.h>

#include <optional>

#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace tallowmere::outputs {

namespace {

// Writing to a device, a pipe or an open descriptor replaces nothing, and a directory is not
// written at all, so such an output never clashes with another output.
bool replaces_a_file(const std::filesystem::path& path) {
  return base::write_target(path).kind == base::WriteTarget::Kind::File;
}

// Whether writing `out` would put the report into what reading `in` gives. A file that the
// report replaces is compared by path as well (`base::same_file`: a link, a path still to be
// made). What is written where it is (one of the tool's descriptors, a device, a named pipe) is
// compared by what it is open on: `--out /dev/stdout` with standard output appended to the input
// (`>> in.csv`, `1<> in.csv`) writes into the input. A terminal or another character device, or a
// socket, is both read and written without one changing the other, so sharing one is no clash.
bool writes_into(const std::filesystem::path& out, const std::filesystem::path& in) {
  const base::WriteTarget target = base::write_target(out);
  switch (target.kind) {
    case base::WriteTarget::Kind::File:
      return base::same_file(out, in);
    case base::WriteTarget::Kind::Directory:
      return false;
    case base::WriteTarget::Kind::Device:
    case base::WriteTarget::Kind::Descriptor:
      break;
  }
  const std::optional<base::FileId> written = base::file_id(target);
  const std::optional<base::FileId> read = base::file_id(in);
  return written && read && written->same_file_as(*read) && written->type != S_IFCHR &&
         written->type != S_IFSOCK;
}

}  // namespace

void add_named_file(std::vector<NamedFile>& files, std::string option,
                    const std::optional<std::string>& path) {
  if (path) files.push_back(NamedFile{std::move(option), std::filesystem::path(*path)});
}

std::vector<NamedFile> named_report_files(const ReportFiles& files, const std::string& option) {
  std::vector<NamedFile> named;
  for (const auto& path : {files.markdown, files.json, files.html}) {
    if (path) named.push_back(NamedFile{option, *path});
  }
  return named;
}

std::vector<NamedFile> named_out_files(const ReportFiles& files, const std::optional<std::string>& out) {
  return named_report_files(files, out ? "--out" : "the default output");
}

void refuse_unsafe_outputs(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs) {
  for (const NamedFile& out : outputs) {
    for (const NamedFile& in : inputs) {
      if (writes_into(out.path, in.path)) {
        throw base::Error(base::fmt("{} '{}' is the same file as {} '{}'; choose another output path",
                                    out.option, base::path_text(out.path), in.option,
                                    base::path_text(in.path)));
      }
    }
  }
  refuse_shared_outputs(
      outputs, [](const NamedFile& first, const NamedFile& second) -> std::optional<std::string> {
        if (!replaces_a_file(first.path)) return std::nullopt;
        return base::fmt("{} '{}' and {} '{}' are the same file; choose another output path", first.option,
                         base::path_text(first.path), second.option, base::path_text(second.path));
      });
  // Replacing the file by a rename would get past the protection that writing it in place meets.
  for (const NamedFile& out : outputs) {
    const base::WriteTarget target = base::write_target(out.path);
    if (target.kind == base::WriteTarget::Kind::File && base::write_protected(target.path)) {
      throw base::Error(base::fmt("{} '{}' is read-only; make it writable or choose another output path",
                                  out.option, base::path_text(out.path)));
    }
  }
}

void refuse_one_stream_twice(const std::vector<NamedFile>& inputs) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::optional<base::FileId> first = base::file_id(inputs[i].path);
    if (!first || first->type == S_IFREG || first->type == S_IFDIR) continue;
    for (size_t j = i + 1; j < inputs.size(); ++j) {
      const std::optional<base::FileId> second = base::file_id(inputs[j].path);
      if (!second || !first->same_file_as(*second)) continue;
      throw base::Error(base::fmt(
          "{} '{}' and {} '{}' are one stream, which can be read only once; save it to a file and pass that "
          "file to both",
          inputs[i].option, base::path_text(inputs[i].path), inputs[j].option,
          base::path_text(inputs[j].path)));
    }
  }
}

void refuse_shared_outputs(const std::vector<NamedFile>& outputs, const OutputClash& clash) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t j = i + 1; j < outputs.size(); ++j) {
      if (!base::same_file(outputs[i].path, outputs[j].path)) continue;
      if (std::optional<std::string> refusal = clash(outputs[i], outputs[j])) throw base::Error(*refusal);
    }
  }
}

}  // namespace tallowmere::outputs
