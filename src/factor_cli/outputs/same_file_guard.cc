#include "factor_cli/outputs/same_file_guard.h"

#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace tallowmere::outputs {

namespace {

// Writing to a device, a pipe or an open descriptor replaces nothing, and a directory is not
// written at all, so such an output is never a clash.
bool replaces_a_file(const std::filesystem::path& path) {
  return base::write_target(path).kind == base::WriteTarget::Kind::File;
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
    if (!replaces_a_file(out.path)) continue;
    for (const NamedFile& in : inputs) {
      if (base::same_file(out.path, in.path)) {
        throw base::Error(base::fmt("{} '{}' is the same file as {} '{}'; choose another output path",
                                    out.option, base::path_text(out.path), in.option,
                                    base::path_text(in.path)));
      }
    }
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (!replaces_a_file(outputs[i].path)) continue;
    for (size_t j = i + 1; j < outputs.size(); ++j) {
      if (base::same_file(outputs[i].path, outputs[j].path)) {
        throw base::Error(base::fmt("{} '{}' and {} '{}' are the same file; choose another output path",
                                    outputs[i].option, base::path_text(outputs[i].path), outputs[j].option,
                                    base::path_text(outputs[j].path)));
      }
    }
  }
  // Replacing the file by a rename would get past the protection that writing it in place meets.
  for (const NamedFile& out : outputs) {
    const base::WriteTarget target = base::write_target(out.path);
    if (target.kind == base::WriteTarget::Kind::File && base::write_protected(target.path)) {
      throw base::Error(base::fmt("{} '{}' is read-only; make it writable or choose another output path",
                                  out.option, base::path_text(out.path)));
    }
  }
}

}  // namespace tallowmere::outputs
