// Kubernetes runtime objects: the kinds and list kinds that a scheme knows.
//
// A kind derives from ObjectBase<Kind> and has members `type_meta`,
// `metadata` (meta::ObjectMeta) and a field table; a list kind is usually
// List<Kind, "KindList">, or derives from ListBase<List> with `type_meta`,
// `metadata` (meta::ListMeta), `items` and a field table. The bases give the runtime-object operations (copy,
// type header, JSON both ways) and the metadata accessors.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/apis/meta/meta.h"

namespace qo::runtime {

class Object {
 public:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
  virtual ~Object() = default;

  // An independent copy of the object.
  virtual std::unique_ptr<Object> DeepCopyObject() const = 0;
  // The type header.
  virtual meta::TypeMeta& GetObjectKind() = 0;
  virtual const meta::TypeMeta& GetObjectKind() const = 0;
  // The JSON form, fields in declaration order.
  virtual json::OrderedValue ToJSON() const = 0;
  // Reads a JSON form over the object (keys that are missing keep their values).
  virtual Status FromJSON(const json::Value& in, const json::DecodeOptions& opts = {}) = 0;
  // As above, taking strings and raw values out of `in` instead of copying
  // them; `in` is left valid but unspecified.
  virtual Status FromJSON(json::Value&& in, const json::DecodeOptions& opts = {}) {
    return FromJSON(static_cast<const json::Value&>(in), opts);
  }
  // The object metadata of a kind; null for a list.
  virtual meta::ObjectMeta* GetObjectMeta() { return nullptr; }
  // The list metadata of a list; null for a kind.
  virtual meta::ListMeta* GetListMeta() { return nullptr; }

  bool operator==(const Object&) const = default;
};

// The runtime-object operations of a record D with a `type_meta` member.
template <typename D>
class TypedObject : public Object {
 public:
  std::unique_ptr<Object> DeepCopyObject() const override { return std::make_unique<D>(self()); }
  meta::TypeMeta& GetObjectKind() override { return self().type_meta; }
  const meta::TypeMeta& GetObjectKind() const override { return self().type_meta; }
  json::OrderedValue ToJSON() const override { return json::ToJSON(self()); }
  Status FromJSON(const json::Value& in, const json::DecodeOptions& opts = {}) override {
    return json::DecodeInto(in, self(), opts);
  }
  Status FromJSON(json::Value&& in, const json::DecodeOptions& opts = {}) override {
    return json::DecodeInto(std::move(in), self(), opts);
  }

  meta::GroupVersionKind GroupVersionKind() const { return self().type_meta.GroupVersionKind(); }
  void SetGroupVersionKind(const meta::GroupVersionKind& gvk) { self().type_meta.SetGroupVersionKind(gvk); }

  // A new copy, or null for a null source.
  static std::unique_ptr<D> DeepCopy(const D* src) { return src ? std::make_unique<D>(*src) : nullptr; }

 protected:
  const D& self() const { return static_cast<const D&>(*this); }
  D& self() { return static_cast<D&>(*this); }
};

// A kind: the object-metadata accessors over `metadata`.
template <typename D>
class ObjectBase : public TypedObject<D> {
 public:
  meta::ObjectMeta* GetObjectMeta() override { return &m(); }

  using StringMap = std::map<std::string, std::string>;
#define QO_META_ACCESSOR(Get, Set, member, T)           \
  const T& Get() const { return m().member; }           \
  void Set(T v) { m().member = std::move(v); }
  QO_META_ACCESSOR(GetName, SetName, name, std::string)
  QO_META_ACCESSOR(GetGenerateName, SetGenerateName, generate_name, std::string)
  QO_META_ACCESSOR(GetNamespace, SetNamespace, namespace_, std::string)
  QO_META_ACCESSOR(GetSelfLink, SetSelfLink, self_link, std::string)
  QO_META_ACCESSOR(GetUID, SetUID, uid, std::string)
  QO_META_ACCESSOR(GetResourceVersion, SetResourceVersion, resource_version, std::string)
  QO_META_ACCESSOR(GetGeneration, SetGeneration, generation, int64_t)
  QO_META_ACCESSOR(GetCreationTimestamp, SetCreationTimestamp, creation_timestamp, meta::Time)
  QO_META_ACCESSOR(GetDeletionTimestamp, SetDeletionTimestamp, deletion_timestamp, std::optional<meta::Time>)
  QO_META_ACCESSOR(GetDeletionGracePeriodSeconds, SetDeletionGracePeriodSeconds, deletion_grace_period_seconds,
                   std::optional<int64_t>)
  QO_META_ACCESSOR(GetLabels, SetLabels, labels, StringMap)
  QO_META_ACCESSOR(GetAnnotations, SetAnnotations, annotations, StringMap)
  QO_META_ACCESSOR(GetFinalizers, SetFinalizers, finalizers, std::vector<std::string>)
  QO_META_ACCESSOR(GetOwnerReferences, SetOwnerReferences, owner_references, std::vector<meta::OwnerReference>)
  QO_META_ACCESSOR(GetManagedFields, SetManagedFields, managed_fields, std::vector<meta::ManagedFieldsEntry>)
#undef QO_META_ACCESSOR

