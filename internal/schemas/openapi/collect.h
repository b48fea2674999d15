// Collecting the CRDs and XRDs of a file tree as OpenAPI documents, the
// common first step of the generators that work from CRD sources.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"

namespace qo::schemas::openapi {

// One version of one collected CRD.
struct CollectedOpenAPI {
  std::shared_ptr<const json::Value> crd;  // the CRD (after ToOpenAPI's changes), shared by its versions
  std::string version;  // the version name
  json::Value spec;     // the OpenAPI document of that version

  std::string Group() const;
  std::string Kind() const;
};

// Walks `input` from its root (names in byte order in each folder) and
// collects every ".yaml" or ".yml" file (the extension exactly so) whose
// first document is a CustomResourceDefinition or a
// CompositeResourceDefinition; an XRD counts as the CRDs derived from it
// (ProcessXRD into a scratch tree). Each CRD adds one entry per version, in
// version-name order. Other files are passed over. `input` is only read,
// on the calling thread; the files are converted on all cores, with the
// entries and the error returned those of converting them one by one.
// Errors: "failed to read file %q", "failed to parse file %q" (a first
// document that is not an object), "failed to unmarshal CRD file %q", and
// the errors of the walk, ProcessXRD and ToOpenAPI unchanged.
Result<std::vector<CollectedOpenAPI>> CollectOpenAPIs(fs::Fs& input);

}  // namespace qo::schemas::openapi
