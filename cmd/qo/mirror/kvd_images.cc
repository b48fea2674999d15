// qo mirror kvd-images: the KVD chart at one version and every image a
// default installation of it runs, read from the chart itself.
#include <set>

#include <fmt/format.h>

#include "cmd/qo/mirror/mirror.h"
#include "internal/kvd/versions.h"
#include "internal/qoterm/spinner.h"

namespace qo::cmd::mirror {

namespace {

// The chart values the command reads. A value of the wrong type fails as a
// typed decoding would.
class ValuesView {
 public:
  // Keeps a reference, not a copy, so the values must outlive the view and any pointer that Find
  // returns.
  explicit ValuesView(const chart::Values& v) : root_(v) {}

  // Walks down one key at a time and gives null when a key is missing or a parent is not an
  // object. For {"webui": false} the path webui, enabled ends in null instead of an error. A key
  // that is present with a JSON null gives a valid pointer to that null, which is why the callers
  // test for both.
  const nlohmann::json* Find(std::initializer_list<std::string_view> path) const {
    const nlohmann::json* at = &root_;
    for (std::string_view key : path) {
      if (!at->is_object()) return nullptr;
      auto it = at->find(std::string(key));
      if (it == at->end()) return nullptr;
      at = &*it;
    }
    return at;
  }
  // An absent or null value becomes the empty string, which the resolver reads as "not set". A tag
  // written without quotes, such as 1.25, is a number and fails with "image.tag: cannot decode
  // number as a string" for the path image, tag.
  Result<std::string> String(std::initializer_list<std::string_view> path) const {
    const nlohmann::json* v = Find(path);
    if (v == nullptr || v->is_null()) return std::string();
    if (!v->is_string()) return Fail(Errorf("{}: cannot decode {} as a string", Join(path), v->type_name()));
    return v->get<std::string>();
  }
  // Absent and null count as false. The string "true" is not converted; it fails as a wrong type.
  Result<bool> Bool(std::initializer_list<std::string_view> path) const {
    const nlohmann::json* v = Find(path);
    if (v == nullptr || v->is_null()) return false;
    if (!v->is_boolean()) return Fail(Errorf("{}: cannot decode {} as a bool", Join(path), v->type_name()));
    return v->get<bool>();
  }

