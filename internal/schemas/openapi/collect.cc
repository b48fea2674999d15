#include "internal/schemas/openapi/collect.h"

#include <algorithm>
#include <utility>

#include "internal/schemas/openapi/openapi.h"
#include "internal/schemas/openapi/xrd.h"
#include "lib/ctx/task_group.h"
#include "lib/gofmt/quote.h"
#include "lib/yaml/reader.h"

namespace qo::schemas::openapi {
namespace {

std::string Extension(const std::string& path) {
  std::string base = fs::Base(path);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

std::string NameOf(const json::Value& crd, std::string_view key) {
  auto spec = crd.find("spec");
  if (spec == crd.end() || !spec->is_object()) return "";
  if (key == "group") return spec->value("group", "");
  auto names = spec->find("names");
  if (names == spec->end() || !names->is_object()) return "";
  auto it = names->find("kind");
  return it != names->end() && it->is_string() ? it->get<std::string>() : "";
}

Status AddCRD(json::Value crd, std::vector<CollectedOpenAPI>& out) {
  auto docs = QO_TRY(ToOpenAPI(crd));
  auto shared = std::make_shared<const json::Value>(std::move(crd));
  for (auto& [version, doc] : docs) out.push_back(CollectedOpenAPI{shared, version, std::move(doc)});
  return Ok();
}

// The documents of one YAML file read from `path`: none for a file of
// another kind.
Result<std::vector<CollectedOpenAPI>> CollectFile(const std::string& path, std::string_view data) {
  std::vector<CollectedOpenAPI> out;
  auto header = yaml::YAMLToJSON(data);
  if (!header) return Fail(Wrapf(header.error(), "failed to parse file {}", gofmt::Quote(path)));
  if (!header->is_object() && !header->is_null()) {
    return Fail(Wrapf(New(fmt::format("json: cannot decode {} as metav1.TypeMeta",
                                      header->is_array() ? "array" : "scalar")),
                      "failed to parse file {}", gofmt::Quote(path)));
  }
  std::string kind;
  if (header->is_object()) {
    if (auto k = header->find("kind"); k != header->end() && k->is_string()) kind = k->get<std::string>();
  }
  if (kind == "CompositeResourceDefinition") {
    // Each XRD gets a scratch tree of its own, so that files converted at
    // the same time never meet.
    fs::FsPtr scratch = fs::NewMemMapFs();
    QO_TRY(scratch->MkdirAll("workdir", 0755));
    ProcessedXRD paths = QO_TRY(ProcessXRD(*scratch, data, path, "workdir"));
    for (const std::string& p : {paths.composite_path, paths.claim_path}) {
      if (p.empty()) continue;
      auto crd_text = fs::ReadFile(*scratch, p);
      if (!crd_text) return Fail(Wrapf(crd_text.error(), "failed to read file {}", gofmt::Quote(path)));
      auto crd = ReadCRD(*crd_text);
      if (!crd) return Fail(Wrapf(crd.error(), "failed to unmarshal CRD file {}", gofmt::Quote(path)));
      QO_TRY(AddCRD(std::move(*crd), out));
    }
  } else if (kind == "CustomResourceDefinition") {
    auto crd = DecodeCRD(std::move(*header));
    if (!crd) return Fail(Wrapf(crd.error(), "failed to unmarshal CRD file {}", gofmt::Quote(path)));
    QO_TRY(AddCRD(std::move(*crd), out));
  }
  return out;
}

}  // namespace

std::string CollectedOpenAPI::Group() const { return NameOf(*crd, "group"); }
std::string CollectedOpenAPI::Kind() const { return NameOf(*crd, "kind"); }

Result<std::vector<CollectedOpenAPI>> CollectOpenAPIs(fs::Fs& input) {
  // The files are read on this thread, in walk order (a file system need
  // not be safe for concurrent use), and converted on all cores. Errors are
  // reported as a walk on one thread would meet them: the first file that
  // fails, in walk order, and the walk's own error only when every file
  // before it converted.
  struct File {
    std::string path;
    std::string data;
    Result<std::vector<CollectedOpenAPI>> docs;
  };
  std::vector<File> files;
  auto add = [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
    if (err != nullptr) return Fail(*err);
    if (info->IsDir()) return Ok();
    std::string ext = Extension(path);
    if (ext != ".yaml" && ext != ".yml") return Ok();
    auto data = fs::ReadFile(input, path);
    if (!data) {
      Error read = Wrapf(data.error(), "failed to read file {}", gofmt::Quote(path));
      files.push_back(File{path, "", Fail(read)});
      return Fail(std::move(read));
    }
    files.push_back(File{path, std::move(*data), std::vector<CollectedOpenAPI>()});
    return Ok();
  };
  Status walked = fs::Walk(input, ".", add);
  // A file that could not be read ends the walk; the files before it are
  // still converted, since one of them may fail first.
  bool read_failed = !files.empty() && !files.back().docs;
  size_t convert = read_failed ? files.size() - 1 : files.size();
  (void)ctx::ParallelFor(ctx::Background(), convert, 0, [&](const ctx::Ctx&, size_t i) -> Status {
    files[i].docs = CollectFile(files[i].path, files[i].data);
    files[i].data = std::string();
    return Ok();
  });
  std::vector<CollectedOpenAPI> out;
  for (File& f : files) {
    if (!f.docs) return Fail(std::move(f.docs.error()));
    for (auto& d : *f.docs) out.push_back(std::move(d));
  }
  if (!walked && !read_failed) return Fail(std::move(walked.error()));
  return out;
}

}  // namespace qo::schemas::openapi
