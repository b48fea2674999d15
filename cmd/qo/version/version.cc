/*
 * Collects version facts and prints them as one report. BuildVersionInfo starts with the values
 * built into the program, then looks for a usable kubeconfig context and client, and asks the
 * cluster for two Deployments by label. The fetch functions return errors, while BuildVersionInfo
 * turns them into lines on standard error and "unknown" values, so Run has a report to print in
 * either case. The helpers at the top read labels and image tags out of loosely typed objects,
 * where a key may be missing or have another type.
 */
#include "cmd/qo/version/version.h"

#include <cstdio>

#include "internal/morvane/space_extension.h"
#include "internal/version/build.h"

namespace qo::cmd::version {

namespace {

const kube::GroupVersionResource kDeployments{"apps", "v1", "deployments"};
constexpr std::string_view kVersionLabel = "app.kubernetes.io/version";

// "1.15.0" becomes "v1.15.0" and "v1.15.0" stays as it is. An empty text would become a bare "v",
// so an image tag is tested for being empty before it gets here.
std::string WithV(std::string s) { return s.starts_with('v') ? s : "v" + s; }

// The version label of a Deployment, or "".
std::string VersionLabel(const kube::Object& d) {
  auto md = d.find("metadata");
  if (md == d.end() || !md->is_object()) return "";
  auto labels = md->find("labels");
  if (labels == md->end() || !labels->is_object()) return "";
  auto v = labels->find(std::string(kVersionLabel));
  if (v == labels->end() || !v->is_string()) return "";
  return v->get<std::string>();
}

// Tells whether the label exists, whatever its value. A label that isn't text counts here, while
// VersionLabel returns "" for it, so the search stops at that Deployment.
bool HasVersionLabel(const kube::Object& d) {
  auto md = d.find("metadata");
  if (md == d.end() || !md->is_object()) return false;
  auto labels = md->find("labels");
  return labels != md->end() && labels->is_object() && labels->contains(std::string(kVersionLabel));
}

// The image of the first container of the pod template, or "".
std::optional<std::string> FirstImage(const kube::Object& d) {
  // Walks down spec.template.spec.containers one key at a time. A broken path or an empty list
  // gives nullopt; a first container without a readable image gives "". FetchCrossplaneVersion
  // moves on to the next Deployment in both cases.
  const json::Value* cur = &d;
  for (const char* key : {"spec", "template", "spec", "containers"}) {
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(key);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
  }
  if (!cur->is_array() || cur->empty()) return std::nullopt;
  const json::Value& first = (*cur)[0];
  if (!first.is_object()) return std::string();
  auto img = first.find("image");
  return img != first.end() && img->is_string() ? img->get<std::string>() : std::string();
}

// The tag of an image reference: after the last ":" of the last path
// segment, a digest left out; "" when there is none.
std::string ImageTag(std::string_view image) {
  // The digest goes first because it has a colon of its own. "reg:5000/team/app:v1.2@sha256:ab" is
  // cut to "reg:5000/team/app:v1.2", then to "app:v1.2", and gives "v1.2". Without the cut at the
  // slash, "reg:5000/app" would give "5000/app" as its tag.
  if (auto at = image.find('@'); at != std::string_view::npos) image = image.substr(0, at);
  if (auto slash = image.rfind('/'); slash != std::string_view::npos) image = image.substr(slash + 1);
  auto colon = image.rfind(':');
  if (colon == std::string_view::npos) return "";
  return std::string(image.substr(colon + 1));
}

// The empty namespace lists across all namespaces, so the label selector alone decides what is
// found.
Result<kube::Object> ListDeployments(const ctx::Ctx& ctx, const kube::Client& client, std::string selector) {
  auto list = client.List(ctx, kDeployments, "", {.label_selector = std::move(selector)});
  if (!list) return Fail(Wrap(list.error(), "could not fetch deployments"));
  return *list;
}

// Standard output is flushed first, so that text already printed there keeps its place before this
// line when both streams go to the same terminal. The text is written by length, as a string_view
// need not end in a null.
void WriteLine(qo::cli::Context& pctx, std::string_view text) {
  std::fflush(pctx.Stdout());
  std::fwrite(text.data(), 1, text.size(), pctx.Stderr());
  std::fputc('\n', pctx.Stderr());
  std::fflush(pctx.Stderr());
}

// The names are the JSON keys from kFields, not the C++ members, so renaming a key there means
// changing it here. The line break before "Server:" is inside the condition, so a report without a
// server part ends right after the OS/Arch line.
constexpr std::string_view kTemplate =
    "Client:\n"
    "  Version:\t{{.client.version}}\n"
    "  GCC Version:\t{{.client.gccVersion}}\n"
    "  Git Commit: \t{{.client.gitCommit}}\n"
    "  OS/Arch:\t{{.client.os}}/{{.client.arch}}"
    "{{if .server}}\n"
    "Server:\n"
    "  Crossplane Version:\t{{.server.crossplaneVersion}}\n"
    "  Spaces Controller Version:\t{{.server.spacesControllerVersion}}"
    "{{end}}";

}  // namespace

// The values are matched to the fields by position: Arch, GitCommit, GCCVersion, OS, Version. All
// five are strings, so a swapped pair would still compile and print the wrong value.
ClientVersion BuildClientVersion() {
  return {std::string(qo::version::Arch()), std::string(qo::version::GitCommit()),
          std::string(qo::version::ToolchainVersion()), std::string(qo::version::OS()),
          std::string(qo::version::Version())};
}

// Label and image are both tried on one Deployment before the next is looked at. An unlabelled
// first Deployment with the image tag "v1.14" therefore wins over a second one that has a label.
Result<std::string> FetchCrossplaneVersion(const ctx::Ctx& ctx, const kube::Client& client) {
  kube::Object list = QO_TRY(ListDeployments(ctx, client, "app=crossplane"));
  auto items = list.find("items");
  if (items != list.end() && items->is_array()) {
    for (const auto& d : *items) {
      if (HasVersionLabel(d)) return WithV(VersionLabel(d));
      auto image = FirstImage(d);
      if (!image) continue;
      std::string tag = ImageTag(*image);
      if (!tag.empty()) return WithV(tag);
    }
  }
  return Fail("Crossplane version or image tag not found");
}

Result<std::string> FetchSpacesVersion(const ctx::Ctx& ctx, const kubeconfig::Context* current,
                                       const kube::Client& client) {
  kube::Object list = QO_TRY(ListDeployments(ctx, client, "app=spaces-controller"));
  auto items = list.find("items");
  if (items != list.end() && items->is_array()) {
    for (const auto& d : *items) {
      // Returned as found, with no "v" put in front, unlike the Crossplane version.
      if (HasVersionLabel(d)) return VersionLabel(d);
    }
  }
  // Reached only when no listed Deployment has the label. A failed list has already returned its
  // own error, so it is not taken for a cloud-managed Space. Any link in this chain may be absent,
  // hence the test at each step.
  auto ext = morvane::GetSpaceExtension(current);
  if (ext && *ext && (*ext)->Spec && (*ext)->Spec->Cloud) return std::string(kCloudManaged);
  return Fail("spaces-controller version not found");
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Flag(&Cmd::Client, "client").Default("false").Help("If true, shows client version only (no server required).");
}

std::string Cmd::Help() const {
  return "The `version` command prints the current version of `qo` as well as the Space or\n"
         "KVD cluster referenced by the current context.\n";
}

Info Cmd::BuildVersionInfo(const ctx::Ctx& ctx, qo::cli::Context& pctx, const morvane::Context& mctx) const {
  Info info;
  info.Client = BuildClientVersion();
  // Returns before the kubeconfig is read, so --client works with no cluster or context at all.
  if (Client) return info;

  auto current = mctx.GetCurrentContext();
  if (!current.found || !current.context) {
    WriteLine(pctx, "failed to get kubeconfig");
    return info;
  }
  auto rc = mctx.GetKubeconfig();
  std::optional<kube::Client> client;
  if (rc) {
    auto c = kube::Client::New(*rc);
    if (c) client = std::move(*c);
  }
  // An unusable kubeconfig and a client that can't be created end here alike, with one message and
  // no server part.
  if (!client) {
    WriteLine(pctx, "failed to connect to cluster");
    return info;
  }

  // From here on the server part is present. The two lookups are independent: if one fails, its
  // field becomes "unknown" and the other is still reported. An empty version is replaced too,
  // since kOmitEmpty would drop the key from the output.
  ServerVersion server;
  auto xp = FetchCrossplaneVersion(ctx, *client);
  if (!xp) WriteLine(pctx, "unable to get crossplane version. Is your kubecontext pointed at a control plane?");
  server.CrossplaneVersion = xp && !xp->empty() ? *xp : std::string(kUnknown);
  auto sp = FetchSpacesVersion(ctx, &*current.context, *client);
  if (!sp) WriteLine(pctx, "unable to get spaces version. Is your kubecontext pointed at a Space?");
  server.SpacesControllerVersion = sp && !sp->empty() ? *sp : std::string(kUnknown);
  info.Server = std::move(server);
  return info;
}

Status Cmd::Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& mctx, qoterm::Printer& printer,
                otel::Span& span) const {
  Info info = BuildVersionInfo(ctx, pctx, mctx);
  if (info.Server) {
    span.AddEvent("version.server", {otel::String("version.crossplane", info.Server->CrossplaneVersion),
                                     otel::String("version.spaces", info.Server->SpacesControllerVersion)});
  }
  // The status is the printer's alone; a cluster that can't be reached does not make the command
  // fail.
  return printer.PrintObjectTemplate(info, kTemplate);
}

}  // namespace qo::cmd::version
