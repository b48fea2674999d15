#include "internal/resources/resources.h"

#include <initializer_list>
#include <optional>
#include <string>

#include "lib/json/record.h"

namespace qo::resources {

namespace {

// The conditions of the object's status; nothing when there is no status or
// it cannot be read as conditions.
std::optional<crossplane::ConditionedStatus> Conditions(const kube::Object& obj) {
  if (!obj.is_object()) return std::nullopt;
  auto status = obj.find("status");
  if (status == obj.end() || status->is_null()) return std::nullopt;
  auto cs = json::FromJSON<crossplane::ConditionedStatus>(*status);
  if (!cs) return std::nullopt;
  return *cs;
}

bool ConditionTrue(const kube::Object& obj, std::string_view type) {
  auto cs = Conditions(obj);
  if (!cs) return false;
  for (const auto& c : cs->conditions) {
    if (c.type == type) return c.status == crossplane::kConditionTrue;
  }
  return false;
}

// Sets the text at `path`, making missing objects on the way; fails with the
// path so far when one on the way is not an object.
Status SetNestedString(kube::Object& obj, std::initializer_list<std::string_view> path, std::string_view value) {
  kube::Object* at = &obj;
  std::string so_far;
  size_t i = 0;
  for (std::string_view key : path) {
    if (!at->is_object()) return Fail(Errorf("value cannot be set because {} is not an object", so_far));
    so_far += "." + std::string(key);
    if (++i == path.size()) {
      (*at)[std::string(key)] = std::string(value);
      return Ok();
    }
    kube::Object& next = (*at)[std::string(key)];
    if (next.is_null()) next = kube::Object::object();
    at = &next;
  }
  return Ok();
}

}  // namespace

bool Package::GetInstalled() const { return ConditionTrue(object, "Installed"); }

bool Package::GetHealthy() const { return ConditionTrue(object, "Healthy"); }

void Package::SetPackage(std::string_view ref) {
  kube::Object copy = object;
  if (SetNestedString(copy, {"spec", "package"}, ref)) object = std::move(copy);
}

Status ProviderConfig::SetCredentialsSource(std::string_view source) {
  kube::Object copy = object;
  QO_TRY(SetNestedString(copy, {"spec", "credentials", "source"}, source));
  object = std::move(copy);
  return Ok();
}

crossplane::Condition HostCluster::GetCondition(std::string_view type) const {
  auto cs = Conditions(object);
  if (!cs) return {};
  return cs->GetCondition(type);
}

}  // namespace qo::resources