 private:
  // Builds the dotted path for error messages, for example "image.tag"; the dot is left out before
  // the first key.
  static std::string Join(std::initializer_list<std::string_view> path) {
    std::string out;
    for (std::string_view p : path) out += (out.empty() ? "" : ".") + std::string(p);
    return out;
  }
  const chart::Values& root_;
};

// The values in flat form, before any image reference is put together. Empty strings mean that the
// chart gives no value, and the resolver decides for each image whether that leaves it out, calls
// for a fallback or is an error.
struct KVDChartValues {
  std::string image_repository, manager_repository;
  bool prometheus_disabled = false;
  std::string prometheus_repository, prometheus_tag;
  std::string tessel_registry, apiserver_repository, apiserver_tag, syncer_repository, syncer_tag;
  bool postgres_sidecar = false;
  std::string sidecar_repository, sidecar_tag;
  bool webui_enabled = false;
  std::string webui_repository, webui_tag;
};

// Stops at the first value of a wrong type. Values are decoded whether or not their component is
// enabled, so a malformed Prometheus tag fails even with Prometheus disabled.
Result<KVDChartValues> DecodeValues(const chart::Values& values) {
  ValuesView v(values);
  KVDChartValues out;
  out.image_repository = QO_TRY(v.String({"image", "repository"}));
  out.manager_repository = QO_TRY(v.String({"morvane", "manager", "image", "repository"}));
  out.prometheus_disabled = QO_TRY(v.Bool({"morvane", "manager", "prometheus", "disabled"}));
  out.prometheus_repository = QO_TRY(v.String({"morvane", "manager", "prometheus", "image", "repository"}));
  out.prometheus_tag = QO_TRY(v.String({"morvane", "manager", "prometheus", "image", "tag"}));
  out.tessel_registry = QO_TRY(v.String({"tessel", "registry"}));
  out.apiserver_repository = QO_TRY(v.String({"tessel", "tessel", "apiserver", "image", "repository"}));
  out.apiserver_tag = QO_TRY(v.String({"tessel", "tessel", "apiserver", "image", "tag"}));
  out.syncer_repository = QO_TRY(v.String({"tessel", "tessel", "syncer", "image", "repository"}));
  out.syncer_tag = QO_TRY(v.String({"tessel", "tessel", "syncer", "image", "tag"}));
  out.postgres_sidecar = QO_TRY(v.Bool({"tessel", "tessel", "storage", "postgres", "sidecar"}));
  out.sidecar_repository = QO_TRY(v.String({"tessel", "tessel", "storage", "postgres", "sidecarImage", "repository"}));
  out.sidecar_tag = QO_TRY(v.String({"tessel", "tessel", "storage", "postgres", "sidecarImage", "tag"}));
  out.webui_enabled = QO_TRY(v.Bool({"webui", "enabled"}));
  out.webui_repository = QO_TRY(v.String({"webui", "image", "repository"}));
  out.webui_tag = QO_TRY(v.String({"webui", "image", "tag"}));
  return out;
}

// Adds the "v" just when it is missing: "1.2.0" becomes "v1.2.0", and "v1.2.0" stays as it is.
std::string WithV(const std::string& tag) { return tag.starts_with("v") ? tag : "v" + tag; }

// The tag the values give, else the subchart's appVersion with a "v".
Result<std::string> TagOr(const std::string& tag, const std::string& app_version, std::string_view what,
                          const std::string& repository) {
  // A tag from the values is used exactly as written; the "v" is added to an appVersion alone.
  // With neither there is an error that names the image, so that no reference without a tag gets
  // into the list.
  if (!tag.empty()) return tag;
  if (!app_version.empty()) return WithV(app_version);
  return Fail(Wrap(New("chart values define no image tag and the subchart has no appVersion"),
                   fmt::format("failed to resolve {} image tag for \"{}\"", what, repository)));
}

}  // namespace

// Gives the images in a fixed order without empty entries or repeats. If the API server and the
// syncer resolve to the same reference, it appears once, at the place of the first.
std::vector<std::string> KVDImages::List() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string* s : {&crossplane, &controller_manager, &prometheus, &tessel_api_server, &tessel_syncer,
                               &postgres, &webui}) {
    // Empty strings are tested first, so they don't enter the set.
    if (!s->empty() && seen.insert(*s).second) out.push_back(*s);
  }
  return out;
}

// Works out which images a default installation runs. The runtime tags come from the chart as
// loaded; repositories, switches and the other tags come from its values merged with those of its
// subcharts. An image that the chart leaves out stays empty in the result, whereas one that is
// wanted but has no tag to be found may be an error, as TagOr decides.
Result<KVDImages> ResolveKVDImages(std::string_view reference, std::string_view version,
                                   const std::shared_ptr<chart::Chart>& loaded) {
  auto tags = kvd::V2RuntimeTagsFromChart(reference, version, loaded);
  if (!tags) return Fail(Wrap(tags.error(), "failed to resolve KVD runtime image tags"));
  // Dependency processing gets a modifiable chart, so it works on a clone and the caller's chart
  // keeps its form. The empty value objects here and below stand for an installation without user
  // overrides.
  auto c = loaded->Clone();
  if (auto st = chart::ProcessDependencies(*c, chart::Values::object()); !st) {
    return Fail(Wrap(st.error(), "failed to process chart dependencies"));
  }
  auto coalesced = chart::CoalesceValues(*c, chart::Values::object());
  if (!coalesced) return Fail(Wrap(coalesced.error(), "failed to coalesce chart values"));
  auto values = DecodeValues(*coalesced);
  if (!values) return Fail(Wrap(values.error(), "failed to unmarshal chart values"));

  // Fallback tags for TagOr. Each subchart is known under two names, and one that is not among the
  // dependencies leaves its string empty, which matters only if the values give no tag either.
  std::string webui_app, tessel_app;
  for (const auto& dep : c->dependencies) {
    if (!dep || !dep->metadata) continue;
    const std::string& n = dep->metadata->name;
    if (n == "webui" || n == "kvd-webui") webui_app = dep->metadata->app_version;
    if (n == "tessel" || n == "kvd-tessel") tessel_app = dep->metadata->app_version;
  }

  KVDImages out;
  const KVDChartValues& v = *values;
  // The pair holds the Crossplane tag first and the controller manager tag second; swapping them
  // would still give well-formed references.
  if (!v.image_repository.empty()) out.crossplane = v.image_repository + ":" + tags->first;
  if (!v.manager_repository.empty()) out.controller_manager = v.manager_repository + ":" + tags->second;
  // There is no fallback here: without a tag in the values Prometheus is left out, not reported as
  // an error.
  if (!v.prometheus_disabled && !v.prometheus_repository.empty() && !v.prometheus_tag.empty()) {
    out.prometheus = v.prometheus_repository + ":" + v.prometheus_tag;
  }
  // The tessel images are part of the web UI installation, so with the UI off neither they nor
  // their missing tags matter.
  if (v.webui_enabled) {
    if (!v.apiserver_repository.empty()) {
      auto tag = QO_TRY(TagOr(v.apiserver_tag, tessel_app, "tessel apiserver", v.apiserver_repository));
      // The API server and syncer repositories are relative to the shared tessel registry, which
      // is put in front. The Postgres and web UI repositories below are used as they stand.
      out.tessel_api_server = v.tessel_registry + "/" + v.apiserver_repository + ":" + tag;
    }
    if (!v.syncer_repository.empty()) {
      auto tag = QO_TRY(TagOr(v.syncer_tag, tessel_app, "tessel syncer", v.syncer_repository));
      out.tessel_syncer = v.tessel_registry + "/" + v.syncer_repository + ":" + tag;
    }
    if (v.postgres_sidecar && !v.sidecar_repository.empty() && !v.sidecar_tag.empty()) {
      out.postgres = v.sidecar_repository + ":" + v.sidecar_tag;
    }
    if (!v.webui_repository.empty()) {
      auto tag = QO_TRY(TagOr(v.webui_tag, webui_app, "webui", v.webui_repository));
      out.webui = v.webui_repository + ":" + tag;
    }
  }
  return out;
}

