// A change set read the way kubectl reads `-f`: files, folders (their
// .json, .yaml and .yml files in name order; sub-folders too when
// recursive) and standard input ("-"); YAML or JSON streams whose list
// kinds are flattened into their items. Each object is then mapped to the
// resource that serves it and applied server-side.
//
//   auto read = QO_TRY(simulation::ReadChangeset(*fsys, {"changes/"}, /*recursive=*/true, ReadStdin));
//   auto objects = QO_TRY(simulation::MapChangeset(ctx, *mapper, std::move(read)));
//   QO_TRY(simulation::ApplyChangeset(ctx, client, objects));
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/kube/client.h"
#include "lib/kube/rest_mapper.h"

namespace qo::simulation {

// One object of a change set and where it was read from.
struct ChangeObject {
  kube::Object object;
  std::string source;
  // Filled by MapChangeset.
  kube::RESTMapping mapping;
  // The namespace the object is applied in: its own, "default" for a
  // namespaced object that names none, empty for a cluster-scoped one.
  std::string ns;
};

// The objects of `paths` in order. Errors: a folder without any readable
// file ("error reading [PATH]: recognized file extensions are [.json .yaml
// .yml]"), a path that yields no object ("no objects passed to apply from
// PATH"), a document that does not parse or has no kind or apiVersion
// ("error parsing PATH: CAUSE"). `read_stdin` gives standard input for "-".
Result<std::vector<ChangeObject>> ReadChangeset(fs::Fs& fsys, const std::vector<std::string>& paths, bool recursive,
                                                const std::function<Result<std::string>()>& read_stdin);

// Maps every object to its resource through `mapper`. "resource mapping
// not found for name: ..." (as kubectl says it) for a kind the cluster
// does not serve.
Result<std::vector<ChangeObject>> MapChangeset(const ctx::Ctx& ctx, kube::RESTMapper& mapper,
                                               std::vector<ChangeObject> objects);

// Applies the objects one by one, server-side with field manager "qo-cli",
// strict field validation and force, each refreshed from the answer.
// Objects applied before a failure stay applied. "unable to apply object
// [DESCRIPTION]: CAUSE", the description naming resource, kind, name and
// namespace (never the object's content).
Status ApplyChangeset(const ctx::Ctx& ctx, const kube::Client& client, std::vector<ChangeObject>& objects);

}  // namespace qo::simulation
