/*
 * Feeds YAML files to a visitor one at a time and gathers a folder of a work tree under "models"
 * in a new in-memory tree. The walk reads each file whole, takes the kind of its first document
 * and stops at the first error.
 */
#include "internal/schemas/worktree.h"

#include "internal/filesystem/filesystem.h"
#include "lib/gofmt/quote.h"
#include "lib/yaml/reader.h"

namespace qo::schemas {

Result<std::string> ReadKind(std::string_view data, std::string_view path) {
  auto docs = yaml::YAMLStreamToJSON(data);
  if (!docs) return Fail(Wrapf(docs.error(), "failed to parse file {}", gofmt::Quote(path)));
  // A stream holding a ConfigMap and then a Secret gives "ConfigMap". An empty stream, or a first
  // document that is no object, gives "" and no error.
  if (docs->empty() || !docs->front().is_object()) return std::string();
  auto it = docs->front().find("kind");
  return it != docs->front().end() && it->is_string() ? it->get<std::string>() : std::string();
}

Status ForEachYAMLFile(fs::Fs& input, const ObjectVisitor& visit) {
  return filesystem::Walk(input, ".", [&](const std::string& path, const fs::FileInfo* info,
                                          const Error* err) -> Status {
    if (err != nullptr) return Fail(*err);
    if (!info->IsRegular() || !(path.ends_with(".yaml") || path.ends_with(".yml"))) return Ok();
    auto data = fs::ReadFile(input, path);
    if (!data) return Fail(Wrapf(data.error(), "failed to read file {}", gofmt::Quote(path)));
    std::string kind = QO_TRY(ReadKind(*data, path));
    return visit(path, *data, kind);
  });
}

std::vector<std::string> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    // "a,,b" split at "," gives "a", "" and "b"; the last piece runs to the end.
    out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + sep.size();
  }
}

Result<fs::FsPtr> CopyIntoModels(const fs::FsPtr& work, std::string_view folder) {
  // Only the error matters here: a missing folder fails before any output is built.
  QO_TRY(work->Stat(folder));
  auto from = fs::NewBasePathFs(work, std::string(folder));
  auto out = fs::NewMemMapFs();
  QO_TRY(out->MkdirAll("models", 0755));
  auto models = fs::NewBasePathFs(out, "models");
  QO_TRY(filesystem::CopyFilesBetweenFs(*from, *models));
  return out;
}

}  // namespace qo::schemas
