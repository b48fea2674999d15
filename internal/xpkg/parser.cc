#include "internal/xpkg/parser.h"

#include <fmt/format.h>

#include "lib/ctx/task_group.h"
#include "lib/yaml/reader.h"

#include <algorithm>
#include <mutex>
#include <optional>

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

Status PackageParser::ParseTextEach(std::string_view text, const std::function<std::string(int64_t)>& annotate,
                                    int64_t base, std::vector<Object>& metas,
                                    const std::function<Status(Object&&)>& each) const {
  Status st = yaml::ForEachJSONDocument(text, [&](nlohmann::json&& doc, const yaml::Mark& mark) -> Status {
    if (doc.is_null()) return Ok();
    int64_t offset = base + static_cast<int64_t>(mark.offset);
    // The kind is looked up before the document is handed to a scheme: a
    // scheme takes the tree it decodes, and trying the metadata scheme
    // first would copy every object's whole tree.
    auto gvk = KindOf(doc);
    if (!gvk) return Fail(Placed(gvk.error(), offset, annotate));
    if (meta_.Recognizes(*gvk)) {
      metas.push_back(Object(std::move(*gvk), std::move(doc)));
      return Ok();
    }
    auto o = objects_.Decode(std::move(doc));
    if (!o) return Fail(Placed(o.error(), offset, annotate));
    return each(std::move(*o));
  });
  if (!st && Is(st.error(), yaml::kSyntaxError)) return Fail(PlacedYAML(st.error(), annotate, base));
  return st;
}

Result<Package> PackageParser::ParseText(std::string_view text, const std::function<std::string(int64_t)>& annotate,
                                         int64_t base) const {
  std::vector<Object> metas, objs;
  QO_TRY(ParseTextEach(text, annotate, base, metas, [&](Object&& o) -> Status {
    objs.push_back(std::move(o));
    return Ok();
  }));
  return Package(std::move(metas), std::move(objs));
}

Result<std::vector<Object>> PackageParser::ParseEach(const ctx::Ctx& ctx, Stream& stream,
                                                     const std::function<void(size_t parts)>& parts,
                                                     const std::function<Status(size_t part, Object&& obj)>& each,
                                                     bool release_parsed) const {
  QO_TRY(ctx.Check());
  // A stream that reads its parts when asked is read a group at a time by
  // the task that parses the group; else its bytes are lent (or copied).
  const std::vector<int64_t> sizes = stream.PartSizes();
  const bool in_parts = !sizes.empty();
  std::string copy;
  std::string_view text;
  std::vector<int64_t> starts;
  int64_t size = 0;
  if (in_parts) {
    for (int64_t s : sizes) {
      starts.push_back(size);
      size += s;
    }
  } else {
    if (auto lent = stream.Text()) {
      text = *lent;
    } else {
      copy = QO_TRY(stream.ReadAll());
      text = copy;
    }
    starts = stream.Parts();
    size = static_cast<int64_t>(text.size());
  }
  auto annotate = [&stream](int64_t off) { return stream.Annotate(off); };
  // Groups of whole files of about equal size, one per task.
  const int64_t kMinChunk = 256 << 10;
  int workers = ctx::Workers();
  int64_t target = std::max(kMinChunk, size / (workers * 4) + 1);
  struct Chunk {
    int64_t begin, end;  // bytes of the stream
    size_t first, last;  // its parts
  };
  std::vector<Chunk> chunks;
  int64_t begin = 0;
  size_t first = 0;
  for (size_t i = 1; i <= starts.size(); ++i) {
    int64_t end = i < starts.size() ? starts[i] : size;
    if (end - begin >= target || i == starts.size()) {
      chunks.push_back({begin, end, first, i});
      begin = end;
      first = i;
    }
  }
  if (chunks.empty()) chunks.push_back({0, size, 0, 0});
  parts(chunks.size());
  std::vector<std::vector<Object>> metas(chunks.size());
  std::vector<Status> results(chunks.size(), Ok());
  // Parsed bytes go back in long runs from the start of the text: giving
  // memory back stops every thread of the process for a moment (the
  // processors drop their cached translations), which costs more than the
  // parse of a small part when it happens once a part.
  const int64_t kReleaseRun = 4 << 20;
  std::mutex release_mu;
  std::vector<bool> parsed(chunks.size(), false);
  size_t next_unparsed = 0;
  int64_t released = 0;
  auto parsed_part = [&](size_t i) {
    std::lock_guard lock(release_mu);
    parsed[i] = true;
    while (next_unparsed < chunks.size() && parsed[next_unparsed]) ++next_unparsed;
    int64_t upto = next_unparsed == 0 ? 0 : chunks[next_unparsed - 1].end;
    if (upto - released < kReleaseRun) return;
    stream.Release(released, upto);
    released = upto;
  };
  // A worker's memory, beyond the objects it hands on, is the tree and the
  // parser state of the document it is at (most of a megabyte for a large
  // CRD), and its malloc arena keeps the highest that ever reached: one
  // worker per megabyte of input keeps a build within about twice the
  // input's size. Up to eight workers cost a few megabytes whatever the
  // size and keep a small package's parse short.
  constexpr int64_t kInputPerWorker = 1 << 20;
  constexpr int64_t kFewWorkers = 8;
  const int parse_workers = static_cast<int>(
      std::min<int64_t>(workers, std::max(kFewWorkers, (size + kInputPerWorker - 1) / kInputPerWorker)));
  QO_TRY(ctx::ParallelFor(ctx, chunks.size(), parse_workers, [&](const ctx::Ctx&, size_t i) -> Status {
    const Chunk& c = chunks[i];
    auto each_here = [&](Object&& o) { return each(i, std::move(o)); };
    if (in_parts) {
      auto group = stream.ReadParts(c.first, c.last);
      if (!group) {
        results[i] = Fail(group.error());
        return Ok();
      }
      Stream& g = **group;
      results[i] = ParseTextEach(*g.Text(), [&g](int64_t off) { return g.Annotate(off); }, 0, metas[i], each_here);
      return Ok();
    }
    results[i] = ParseTextEach(text.substr(c.begin, c.end - c.begin), annotate, c.begin, metas[i], each_here);
    if (release_parsed && results[i]) parsed_part(i);
    return Ok();
  }));
  std::vector<Object> out;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (!results[i]) return Fail(results[i].error());
    for (Object& m : metas[i]) out.push_back(std::move(m));
  }
  return out;
}

Result<Package> PackageParser::Parse(const ctx::Ctx& ctx, Stream& stream) const {
  std::vector<std::vector<Object>> parts;
  auto metas = QO_TRY(ParseEach(
      ctx, stream, [&](size_t n) { parts.resize(n); },
      [&](size_t part, Object&& o) -> Status {
        parts[part].push_back(std::move(o));
        return Ok();
      }));
  std::vector<Object> objs;
  for (auto& p : parts) {
    for (Object& o : p) objs.push_back(std::move(o));
  }
  return Package(std::move(metas), std::move(objs));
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
