/*
 * Builds a Space from one TLS hub server and a separate FakeKube for each control plane, mounted
 * below a path of the hub, so clients reach them all through a single host and port. Groups and
 * ControlPlane objects are ordinary objects in the hub's store, while control_planes_ owns the
 * servers behind them. Start must run before Host() is of use, because the port belongs to the
 * running hub.
 */
#include "testing/fakekube/space.h"

#include <fmt/format.h>

#include "lib/json/json.h"

namespace qo::fakekube {

ResourceType ControlPlaneType() {
  return ResourceType{.gvr = {"spaces.morvane.io", "v1beta1", "controlplanes"},
                      .kind = "ControlPlane",
                      .namespaced = true,
                      .short_names = {"ctp", "ctps"},
                      .categories = {"spaces"},
                      .status_subresource = true,
                      .generation = true,
                      .builtin = false};
}

// options_ is declared before hub_, so its token is set when hub_ reads it. Control planes get the
// same token, and one credential works throughout the Space.
FakeSpace::FakeSpace(Options options)
    : options_(std::move(options)), hub_(FakeKube::Options{.tls = true, .token = options_.token}) {
  hub_.Register(ControlPlaneType());
}

FakeSpace::~FakeSpace() { Stop(); }

Status FakeSpace::Start() {
  // The server starts first because ingress-host below contains its port.
  QO_TRY(hub_.Start());
  json::Value ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "morvane-system"}}}};
  QO_TRY(hub_.Put(ns));
  json::Value cm = {{"apiVersion", "v1"},
                    {"kind", "ConfigMap"},
                    {"metadata", {{"name", "ingress-public"}, {"namespace", "morvane-system"}}},
                    {"data", {{"ingress-host", Host()}, {"ingress-ca", hub_.CAPEM()}}}};
  QO_TRY(hub_.Put(cm));
  return Ok();
}

void FakeSpace::Stop() {
  // The hub goes first, since it is what passes requests on to the mounted control planes.
  hub_.Stop();
  for (auto& [key, ctp] : control_planes_) ctp->Stop();
}

std::string FakeSpace::Host() const { return fmt::format("127.0.0.1:{}", hub_.port()); }

// Renames every "fakekube" in the hub's kubeconfig: with the context "space", "name: fakekube"
// becomes "name: space".
std::string FakeSpace::Kubeconfig(const std::string& context) const {
  std::string base = hub_.Kubeconfig();
  std::string out;
  for (size_t pos = 0;;) {
    size_t hit = base.find("fakekube", pos);
    out += base.substr(pos, hit == std::string::npos ? std::string::npos : hit - pos);
    if (hit == std::string::npos) break;
    out += context;
    // Skips the 8 characters of "fakekube" in the source text. The inserted name is never
    // searched, so a context that itself contains "fakekube" cannot cause a loop.
    pos = hit + 8;
  }
  return out;
}

Status FakeSpace::AddGroup(const std::string& name) {
  json::Value ns = {{"apiVersion", "v1"},
                    {"kind", "Namespace"},
                    {"metadata", {{"name", name}, {"labels", {{"spaces.morvane.io/group", "true"}}}}}};
  QO_TRY(hub_.Put(ns));
  return Ok();
}

std::string FakeSpace::ControlPlanePath(const std::string& group, const std::string& name) {
  return fmt::format("/apis/spaces.morvane.io/v1beta1/namespaces/{}/controlplanes/{}/k8s", group, name);
}

Result<FakeKube*> FakeSpace::AddControlPlane(const std::string& group, const std::string& name) {
  json::Value obj = {{"apiVersion", "spaces.morvane.io/v1beta1"},
                     {"kind", "ControlPlane"},
                     {"metadata", {{"name", name}, {"namespace", group}}},
                     {"spec", json::Value::object()}};
  QO_TRY(hub_.Put(obj));
  auto& slot = control_planes_[{group, name}];
  // Adding the same name again puts the object once more but returns the existing server with its
  // store, and mounts nothing twice. The map keeps ownership of the returned pointer.
  if (!slot) {
    slot = std::make_unique<FakeKube>(FakeKube::Options{.token = options_.token});
    hub_.Mount(ControlPlanePath(group, name), slot.get());
  }
  return slot.get();
}

FakeKube* FakeSpace::ControlPlane(const std::string& group, const std::string& name) {
  auto it = control_planes_.find({group, name});
  return it == control_planes_.end() ? nullptr : it->second.get();
}

}  // namespace qo::fakekube
