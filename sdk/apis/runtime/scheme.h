// A registry of object types by group, version and kind.
//
//   runtime::Scheme scheme;
//   QO_TRY(v1beta1::AddToScheme(scheme));
//   auto obj = QO_TRY(scheme.New({"spaces.morvane.io", "v1beta1", "ControlPlane"}));
//
// Kinds are registered with their list kind, the plural resource name and
// whether objects live in a namespace. Registering the same type again under
// the same kind changes nothing; a different type under a kind already held
// is refused.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "lib/errors/errors.h"
#include "sdk/apis/meta/meta.h"
#include "sdk/apis/runtime/object.h"

namespace qo::runtime {

enum class Scope { kNamespaced, kCluster };

// What the scheme knows of one kind (or list kind).
struct KindInfo {
  meta::GroupVersionKind gvk;
  std::type_index type = typeid(void);
  std::function<std::unique_ptr<Object>()> make;
  bool is_list = false;
  // For a kind: its list kind (empty when it has none), plural resource
  // name and scope.
  std::string list_kind;
  std::string resource;
  Scope scope = Scope::kNamespaced;
};

class Scheme {
 public:
  // Registers the kind K and its list kind L under `gv`, named after `kind`
  // and `kind + "List"`, with the meta kinds of the group version.
  template <typename K, typename L>
  Status AddKind(const meta::GroupVersion& gv, std::string kind, std::string resource, Scope scope) {
    QO_TRY(Add(MakeKind<K>(gv, kind, std::move(resource), scope, kind + "List")));
    KindInfo l;
    l.gvk = gv.WithKind(kind + "List");
    l.type = typeid(L);
    l.make = [] { return std::unique_ptr<Object>(std::make_unique<L>()); };
    l.is_list = true;
    QO_TRY(Add(std::move(l)));
    AddMetaKinds(gv);
    return Ok();
  }

  // Registers the kind K alone under `gv`, without a list kind (for kinds
  // that are files, never served lists), with the meta kinds of the group
  // version.
  template <typename K>
  Status AddKindWithoutList(const meta::GroupVersion& gv, std::string kind, std::string resource, Scope scope) {
    QO_TRY(Add(MakeKind<K>(gv, std::move(kind), std::move(resource), scope, "")));
    AddMetaKinds(gv);
    return Ok();
  }

  // Adds the kinds every group version serves (watch events and request
  // options), by name.
  void AddMetaKinds(const meta::GroupVersion& gv);

  // The registered kind, or null.
  const KindInfo* Lookup(const meta::GroupVersionKind& gvk) const;
  // The kind (or list kind) a type is registered as.
  std::optional<meta::GroupVersionKind> KindFor(std::type_index type) const;
  template <typename T>
  std::optional<meta::GroupVersionKind> KindFor() const {
    return KindFor(typeid(T));
  }
  // The kind serving a plural resource name of a group version.
  const KindInfo* ForResource(const meta::GroupVersion& gv, std::string_view resource) const;
  // A new empty object of a registered kind, its type header set.
  Result<std::unique_ptr<Object>> New(const meta::GroupVersionKind& gvk) const;
  // Every registered kind and list kind, sorted.
  std::vector<meta::GroupVersionKind> AllKnownTypes() const;
  // Whether a meta kind (such as "WatchEvent") is known for the group version.
  bool HasMetaKind(const meta::GroupVersionKind& gvk) const { return meta_kinds_.contains(gvk); }

 private:
  template <typename K>
  static KindInfo MakeKind(const meta::GroupVersion& gv, std::string kind, std::string resource, Scope scope,
                           std::string list_kind) {
    KindInfo k;
    k.gvk = gv.WithKind(std::move(kind));
    k.type = typeid(K);
    k.make = [] { return std::unique_ptr<Object>(std::make_unique<K>()); };
    k.list_kind = std::move(list_kind);
    k.resource = std::move(resource);
    k.scope = scope;
    return k;
  }
  Status Add(KindInfo info);

  std::map<meta::GroupVersionKind, KindInfo> kinds_;
  std::set<meta::GroupVersionKind> meta_kinds_;
};

}  // namespace qo::runtime
