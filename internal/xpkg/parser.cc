#include "internal/xpkg/parser.h"

#include <fmt/format.h>

#include "lib/ctx/task_group.h"
#include "lib/yaml/reader.h"

#include <algorithm>
#include <optional>
#include <thread>

namespace qo::xpkg {

namespace {

// `err` prefixed by the place `offset` names, when it names one.
Error Placed(const Error& err, int64_t offset, const std::function<std::string(int64_t)>& annotate) {
  std::string where = annotate ? annotate(offset) : "";
  if (where.empty()) return err;
  return WrapWithMessage(err, fmt::format("{}: {}", where, err.Message()));
}

// A YAML error with the place of its Location, when it has one.
Error PlacedYAML(const Error& err, const std::function<std::string(int64_t)>& annotate, int64_t base) {
  const yaml::Location* loc = As<yaml::Location>(err);
  if (loc == nullptr || !annotate) return err;
  std::string where = annotate(base + static_cast<int64_t>(loc->mark.offset));
  if (where.empty()) return err;
  return WrapWithMessage(err, fmt::format("{}: yaml: {}", where, loc->problem));
}

}  // namespace

Result<Package> PackageParser::ParseText(std::string_view text, const std::function<std::string(int64_t)>& annotate,
                                         int64_t base) const {
  std::vector<Object> metas, objs;
  Status st = yaml::ForEachJSONDocument(text, [&](nlohmann::json&& doc, const yaml::Mark& mark) -> Status {
    if (doc.is_null()) return Ok();
    int64_t offset = base + static_cast<int64_t>(mark.offset);
    auto m = meta_.Decode(doc);
    if (m) {
      metas.push_back(std::move(*m));
      return Ok();
    }
    if (!Is(m.error(), kNotRegistered)) return Fail(Placed(m.error(), offset, annotate));
    auto o = objects_.Decode(std::move(doc));
    if (!o) return Fail(Placed(o.error(), offset, annotate));
    objs.push_back(std::move(*o));
    return Ok();
  });
  if (!st) {
    if (Is(st.error(), yaml::kSyntaxError)) return Fail(PlacedYAML(st.error(), annotate, base));
    return Fail(st.error());
  }
  return Package(std::move(metas), std::move(objs));
}

Result<Package> PackageParser::Parse(const ctx::Ctx& ctx, Stream& stream) const {
  QO_TRY(ctx.Check());
  std::string text = QO_TRY(stream.ReadAll());
  auto annotate = [&stream](int64_t off) { return stream.Annotate(off); };
  // Groups of whole files of about equal size, one per task.
  std::vector<int64_t> parts = stream.Parts();
  const int64_t size = static_cast<int64_t>(text.size());
  const int64_t kMinChunk = 64 << 10;
  int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int64_t target = std::max(kMinChunk, size / (workers * 2) + 1);
  std::vector<std::pair<int64_t, int64_t>> chunks;
  int64_t begin = 0;
  for (size_t i = 1; i <= parts.size(); ++i) {
    int64_t end = i < parts.size() ? parts[i] : size;
    if (end - begin >= target || i == parts.size()) {
      chunks.emplace_back(begin, end);
      begin = end;
    }
  }
  if (chunks.size() <= 1) return ParseText(text, annotate);
  std::vector<std::optional<Result<Package>>> results(chunks.size());
  QO_TRY(ctx::ParallelFor(ctx, chunks.size(), workers, [&](const ctx::Ctx&, size_t i) -> Status {
    auto [b, e] = chunks[i];
    results[i] = ParseText(std::string_view(text).substr(b, e - b), annotate, b);
    return Ok();
  }));
  Package out;
  for (auto& r : results) {
    if (!*r) return Fail(r->error());
    Package& p = **r;
    for (Object& o : p.MutableMeta()) out.MutableMeta().push_back(std::move(o));
    for (Object& o : p.MutableObjects()) out.MutableObjects().push_back(std::move(o));
  }
  return out;
}

Result<PackageParser> NewPackageParser() {
  auto meta = BuildMetaScheme();
  if (!meta) return Fail("failed to build meta scheme for package parser");
  auto objs = BuildObjectScheme();
  if (!objs) return Fail("failed to build object scheme for package parser");
  return PackageParser(std::move(*meta), std::move(*objs));
}

Result<Examples> ExamplesParser::Parse(const ctx::Ctx& ctx, Stream* stream) const {
  Examples ex;
  if (stream == nullptr) return ex;
  QO_TRY(ctx.Check());
  std::string text = QO_TRY(stream->ReadAll());
  Status st = yaml::ForEachJSONDocument(text, [&](nlohmann::json&& doc, const yaml::Mark&) -> Status {
    if (doc.is_null()) return Ok();
    QO_TRY(KindOf(doc));
    ex.objects.push_back(std::move(doc));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return ex;
}

}  // namespace qo::xpkg
