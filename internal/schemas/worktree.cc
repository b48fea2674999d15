#include "internal/schemas/worktree.h"

#include "internal/filesystem/filesystem.h"
#include "lib/gofmt/quote.h"
#include "lib/yaml/reader.h"

namespace qo::schemas {

Result<std::string> ReadKind(std::string_view data, std::string_view path) {
  auto docs = yaml::YAMLStreamToJSON(data);
  if (!docs) return Fail(Wrapf(docs.error(), "failed to parse file {}", gofmt::Quote(path)));
  if (docs->empty() || !docs->front().is_object()) return std::string();
  auto it = docs->front().find("kind");
  return it != docs->front().end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<fs::FsPtr> CopyIntoModels(const fs::FsPtr& work, std::string_view folder) {
  QO_TRY(work->Stat(folder));
  auto from = fs::NewBasePathFs(work, std::string(folder));
  auto out = fs::NewMemMapFs();
  QO_TRY(out->MkdirAll("models", 0755));
  auto models = fs::NewBasePathFs(out, "models");
  QO_TRY(filesystem::CopyFilesBetweenFs(*from, *models));
  return out;
}

}  // namespace qo::schemas