// Prints a YAML fragment that redirects repositories and leaves tags to the chart, whose version
// was used to pick them. Indentation is part of the output. Images that were not resolved get no
// entry.
void PrintKVDValuesOverlay(qoterm::Printer& printer, std::string_view d, const KVDImages& images) {
  // Parsing separates the repository from the tag, and the result is placed under the destination
  // d.
  auto mirror_repo = [&](const std::string& image) {
    auto parsed = ParseImageRef(image);
    if (!parsed) return std::string();
    return fmt::format("{}/{}", d, oci_chart::RemoveDomainAndOrg(parsed->first));
  };
  printer.Println("");
  printer.Println(fmt::format(
      "To install KVD from the mirror, install the chart from oci://{}/{} and pass these Helm values:", d,
      "crossplane"));
  printer.Println("");
  if (!images.crossplane.empty()) {
    printer.Println("image:");
    printer.Println("  repository: " + mirror_repo(images.crossplane));
  }
  // The parent keys are printed once if either child is present, since repeating a key in one YAML
  // mapping is not valid.
  if (!images.controller_manager.empty() || !images.prometheus.empty()) {
    printer.Println("morvane:");
    printer.Println("  manager:");
    if (!images.controller_manager.empty()) {
      printer.Println("    image:");
      printer.Println("      repository: " + mirror_repo(images.controller_manager));
    }
    if (!images.prometheus.empty()) {
      printer.Println("    prometheus:");
      printer.Println("      image:");
      printer.Println("        repository: " + mirror_repo(images.prometheus));
    }
  }
  if (!images.tessel_api_server.empty() || !images.tessel_syncer.empty() || !images.postgres.empty()) {
    printer.Println("tessel:");
    // One registry value redirects both the API server and the syncer, as their references are
    // built from it. Postgres has a full repository of its own and needs a separate entry.
    if (!images.tessel_api_server.empty() || !images.tessel_syncer.empty()) {
      printer.Println(fmt::format("  registry: {}", d));
    }
    if (!images.postgres.empty()) {
      printer.Println("  tessel:");
      printer.Println("    storage:");
      printer.Println("      postgres:");
      printer.Println("        sidecarImage:");
      printer.Println("          repository: " + mirror_repo(images.postgres));
    }
  }
  if (!images.webui.empty()) {
    printer.Println("webui:");
    printer.Println("  image:");
    printer.Println("    repository: " + mirror_repo(images.webui));
  }
}

