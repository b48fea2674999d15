/*
 * Packs a file tree into an in-memory tar, one file at a time during a single walk. A failure at
 * any step ends the walk and gives an error that names the step, so no partial archive is
 * returned.
 */
#include "internal/xpkg/schema_tar.h"

#include <fmt/format.h>

#include "lib/tar/tar.h"

namespace qo::xpkg {

Result<std::string> SchemaParser::Generate() const {
  // Returns before a tar writer exists, so the result has no bytes at all, not even an
  // end-of-archive marker.
  if (!fsys_) return std::string();
  tar::StringSink sink;
  tar::Writer tw(sink);
  const std::string root = root_path_.empty() ? "." : root_path_;
  Status walked = fs::Walk(*fsys_, root, [&](const std::string& path, const fs::FileInfo* info,
                                             const Error* err) -> Status {
    // The error is tested before `info` is used.
    if (err) return Fail(Wrap(*err, fmt::format("failed to access {}", path)));
    if (info->IsDir() || !info->IsRegular()) return Ok();
    auto data = fs::ReadFile(*fsys_, path);
    if (!data) {
      if (Is(data.error(), fs::kNotExist) || Is(data.error(), fs::kPermission)) {
        return Fail(Wrap(data.error(), fmt::format("failed to open file {}", path)));
      }
      return Fail(Wrap(data.error(), fmt::format("failed to read file content {}", path)));
    }
    // With root "models", the path "models/v1/a.go" is stored as "v1/a.go". If no relative path
    // can be found, the full path stays.
    std::string name = path;
    if (root == ".") {
      if (name.starts_with("./")) name = name.substr(2);
    } else if (auto rel = fs::Rel(root, path)) {
      name = *rel;
    }
    tar::Header h;
    h.typeflag = tar::kTypeReg;
    h.name = name;
    h.mode = mode_;
    h.size = static_cast<int64_t>(data->size());
    Status st = tw.WriteHeader(h);
    if (!st) return Fail(Wrap(Wrap(st.error(), "failed to write tar header"), fmt::format("failed to add file {} to tar", path)));
    st = tw.Write(*data);
    if (!st) return Fail(Wrap(Wrap(st.error(), "failed to write file to tar"), fmt::format("failed to add file {} to tar", path)));
    return Ok();
  });
  if (!walked) return Fail(Wrap(walked.error(), "failed to walk through filesystem"));
  // Close completes the archive, so it must precede taking the sink's bytes.
  if (Status st = tw.Close(); !st) return Fail(Wrap(st.error(), "failed to close tar writer"));
  return std::move(sink.data());
}

}  // namespace qo::xpkg
