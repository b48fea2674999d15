/*
 * Restores an exported control plane into a target cluster, in an order that lets each stage rely
 * on the one before: base types, a wait until packages and XRDs report ready, the remaining types,
 * then unpausing. For each type folder, objects are read from the archive tree, rewritten and
 * paused in memory, and applied one by one with retries. The unpacked tree and the
 * paused-before-export flag are shared between the preflight checks and the import. The flag is
 * loaded only by the preflight checks, so these have to run first for an archive exported with
 * paused resources.
 */
#include "pkg/migration/importer/importer.h"

#include <algorithm>
#include <random>

#include "lib/crypto/sha256.h"
#include "lib/gofmt/sprintf.h"
#include "lib/kube/errors.h"
#include "lib/yaml/reader.h"
#include "pkg/migration/category/category.h"
#include "pkg/migration/crossplane/crossplane.h"

namespace qo::migration::importer {

namespace {

// Answers another attempt may change: conflicts, throttling, server errors
// and time-outs, and a server that is not listening (yet).
bool Retriable(const Error& e) {
  // Tested before the status lookup because a refused connection brings no API answer; any other
  // error without a status is final.
  if (IsConnectionRefused(e)) return true;
  const kube::StatusInfo* st = kube::StatusOf(e);
  if (st == nullptr) return false;
  // 409 is a conflict and 429 throttling. Other 4xx answers, such as 403 or a 422 validation
  // failure, end the apply at once unless they count as one of the two time-outs.
  return st->code == 409 || st->code == 429 || st->code >= 500 || kube::IsTimeout(e) || kube::IsServerTimeout(e);
}

// Gives the `Kind.group` form for messages: `Provider.pkg.crossplane.io`, or just `Secret` for the
// core group, so that no trailing dot appears.
std::string KindGroup(const kube::GroupVersionKind& gvk) {
  return gvk.group.empty() ? gvk.kind : gvk.kind + "." + gvk.group;
}

}  // namespace

// The types imported in the first pass, in this order. Namespaces lead because a namespaced object
// cannot be created before its namespace exists, and the runtime and image configs precede the
// packages. Each entry has to equal the type's folder name in the archive, since Import also uses
// the list to skip these folders in its second pass; a misspelt entry would be read as an empty
// type here and imported late.
const std::vector<std::string>& BaseTypes() {
  static const std::vector<std::string> types = {
      "namespaces",
      "configmaps",
      "secrets",
      "morvaneruntimeconfigs.pkg.morvane.io",
      "controllerconfigs.pkg.crossplane.io",
      "deploymentruntimeconfigs.pkg.crossplane.io",
      "imageconfigs.pkg.crossplane.io",
      "storeconfigs.secrets.crossplane.io",
      "compositionrevisions.apiextensions.crossplane.io",
      "compositions.apiextensions.crossplane.io",
      "compositeresourcedefinitions.apiextensions.crossplane.io",
      "managedresourceactivationpolicies.apiextensions.crossplane.io",
      "managedresourcedefinitions.apiextensions.crossplane.io",
      "providers.pkg.crossplane.io",
      "functions.pkg.crossplane.io",
      "configurations.pkg.crossplane.io",
      "addons.pkg.morvane.io",
  };
  return types;
}

// Joins condition names for the spinner and time-out texts: {"Installed", "Healthy"} gives
// "Installed and Healthy", while three names give "A, B, and C", with a comma before the "and".
std::string PrintConditions(const std::vector<std::string>& types) {
  switch (types.size()) {
    case 0:
      return "";
    case 1:
      return types[0];
    case 2:
      return types[0] + " and " + types[1];
    default: {
      std::string out;
      for (size_t i = 0; i + 1 < types.size(); ++i) out += types[i] + ", ";
      return out + "and " + types.back();
    }
  }
}

// Derives a claim's name in the target from its old name, namespace and the cluster ID. The result
// depends on nothing else, so a claim and the claimRef of its composite, rewritten in separate
// ImportResources calls, end up with the same name. Changing the separator, the argument order or
// the length would also give new names to claims imported earlier.
std::string LanyardClaimName(std::string_view name, std::string_view ns, std::string_view cluster_id) {
  std::string digest = crypto::Sha256Hex(std::string(name) + "-x-" + std::string(ns) + "-x-" + std::string(cluster_id));
  // 16 hex digits keep 64 bits of the digest. With the prefix the name has 22 characters, a valid
  // DNS label whatever the length of the inputs.
  return "claim-" + digest.substr(0, 16);
}

// --- reading ----------------------------------------------------------------

Result<TypeFolder> FileSystemReader::ReadResources(const std::string& type) const {
  // A type without a folder yields no objects and no type record rather than an error. The base
  // pass depends on this, as it asks for every base type whether or not the archive has it.
  TypeFolder out;
  std::string folder = tree_.Path(type);
  auto exists = fs::DirExists(*tree_.fs, folder);
  if (!exists || !*exists) return out;
  Status walked = fs::Walk(*tree_.fs, folder, [&](const std::string& path, const fs::FileInfo* info,
                                                  const Error* err) -> Status {
    // Returning Ok for a directory lets the walk go on into it, which is how the objects below
    // `cluster` and `namespaces` are reached.
    if (err != nullptr || info == nullptr || info->IsDir()) return Ok();
    auto rel = fs::Rel(folder, path);
    if (!rel) return Fail(rel.error());
    if (!info->IsRegular()) return Fail(gofmt::Sprintf("cannot read file %q: not a regular file", path));
    // Compares the path relative to the type folder, so only the record at its top matches. An
    // object that happens to be called `metadata` lies at `cluster/metadata.yaml` and is still
    // read as an object.
    if (*rel == kTypeMetaFile) {
      auto text = fs::ReadFile(*tree_.fs, path);
      if (!text) return Fail(Wrap(text.error(), gofmt::Sprintf("cannot read file %q", path)));
      auto value = yaml::YAMLToJSON(*text);
      if (!value) return Fail(Wrap(value.error(), gofmt::Sprintf("cannot unmarshal metadata file %q", path)));
      v1alpha1::TypeMeta meta;
      // An empty record parses to null and leaves the default TypeMeta. The type then still counts
      // as having a record, which differs from one without the file.
      if (!value->is_null()) {
        auto decoded = json::FromJSON<v1alpha1::TypeMeta>(*value);
        if (!decoded) return Fail(Wrap(decoded.error(), gofmt::Sprintf("cannot unmarshal metadata file %q", path)));
        meta = std::move(*decoded);
      }
      out.meta = std::move(meta);
      return Ok();
    }
    // A file in an unexpected place fails the whole type instead of being passed over, so nothing
    // in the folder is left out of the import silently.
    if (!IsObjectPath(*rel))
      return Fail(gofmt::Sprintf("invalid path %q for YAML file, should match regexp %q", *rel, kObjectPathPattern));
    auto text = fs::ReadFile(*tree_.fs, path);
    if (!text) return Fail(Wrap(text.error(), gofmt::Sprintf("cannot read file %q", path)));
    auto value = yaml::YAMLToJSON(*text);
    if (!value) return Fail(Wrap(value.error(), gofmt::Sprintf("cannot unmarshal file %q", path)));
    if (!value->is_object()) return Fail(gofmt::Sprintf("cannot unmarshal file %q: not a Kubernetes object", path));
    out.objects.push_back(std::move(*value));
    return Ok();
  });
  if (!walked) return Fail(Wrap(walked.error(), gofmt::Sprintf("cannot walk directory for resource group %q", type)));
  return out;
}

// --- applying ---------------------------------------------------------------

Result<kube::RESTMapping> UnstructuredResourceApplier::WaitForRESTMapping(const ctx::Ctx& ctx,
                                                                         const json::Value& object) {
  // Waits for the API server to serve the object's kind, which may lag behind the CRD or package
  // that brings it. Only a "no match" answer is waited out; any other mapping error is returned at
  // once. The deadline is checked after a lookup, so at least one is made even with a zero
  // time-out.
  kube::GroupVersionKind gvk = kube::GVKOf(object);
  auto deadline = clock_.now() + crd_wait_timeout;
  while (true) {
    auto m = mapper_.MappingFor(ctx, {gvk.group, gvk.kind}, {gvk.version});
    if (m) return m;
    if (!kube::IsNoMatchError(m.error()) || clock_.now() >= deadline)
      return Fail(Wrap(m.error(), gofmt::Sprintf("cannot get REST mapping for %s", KindGroup(gvk))));
    // Resetting before the next lookup lets the mapper discover kinds that appeared since; with
    // stale discovery data the loop could repeat the same miss until the deadline.
    mapper_.Reset();
    QO_TRY(clock_.sleep(ctx, crd_wait_interval));
  }
}

Status UnstructuredResourceApplier::ApplyResources(const ctx::Ctx& ctx, const std::vector<json::Value>& objects,
                                                   bool apply_status) {
  // One generator per thread, seeded once, avoids both locking and reseeding for each object.
  thread_local std::mt19937 rng{std::random_device{}()};
  // Objects are applied in the order given and the first final failure stops the loop. Those
  // already applied stay in the cluster; there is no rollback.
  for (const auto& obj : objects) {
    std::string kind = kube::NestedString(obj, {"kind"});
    std::string name = kube::NestedString(obj, {"metadata", "name"});
    auto fail = [&](const Error& e) { return Fail(Wrap(e, gofmt::Sprintf("cannot apply resource %s/%s", kind, name))); };
    auto mapping = WaitForRESTMapping(ctx, obj);
    if (!mapping) return fail(mapping.error());
    // The mapping, not the object, decides the scope: a namespace on a cluster-scoped object is
    // ignored, and a namespaced object without one goes to `default`, as with kubectl.
    std::string ns = mapping->namespaced ? kube::NestedString(obj, {"metadata", "namespace"}) : "";
    if (mapping->namespaced && ns.empty()) ns = "default";
    // Force makes the server-side apply take over fields owned by another field manager, where it
    // would otherwise be answered with a conflict.
    kube::PatchOptions opts{.field_manager = std::string(kFieldManager), .force = true};
    std::chrono::nanoseconds wait = std::chrono::milliseconds(500);
    // At most five attempts per object, with waits of 0.5, 1, 2 and 4 seconds between them. Each
    // wait is lengthened by up to 10 percent, so an object that keeps failing costs between 7.5
    // and 8.25 seconds plus the calls themselves. The wait starts again at 0.5 seconds for the
    // next object.
    for (int attempt = 1;; ++attempt) {
      Status st = Ok();
      auto applied = client_.Apply(ctx, mapping->gvr, ns, obj, opts);
      if (!applied) {
        st = Fail(Wrap(applied.error(), "cannot apply resource"));
      } else if (apply_status) {
        // Status goes in a second call because the API server ignores it in a write to the main
        // resource when the type has a status subresource. Not found is accepted here: the object
        // was just applied, so the answer points to a missing subresource. A retry after a status
        // failure repeats the main apply too, which is harmless since applying is idempotent.
        auto status = client_.Apply(ctx, mapping->gvr, ns, obj, opts, "status");
        if (!status && !kube::IsNotFound(status.error())) st = Fail(Wrap(status.error(), "cannot apply resource status"));
      }
      if (st) break;
      if (!Retriable(st.error()) || attempt == 5) return fail(st.error());
      auto jitter = std::chrono::nanoseconds(static_cast<int64_t>(
          static_cast<double>(wait.count()) * 0.1 * std::uniform_real_distribution<double>(0, 1)(rng)));
      QO_TRY(clock_.sleep(ctx, wait + jitter));
      wait *= 2;
    }
  }
  return Ok();
}

// Changes objects as they are in the cluster. The entries of `objects` only tell which ones to
// fetch; their other content is not written back.
Status UnstructuredResourceApplier::ModifyResources(const ctx::Ctx& ctx, const std::vector<json::Value>& objects,
                                                    const category::ModifyFunc& modify) {
  auto api_status = [](const Error& e) { return kube::StatusOf(e) != nullptr; };
  for (const auto& obj : objects) {
    kube::GroupVersionKind gvk = kube::GVKOf(obj);
    std::string name = kube::NestedString(obj, {"metadata", "name"});
    // The read, the change and the write are retried as one unit. After an update conflict the
    // next attempt starts from a newly read object with its current resource version; repeating
    // the update alone would conflict again. `modify` may therefore run several times for one
    // object, each time on a fresh copy.
    Status st = ShortRetry(ctx, api_status, [&]() -> Status {
      auto mapping = mapper_.MappingFor(ctx, {gvk.group, gvk.kind}, {gvk.version});
      if (!mapping) return Fail(Wrap(mapping.error(), "cannot get REST mapping"));
      std::string ns = mapping->namespaced ? kube::NestedString(obj, {"metadata", "namespace"}) : "";
      if (mapping->namespaced && ns.empty()) ns = "default";
      auto current = client_.Get(ctx, mapping->gvr, ns, name);
      if (!current) return Fail(Wrap(current.error(), "cannot get resource"));
      if (Status m = modify(*current); !m) return Fail(Wrap(m.error(), "cannot modify resource"));
      if (auto u = client_.Update(ctx, mapping->gvr, ns, *current); !u)
        return Fail(Wrap(u.error(), "cannot update resource"));
      return Ok();
    });
    if (!st) return Fail(Wrap(st.error(), gofmt::Sprintf("cannot apply resource %s/%s", gvk.kind, name)));
  }
  return Ok();
}

// --- the import -------------------------------------------------------------

ControlPlaneStateImporter::ControlPlaneStateImporter(kube::Client client,
                                                     std::shared_ptr<kube::CachedDiscovery> discovery,
                                                     std::shared_ptr<kube::RESTMapper> mapper, Options options,
                                                     Clock clock)
    : client_(std::move(client)),
      discovery_(std::move(discovery)),
      mapper_(std::move(mapper)),
      options_(std::move(options)),
      clock_(std::move(clock)) {}

// Sets the tree that all later reads go through. A directory is used in place, with its path as
// the root; a regular file is unpacked first and its tree starts at "/". On failure the tree stays
// as it was.
Status ControlPlaneStateImporter::ReadArchive(const ctx::Ctx& ctx) {
  auto os = fs::NewOsFs();
  auto info = os->Stat(options_.InputArchive);
  if (!info)
    return Fail(Wrap(info.error(), gofmt::Sprintf("cannot determine archive file type %q", options_.InputArchive)));
  if (info->IsDir()) {
    tree_ = Tree{os, options_.InputArchive};
    return Ok();
  }
  if (!info->IsRegular()) return Fail(gofmt::Sprintf("not a file or directory %q", options_.InputArchive));
  fs::FsPtr mem = QO_TRY(Unpack(ctx, options_.InputArchive));
  tree_ = Tree{std::move(mem), "/"};
  return Ok();
}

// Returns the problems found, empty when there are none. If the cluster or the archive cannot be
// read, the list holds just that error, since nothing can be compared; mismatches of version and
// feature flags are collected together. The tree read here is kept, so Import does not unpack the
// archive again.
std::vector<Error> ControlPlaneStateImporter::PreflightChecks(const ctx::Ctx& ctx) {
  auto info = crossplane::CollectInfo(ctx, client_);
  if (!info) return {Wrap(info.error(), "Cannot get Crossplane info")};
  if (!tree_) {
    Status st = ReadArchive(ctx);
    if (!st) return {Wrap(st.error(), "Cannot unarchive export archive")};
  }
  auto text = fs::ReadFile(*tree_->fs, tree_->Path(kExportMetaFile));
  if (!text) return {Wrap(text.error(), "Cannot read export metadata")};
  auto value = yaml::YAMLToJSON(*text);
  if (!value) return {Wrap(value.error(), "Cannot unmarshal export metadata")};
  v1alpha1::ExportMeta meta;
  if (!value->is_null()) {
    auto decoded = json::FromJSON<v1alpha1::ExportMeta>(*value);
    if (!decoded) return {Wrap(decoded.error(), "Cannot unmarshal export metadata")};
    meta = std::move(*decoded);
  }
  // Stored before the comparisons, so Import sees the right value even when the caller goes on
  // despite reported mismatches.
  paused_before_export_ = meta.Options.PausedBeforeExport;
  std::vector<Error> problems;
  v1alpha1::CrossplaneInfo exported = meta.Crossplane.value_or(v1alpha1::CrossplaneInfo{});
  if (info->Version != exported.Version)
    problems.push_back(New(
        gofmt::Sprintf("Crossplane version %q does not match exported version %q", info->Version, exported.Version)));
  // The check runs one way. With A and B exported and B and C set in the target, only A is
  // reported; additional flags in the target are accepted.
  for (const auto& flag : exported.FeatureFlags) {
    if (std::find(info->FeatureFlags.begin(), info->FeatureFlags.end(), flag) == info->FeatureFlags.end())
      problems.push_back(New(gofmt::Sprintf(
          "feature flag %q was set in the exported control plane but is not set in the target control plane for import",
          flag)));
  }
  return problems;
}

// Imports one type folder in four steps: read, rename for Lanyard, pause, apply. The first three
// work on objects in memory, so the cluster first sees an object with its final name and already
// paused.
Result<int64_t> PausingResourceImporter::ImportResources(const ctx::Ctx& ctx, const std::string& type,
                                                         bool apply_status, bool paused_before_export,
                                                         const std::string& cluster_id, const std::string& claim_ns) {
  auto read = reader_.ReadResources(type);
  if (!read) return Fail(Wrap(read.error(), gofmt::Sprintf("cannot get %q resources", type)));
  auto& objects = read->objects;
  // The renaming needs the type record, for the categories, and both Lanyard settings; with either
  // setting empty, names and namespaces stay as exported.
  if (read->meta && !cluster_id.empty() && !claim_ns.empty()) {
    for (const auto& category : read->meta->Categories) {
      // The claim namespace is applied before the objects that will live in it. `default` is left
      // out because every cluster has it.
      if (claim_ns != "default") {
        json::Value ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", claim_ns}}}};
        Status st = applier_.ApplyResources(ctx, {ns}, false);
        if (!st) return Fail(Wrap(st.error(), gofmt::Sprintf("cannot apply %q namespace", type)));
      }
      if (category == "claim") {
        for (auto& obj : objects) {
          // The old name and namespace are taken first, because both are overwritten below while
          // the labels and the hash need the original values.
          std::string name = kube::NestedString(obj, {"metadata", "name"});
          std::string ns = kube::NestedString(obj, {"metadata", "namespace"});
          json::Value& labels = obj["metadata"]["labels"];
          // Indexing creates a missing `labels` entry as null, which is turned into an object
          // before keys are set on it.
          if (!labels.is_object()) labels = json::Value::object();
          labels["lanyard.morvane.io/app-namespace"] = ns;
          labels["lanyard.morvane.io/app-resource-name"] = name;
          labels["lanyard.morvane.io/app-cluster"] = cluster_id;
          obj["metadata"]["name"] = LanyardClaimName(name, ns, cluster_id);
          obj["metadata"]["namespace"] = claim_ns;
        }
      } else if (category == "composite") {
        for (auto& obj : objects) {
          json::Value* spec = obj.is_object() && obj.contains("spec") ? &obj["spec"] : nullptr;
          // A composite that was not made through a claim has no claimRef and is left untouched.
          if (spec == nullptr || !spec->is_object() || !spec->contains("claimRef") || !(*spec)["claimRef"].is_object())
            continue;
          json::Value& ref = (*spec)["claimRef"];
          // Hashes the claim's old name and namespace, the same inputs used for the claim itself,
          // so the reference points to the renamed claim. This has to come before the namespace is
          // replaced on the next statement, or the hash would differ.
          ref["name"] = LanyardClaimName(kube::NestedString(ref, {"name"}), kube::NestedString(ref, {"namespace"}),
                                         cluster_id);
          ref["namespace"] = claim_ns;
        }
      }
    }
  }
  bool pausable = false;
  if (read->meta) {
    for (const auto& c : read->meta->Categories) pausable = pausable || c == "managed" || c == "claim" || c == "composite";
  }
  // Pausing keeps Crossplane from reconciling these objects while others they refer to are still
  // missing; Import lifts it at the end. An archive paused before export is applied with its
  // annotations as they are.
  if (!paused_before_export && pausable) {
    for (auto& obj : objects) QO_TRY(category::Pause(obj));
  }
  // Status is restored only for types recorded with a status subresource, and not for an archive
  // paused before export. The base pass turns it off through `apply_status`.
  bool with_status = apply_status && !paused_before_export && read->meta && read->meta->WithStatusSubresource;
  Status st = applier_.ApplyResources(ctx, objects, with_status);
  if (!st) return Fail(Wrap(st.error(), gofmt::Sprintf("cannot apply %q resources", type)));
  return static_cast<int64_t>(objects.size());
}

// Polls until every object of the kind, in all namespaces, has each wanted condition at "True". No
// objects at all also counts as satisfied (0 of 0), so a control plane without Functions, for
// instance, does not wait.
Status ControlPlaneStateImporter::WaitForConditions(const ctx::Ctx& ctx, Spinner& spinner, const std::string& group,
                                                    const std::string& kind,
                                                    const std::vector<std::string>& condition_types) {
  auto mapping = mapper_->MappingFor(ctx, {group, kind});
  if (!mapping) return Fail(Wrap(mapping.error(), gofmt::Sprintf("cannot get REST mapping for %q", kind + "." + group)));
  auto deadline = clock_.now() + condition_wait_timeout;
  std::string joined = PrintConditions(condition_types);
  while (true) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto list = client_.List(ctx, mapping->gvr, "");
    if (!list) {
      // A failed list is logged and tried again until the deadline, since the API server may be
      // briefly unavailable while packages install.
      spinner.Logf("cannot list packages with error: %v\n", list.error().Message());
    } else {
      int listed = 0, ready = 0;
      bool pass_ok = true;
      const json::Value* items = kube::NestedField(*list, {"items"});
      if (items != nullptr && items->is_array()) {
        for (const auto& obj : *items) {
          ++listed;
          const json::Value* status = kube::NestedField(obj, {"status"});
          const json::Value* conditions = kube::NestedField(obj, {"status", "conditions"});
          if ((status != nullptr && !status->is_object() && !status->is_null()) ||
              (conditions != nullptr && !conditions->is_array() && !conditions->is_null())) {
            spinner.Logf("cannot get status for %q %q with error: %v\n", kind,
                         kube::NestedString(obj, {"metadata", "name"}), "status is not a conditioned status");
            // Drops the whole pass, so its partial counts neither end the wait nor reach the
            // spinner; the objects are listed again after the interval.
            pass_ok = false;
            break;
          }
          bool all = true;
          for (const auto& want : condition_types) {
            // A condition not reported yet stays "Unknown" and so counts as unmet, which covers
            // objects whose controller has not started on them.
            std::string value = "Unknown";
            if (conditions != nullptr && conditions->is_array()) {
              for (const auto& c : *conditions) {
                if (kube::NestedString(c, {"type"}) == want) {
                  value = kube::NestedString(c, {"status"});
                  break;
                }
              }
            }
            all = all && value == "True";
          }
          if (all) ++ready;
        }
      }
      // With three providers of which one is Healthy "False", ready is 2 and listed 3: the spinner
      // shows (2 / 3) and the loop goes on.
      if (pass_ok && ready == listed) return Ok();
      if (pass_ok)
        spinner.UpdateText(gofmt::Sprintf("(%d / %d) Waiting for %s to be %s...", ready, listed,
                                          mapping->gvr.resource + "." + mapping->gvr.group, joined));
    }
    // Tested after the pass, so conditions met just at the deadline still succeed.
    if (clock_.now() >= deadline)
      return Fail(gofmt::Sprintf("timeout waiting for conditions %q to be satisfied for all %q", joined, kind));
    QO_TRY(clock_.sleep(ctx, condition_wait_interval));
  }
}

