// The package parser: a YAML stream into metadata objects and objects, and
// the examples parser.
//
//   PackageParser p = QO_TRY(NewPackageParser());
//   StreamPtr s = QO_TRY(source->Init(ctx));
//   Package pkg = QO_TRY(p.Parse(ctx, *s));
//   pkg.GetMeta();     // Provider, Configuration, ... in document order
//   pkg.GetObjects();  // CRDs, XRDs, ... in document order
#pragma once

#include <string>
#include <vector>

#include "internal/xpkg/object.h"
#include "internal/xpkg/source.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::xpkg {

// A parsed package: its metadata objects and its other objects, each in
// document order.
class Package {
 public:
  Package() = default;
  Package(std::vector<Object> meta, std::vector<Object> objects)
      : meta_(std::move(meta)), objects_(std::move(objects)) {}
  const std::vector<Object>& GetMeta() const { return meta_; }
  const std::vector<Object>& GetObjects() const { return objects_; }
  std::vector<Object>& MutableMeta() { return meta_; }
  std::vector<Object>& MutableObjects() { return objects_; }
  void SetObjects(std::vector<Object> objs) { objects_ = std::move(objs); }

 private:
  std::vector<Object> meta_;
  std::vector<Object> objects_;
};

// Reads package YAML with the metadata scheme and the object scheme.
class PackageParser {
 public:
  PackageParser(Scheme meta, Scheme objects) : meta_(std::move(meta)), objects_(std::move(objects)) {}

  // Decodes every non-empty document of `text`: a kind of the metadata
  // scheme becomes a metadata object, else a kind of the object scheme an
  // object. A document of another kind, without a kind, or not valid YAML
  // ends the parse; the error names the place through `annotate` (a byte
  // offset to "file:line") when it can tell: "crds/a.yaml:3: yaml: ...".
  // `base` is the offset of `text` in what `annotate` knows.
  Result<Package> ParseText(std::string_view text, const std::function<std::string(int64_t)>& annotate = nullptr,
                            int64_t base = 0) const;
  // The same over a stream, whose Annotate names the places. A stream made
  // of several files is parsed a group of files per thread; the result and
  // the error reported (the first in stream order) are those of a parse in
  // one pass.
  Result<Package> Parse(const ctx::Ctx& ctx, Stream& stream) const;
  // Parse without keeping the objects: each object is handed to
  // `each(part, object)` as soon as it is decoded, on the thread that parses
  // its group of files (parts numbered in stream order; the objects of one
  // part come in stream order). `parts(n)` is called once, before any
  // object, with the number of parts. Returns the metadata objects in stream
  // order; the error is Parse's, or the first in stream order that `each`
  // returned. A stream read in parts (Stream::PartSizes) is read a group of
  // files at a time by the thread that parses the group, each group freed
  // once parsed; a failed read is reported in stream order as a parse error
  // is. With `release_parsed`, parsed parts are released from the
  // stream (Stream::Release) in runs of a few megabytes from its start, as
  // soon as every part of the run is parsed without error.
  Result<std::vector<Object>> ParseEach(const ctx::Ctx& ctx, Stream& stream,
                                        const std::function<void(size_t parts)>& parts,
                                        const std::function<Status(size_t part, Object&& obj)>& each,
                                        bool release_parsed = false) const;

  const Scheme& MetaScheme() const { return meta_; }
  const Scheme& ObjectScheme() const { return objects_; }

 private:
  Status ParseTextEach(std::string_view text, const std::function<std::string(int64_t)>& annotate, int64_t base,
                       std::vector<Object>& metas, const std::function<Status(Object&&)>& each) const;

  Scheme meta_;
  Scheme objects_;
};

// A parser over fresh schemes. Fails with "failed to build meta scheme for
// package parser" or "failed to build object scheme for package parser".
Result<PackageParser> NewPackageParser();

// A package's examples: free-form Kubernetes objects in document order.
struct Examples {
  std::vector<json::Value> objects;
};

// Parses examples streams.
class ExamplesParser {
 public:
  // Decodes every non-empty document of the stream into a free-form object;
  // a document without a kind or apiVersion, or a YAML error, ends the parse
  // with that error (and the examples read so far). A null stream gives no
  // examples.
  Result<Examples> Parse(const ctx::Ctx& ctx, Stream* stream) const;
};

}  // namespace qo::xpkg