 private:
  meta::ObjectMeta& m() { return this->self().metadata; }
  const meta::ObjectMeta& m() const { return this->self().metadata; }
};

// A list kind: the list-metadata accessors over `metadata`.
template <typename D>
class ListBase : public TypedObject<D> {
 public:
  meta::ListMeta* GetListMeta() override { return &this->self().metadata; }

  const std::string& GetResourceVersion() const { return this->self().metadata.resource_version; }
  void SetResourceVersion(std::string v) { this->self().metadata.resource_version = std::move(v); }
  const std::string& GetSelfLink() const { return this->self().metadata.self_link; }
  void SetSelfLink(std::string v) { this->self().metadata.self_link = std::move(v); }
  const std::string& GetContinue() const { return this->self().metadata.continue_; }
  void SetContinue(std::string v) { this->self().metadata.continue_ = std::move(v); }
  const std::optional<int64_t>& GetRemainingItemCount() const { return this->self().metadata.remaining_item_count; }
  void SetRemainingItemCount(std::optional<int64_t> v) { this->self().metadata.remaining_item_count = v; }
  const std::optional<meta::ShardInfo>& GetShardInfo() const { return this->self().metadata.shard_info; }
  void SetShardInfo(std::optional<meta::ShardInfo> v) { this->self().metadata.shard_info = std::move(v); }
};

// A kind's name as a template argument: List<Backup, "BackupList">.
template <size_t N>
struct KindName {
  char text[N]{};
  constexpr KindName(const char (&s)[N]) {  // NOLINT: implicit by design
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// The list kind of `Item`, named `Name`: the type header, the list metadata
// and the items (null when absent, as Go writes a nil slice).
template <typename Item, KindName Name>
struct List : public ListBase<List<Item, Name>> {
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<Item>> items;

  // The items as runtime objects (the items themselves, not copies).
  std::vector<Object*> Objects() {
    std::vector<Object*> out;
    if (!items) return out;
    out.reserve(items->size());
    for (auto& item : *items) out.push_back(&item);
    return out;
  }

  bool operator==(const List&) const = default;
  static constexpr std::string_view kName = Name.view();
  static constexpr auto kFields = json::Fields(json::Inline(&List::type_meta), json::Field(&List::metadata, "metadata"),
                                               json::Field(&List::items, "items"));
};

// A kind made of a spec and a status, named `Name` in the group version
// `GroupVersion`. The group version keeps the kinds of two versions that share
// their spec and status distinct types, as the scheme needs.
template <typename Spec, typename Status, KindName Name, KindName GroupVersion>
struct Kind : public ObjectBase<Kind<Spec, Status, Name, GroupVersion>> {
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  Spec spec;
  Status status;

  bool operator==(const Kind&) const = default;
  static constexpr std::string_view kName = Name.view();
  static constexpr auto kFields =
      json::Fields(json::Inline(&Kind::type_meta), json::Field(&Kind::metadata, "metadata"),
                   json::Field(&Kind::spec, "spec"), json::Field(&Kind::status, "status"));
};

// The same for a kind without a status.
template <typename Spec, KindName Name, KindName GroupVersion>
struct SpecKind : public ObjectBase<SpecKind<Spec, Name, GroupVersion>> {
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  Spec spec;

  bool operator==(const SpecKind&) const = default;
  static constexpr std::string_view kName = Name.view();
  static constexpr auto kFields = json::Fields(json::Inline(&SpecKind::type_meta),
                                               json::Field(&SpecKind::metadata, "metadata"),
                                               json::Field(&SpecKind::spec, "spec"));
};

}  // namespace qo::runtime