// Works through the modifier on the category's objects rather than on the archive's, and drops the
// count it returns.
Status PausingResourceImporter::UnpauseResources(const ctx::Ctx& ctx, std::string_view category,
                                                 const category::APICategoryModifier& modifier) {
  auto n = modifier.ModifyResources(ctx, category, category::Unpause);
  if (!n) return Fail(n.error());
  return Ok();
}

Status ControlPlaneStateImporter::UnpauseCategory(const ctx::Ctx& ctx, PausingResourceImporter& importer,
                                                   const std::string& category) {
  return importer.UnpauseResources(ctx, category, category::APICategoryModifier(client_, discovery_));
}

Status ControlPlaneStateImporter::Import(const ctx::Ctx& ctx) {
  {
    const std::string title = "Reading state from the archive... ";
    auto s = NewSpinner(title);
    s->Start();
    // Skips the unpacking when the preflight checks have already loaded the tree.
    if (!tree_) {
      Status st = ReadArchive(ctx);
      if (!st) {
        s->UpdateText(s->Text() + "Failed!");
        s->Fail();
        return Fail(Wrap(st.error(), "cannot unarchive export archive"));
      }
    }
    s->UpdateText(s->Text() + "Done! 👀");
    s->Success();
  }
  FileSystemReader reader(*tree_);
  UnstructuredResourceApplier applier(client_, *mapper_, clock_);
  PausingResourceImporter importer(reader, applier);
  auto import_type = [&](const std::string& type, bool apply_status) {
    return importer.ImportResources(ctx, type, apply_status, paused_before_export_, options_.LanyardClusterID,
                                    options_.LanyardClaimNamespace);
  };
  const auto& base = BaseTypes();
  {
    const std::string title = "Importing base resources... ";
    auto s = NewSpinner(title + gofmt::Sprintf("0 / %d", base.size()));
    s->Start();
    int64_t total = 0;
    // Goes through the list in its fixed order and without status, so the controllers of the
    // target work out the state of packages and definitions themselves.
    for (size_t i = 0; i < base.size(); ++i) {
      auto n = import_type(base[i], false);
      if (!n) {
        s->UpdateText(title + "Failed!");
        s->Fail();
        return Fail(Wrap(n.error(), gofmt::Sprintf("cannot import %q resources", base[i])));
      }
      s->UpdateText(gofmt::Sprintf("(%d / %d) Importing %s...", i, base.size(), base[i]));
      total += *n;
    }
    s->UpdateText(title + gofmt::Sprintf("%d resources imported! 📥", total));
    s->Success();
  }
  {
    const std::string title = "Waiting for Packages... ";
    auto s = NewSpinner(title);
    s->Start();
    // Providers and Configurations bring the CRDs, XRDs and Compositions that the remaining types
    // need, so nothing further is applied until all packages are ready.
    for (const char* kind : {"Provider", "Function", "Configuration"}) {
      Status st = WaitForConditions(ctx, *s, "pkg.crossplane.io", kind, {"Installed", "Healthy"});
      if (!st) {
        s->UpdateText(title + "Failed!");
        s->Fail();
        return Fail(Wrap(st.error(), gofmt::Sprintf("there are unhealthy %qs", kind)));
      }
    }
    s->UpdateText(title + "Installed and Healthy! ⏳");
    s->Success();
  }
  {
    const std::string title = "Waiting for XRDs... ";
    auto s = NewSpinner(title);
    s->Start();
    // An Established XRD means that the API of its composite type is served; composites applied
    // sooner would have no endpoint.
    Status st = WaitForConditions(ctx, *s, "apiextensions.crossplane.io", "CompositeResourceDefinition", {"Established"});
    if (!st) {
      s->UpdateText(title + "Failed!");
      s->Fail();
      return Fail(Wrap(st.error(), "there are unhealthy CompositeResourceDefinitions"));
    }
    s->UpdateText(title + "Established! ⏳");
    s->Success();
  }
  // The packages and XRDs have added kinds since the mapper was first used, so its discovery data
  // is dropped before those kinds are looked up.
  mapper_->Reset();
  {
    const std::string title = "Importing remaining resources... ";
    auto s = NewSpinner(title);
    s->Start();
    auto entries = tree_->fs->ReadDir(tree_->root);
    if (!entries) {
      s->UpdateText(title + "Failed!");
      s->Fail();
      return Fail(Wrap(entries.error(), "cannot list group resources"));
    }
    // Sorting by name gives the same import order for the same archive, whatever order the file
    // system lists the folders in.
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    int64_t total = 0;
    for (size_t j = 0; j < entries->size(); ++j) {
      const fs::FileInfo& e = (*entries)[j];
      if (e.name == kExportMetaFile) continue;
      // Below the root, only the export metadata may be a plain file; any other one stops the
      // import.
      if (!e.IsDir()) return Fail(gofmt::Sprintf("unexpected file %q in root directory of exported state", e.name));
      if (std::find(base.begin(), base.end(), e.name) != base.end()) continue;
      auto n = import_type(e.name, true);
      if (!n) return Fail(Wrap(n.error(), gofmt::Sprintf("cannot import %q resources", e.name)));
      total += *n;
      s->UpdateText(gofmt::Sprintf("(%d / %d) Importing %s...", j, entries->size(), e.name));
    }
    s->UpdateText(title + gofmt::Sprintf("%d resources imported! 📥", total));
    s->Success();
  }
  {
    const std::string title = "Finalizing import... ";
    auto s = NewSpinner(title);
    s->Start();
    // Composites and claims are unpaused on every import, including one from an archive paused
    // before export. This comes after all types are applied, so the references between them can
    // resolve.
    for (const char* category : {"composite", "claim"}) {
      s->UpdateText(gofmt::Sprintf("Unpausing %s resources ... ", category));
      Status st = UnpauseCategory(ctx, importer, category);
      if (!st) {
        s->Fail();
        return Fail(Wrap(st.error(), gofmt::Sprintf("cannot unpause %s", category)));
      }
    }
    s->UpdateText(title + "Done! 🎉");
    s->Success();
  }
  // Without this option managed resources stay paused, and their providers leave the external
  // resources alone until someone unpauses them. They come last, after the composites and claims
  // above them are active again.
  if (options_.UnpauseAfterImport) {
    const std::string title = "Unpausing managed resources ... ";
    auto s = NewSpinner(title);
    s->Start();
    Status st = UnpauseCategory(ctx, importer, "managed");
    if (!st) {
      s->Fail();
      return Fail(Wrap(st.error(), "cannot unpause managed resources"));
    }
    s->UpdateText(title + "Done! ▶️");
    s->Success();
  }
  return Ok();
}

}  // namespace qo::migration::importer