std::string KVDImagesCmd::ChartReference() {
  const auto& u = kvd::ChartRepoURL();
  return u.host + u.path + "/crossplane";
}

Status KVDImagesCmd::DoAfterApply() {
  m_ = QO_TRY(NewMirrorer(*this, authn::DefaultKeychain()));
  // Runs before Version is used, so loading, mirroring and messages agree on the form without "v".
  // One letter is removed at most.
  if (Version.starts_with("v")) Version.erase(0, 1);
  // A reference that is already set is kept; otherwise the default chart location is used.
  if (chart_ref_.empty()) chart_ref_ = ChartReference();
  // Stored as a function so that nothing is loaded until DoRun calls it under its spinner.
  load_ = [](std::string_view reference, std::string_view version) {
    return oci_chart::LoadChart(
        reference, version, [](std::string_view p) { return chart::Load(p); }, oci_chart::DefaultPullFunc, "", "");
  };
  return Ok();
}

// Loads the chart, resolves its images, checks the targets of the chart and the images together,
// and then mirrors them. It relies on DoAfterApply for the mirrorer, the reference and the loader.
Status KVDImagesCmd::DoRun(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  auto spinner = printer.NewSuccessSpinner(fmt::format("Resolving images from KVD chart {}:{}...", chart_ref_, Version));
  spinner->Start();
  auto loaded = load_(chart_ref_, Version);
  if (!loaded) {
    spinner->Fail();
    return Fail(Wrap(loaded.error(), fmt::format("failed to load KVD chart {}:{}", chart_ref_, Version)));
  }
  auto images = ResolveKVDImages(chart_ref_, Version, *loaded);
  if (!images) {
    // The spinner covers both loading and resolving, so each error path has to mark it as failed
    // before returning.
    spinner->Fail();
    return Fail(images.error());
  }
  spinner->Success();
  const std::vector<std::string> list = images->List();

  std::vector<std::string> refs{Mirrorer::Reference(chart_ref_, Version)};
  for (const auto& image : list) {
    auto parsed = ParseImageRef(image);
    // A reference that can't be parsed is skipped in this check and is reported by mirror_image,
    // which can name it.
    if (parsed) refs.push_back(Mirrorer::Reference(parsed->first, parsed->second));
  }
  // Comes before the first transfer, so a target that can't be used is found while nothing has
  // been written.
  QO_TRY(m_.CheckTargets(refs));

  auto mirror_chart = [&](const ctx::Ctx& c) -> Status {
    if (auto st = m_.Mirror(c, printer, chart_ref_, Version); !st) {
      return Fail(Wrap(st.error(), fmt::format("failed to mirror chart {}", chart_ref_)));
    }
    return Ok();
  };
  // Takes the context as a parameter because the concurrent branch supplies its own for the jobs,
  // while the dry run passes the outer one.
  auto mirror_image = [&](const ctx::Ctx& c, const std::string& image) -> Status {
    auto parsed = ParseImageRef(image);
    if (!parsed) return Fail(Wrap(parsed.error(), fmt::format("failed to parse image reference \"{}\"", image)));
    if (auto st = m_.Mirror(c, printer, parsed->first, parsed->second); !st) {
      return Fail(Wrap(st.error(), fmt::format("failed to mirror image \"{}\"", image)));
    }
    return Ok();
  };
  // A dry run goes in sequence, chart first and then the images in list order, so its output does
  // not depend on timing.
  if (m_.dry_run) {
    QO_TRY(mirror_chart(ctx));
    for (const auto& image : list) QO_TRY(mirror_image(ctx, image));
  } else {
    // Job 0 is the chart and job i is image i - 1. With 5 images there are 6 jobs, and the last,
    // job 5, takes list[4]. With an empty list the chart is still mirrored.
    QO_TRY(ForEachBounded(ctx, list.size() + 1, Concurrency, [&](const ctx::Ctx& c, size_t i) {
      return i == 0 ? mirror_chart(c) : mirror_image(c, list[i - 1]);
    }));
  }
  // Reached when everything has succeeded, in a dry run as well. With a local folder there is no
  // registry to point the chart at, so nothing is printed.
  if (!m_.destination_registry.empty()) PrintKVDValuesOverlay(printer, m_.destination_registry, *images);
  return Ok();
}

}  // namespace qo::cmd::mirror
