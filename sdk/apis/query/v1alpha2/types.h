// The records of the query.spaces.morvane.io/v1alpha2 API: a request
// (QuerySpec) and its answer (QueryResponse), carried by the three query
// kinds of v1alpha2.h.
//
// Records whose Go form embeds another record list the embedded fields first
// (their kFields tables are concatenated), so the JSON keys stay flat. A
// "reference" of the wire form (omitted when null) is a std::optional; the
// recursive ones (relations) hold their records in maps, which own them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.h"
#include "sdk/apis/common/common.h"
#include "sdk/apis/meta/meta.h"

namespace qo::query::v1alpha2 {

using json::Field;
using json::kOmitEmpty;

// An owned record that may be absent, written as null (or omitted) when
// absent, for members whose record type is not complete yet. Copies are deep.
template <typename T>
class Owned {
 public:
  // Starts absent. A unique_ptr member may name a type that is only declared, which lets
  // QueryResources refer to QueryObjects before its definition.
  Owned() = default;
  // Copies the record and not the pointer, so two owners never share one. The copy of an absent
  // record is absent.
  Owned(const Owned& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  // The source is left absent.
  Owned(Owned&&) noexcept = default;
  // Lets a plain record be assigned where an Owned is expected, as in `resources.objects =
  // QueryObjects{}`.
  Owned(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit like std::optional
  Owned& operator=(const Owned& o) {
    // The new copy is made before the old record is freed, so assigning from a record nested
    // inside the held one works. The self check saves a needless copy.
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Owned& operator=(Owned&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // Discards a record already held and starts from a default one; references to the old record
  // dangle afterwards.
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }
  // Null when absent, so callers check has_value() before using -> or *.
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  // The pointer is still owned by this object and ends with it; null when absent.
  const T* get() const { return p_.get(); }

  // Two present records compare by content. Otherwise the pointers are compared, which are equal
  // only if both are null: absent equals absent, but not a present record with default fields.
  bool operator==(const Owned& o) const { return p_ && o.p_ ? *p_ == *o.p_ : p_ == o.p_; }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace qo::query::v1alpha2

namespace qo::json {
// Teaches the JSON code about Owned. It stands before the request records because a specialization
// has to be declared before its first use.
template <typename T>
struct Adapter<query::v1alpha2::Owned<T>> {
  static void Encode(const query::v1alpha2::Owned<T>& v, OrderedValue& out) {
    if (v) {
      out = ToJSON(*v);
    } else {
      // Seen in the output only for a field without kOmitEmpty; with that flag an absent record
      // leaves no key at all.
      out = nullptr;
    }
  }
  static Status Decode(const Value& in, query::v1alpha2::Owned<T>& out) {
    // An explicit null clears a record held from before.
    if (in.is_null()) {
      out.reset();
      return Ok();
    }
    // A record already held is decoded into, not replaced by a fresh one. If decoding fails, `out`
    // stays present with whatever was stored up to then.
    if (!out) out.emplace();
    return DecodeInto(in, *out);
  }
  // Only absence counts as empty. A present record with default fields is still written, so a
  // request can tell "objects": {} from no objects.
  static bool IsEmpty(const query::v1alpha2::Owned<T>& v) { return !v; }
  // The leading star is Go's notation for a pointer type.
  static std::string TypeName() { return "*" + detail::RecordName<T>(); }
};
}  // namespace qo::json

namespace qo::query::v1alpha2 {

// A sort direction ("Asc" or "Desc"; the server decides).
using Direction = std::string;
// How a table answer groups its rows; the server decides the values.
using QueryGrouping = std::string;

// Narrows a query to control planes. Both keys are dropped when empty, so an unset record is
// written as {}.
struct QueryFilterControlPlane {
  std::string name;
  std::string group;

  bool operator==(const QueryFilterControlPlane&) const = default;
  static constexpr std::string_view kName = "QueryFilterControlPlane";
  // Links members to JSON keys. A new member has to be added to this table as well: operator==
  // picks it up by itself, but JSON does not.
  static constexpr auto kFields = json::Fields(Field(&QueryFilterControlPlane::name, "name", kOmitEmpty),
                                               Field(&QueryFilterControlPlane::group, "group", kOmitEmpty));
};

// Neither bound has kOmitEmpty, so both keys are written even when only one is set.
struct QueryCreationTimestamp {
  meta::Time after;
  meta::Time before;

  bool operator==(const QueryCreationTimestamp&) const = default;
  static constexpr std::string_view kName = "QueryCreationTimestamp";
  static constexpr auto kFields = json::Fields(Field(&QueryCreationTimestamp::after, "after"),
                                               Field(&QueryCreationTimestamp::before, "before"));
};

// The API group of a kind, under the key "apiGroup". It is a different thing from the `group` of
// QueryFilterControlPlane.
struct QueryGroupKind {
  std::string api_group;
  std::string kind;

  bool operator==(const QueryGroupKind&) const = default;
  static constexpr std::string_view kName = "QueryGroupKind";
  static constexpr auto kFields = json::Fields(Field(&QueryGroupKind::api_group, "apiGroup", kOmitEmpty),
                                               Field(&QueryGroupKind::kind, "kind", kOmitEmpty));
};

// The type is written even when empty; status and reason appear only when set.
struct QueryCondition {
  std::string type;
  std::string status;
  std::string reason;

  bool operator==(const QueryCondition&) const = default;
  static constexpr std::string_view kName = "QueryCondition";
  static constexpr auto kFields = json::Fields(Field(&QueryCondition::type, "type"),
                                               Field(&QueryCondition::status, "status", kOmitEmpty),
                                               Field(&QueryCondition::reason, "reason", kOmitEmpty));
};

// One object filter.
struct QueryFilter {
  std::string id;
  // Written even when unset, as is group_kind. A filter with only a name therefore still carries
  // the keys "creationTimestamp" and "groupKind" beside "name".
  QueryCreationTimestamp creation_timestamp;
  // The underscore avoids the C++ keyword; the JSON key is "namespace".
  std::string namespace_;
  std::string name;
  QueryGroupKind group_kind;
  std::map<std::string, std::string> labels;
  std::vector<std::string> categories;
  std::vector<QueryCondition> conditions;
  // The key is all lower case, unlike "jsonPath" in CustomResourceColumnDefinition.
  std::string jsonpath;

  bool operator==(const QueryFilter&) const = default;
  static constexpr std::string_view kName = "QueryFilter";
  static constexpr auto kFields = json::Fields(
      Field(&QueryFilter::id, "id", kOmitEmpty), Field(&QueryFilter::creation_timestamp, "creationTimestamp"),
      Field(&QueryFilter::namespace_, "namespace", kOmitEmpty), Field(&QueryFilter::name, "name", kOmitEmpty),
      Field(&QueryFilter::group_kind, "groupKind"), Field(&QueryFilter::labels, "labels", kOmitEmpty),
      Field(&QueryFilter::categories, "categories", kOmitEmpty),
      Field(&QueryFilter::conditions, "conditions", kOmitEmpty),
      Field(&QueryFilter::jsonpath, "jsonpath", kOmitEmpty));
};

// Both keys are written even when nothing is set, giving "controlPlane": {} and "objects": null.
struct QueryTopLevelFilter {
  QueryFilterControlPlane control_plane;
  std::vector<QueryFilter> objects;  // empty: written as null

  // The "id" values of the object filters, in order, skipping empty ones.
  std::vector<std::string> ObjectIDs() const;

  bool operator==(const QueryTopLevelFilter&) const = default;
  static constexpr std::string_view kName = "QueryTopLevelFilter";
  static constexpr auto kFields = json::Fields(Field(&QueryTopLevelFilter::control_plane, "controlPlane"),
                                               Field(&QueryTopLevelFilter::objects, "objects"));
};

// One entry of an order list. Directions left empty are dropped, except for cluster: an entry that
// sorts by name only is written as {"name":"Asc","cluster":""}.
struct QueryOrder {
  Direction creation_timestamp;
  Direction name;
  Direction namespace_;
  Direction api_group;
  Direction kind;
  // Not to be confused with api_group above, which has its own key "apiGroup".
  Direction group;
  Direction cluster;  // the control plane; always written

  bool operator==(const QueryOrder&) const = default;
  static constexpr std::string_view kName = "QueryOrder";
  static constexpr auto kFields = json::Fields(
      Field(&QueryOrder::creation_timestamp, "creationTimestamp", kOmitEmpty),
      Field(&QueryOrder::name, "name", kOmitEmpty), Field(&QueryOrder::namespace_, "namespace", kOmitEmpty),
      Field(&QueryOrder::api_group, "apiGroup", kOmitEmpty), Field(&QueryOrder::kind, "kind", kOmitEmpty),
      Field(&QueryOrder::group, "group", kOmitEmpty), Field(&QueryOrder::cluster, "cluster"));
};

struct QueryPage {
  // Zero is left out of the JSON, so on the wire it cannot be told from a value that was never
  // set.
  int64_t first = 0;
  std::string cursor;  // the "next" of the previous answer's cursor

  bool operator==(const QueryPage&) const = default;
  static constexpr std::string_view kName = "QueryPage";
  static constexpr auto kFields =
      json::Fields(Field(&QueryPage::first, "first", kOmitEmpty), Field(&QueryPage::cursor, "cursor", kOmitEmpty));
};

// Its presence carries meaning of its own: an empty QueryTable is sent as "table": {}, whereas an
// absent one sends no key.
struct QueryTable {
  QueryGrouping grouping;

  bool operator==(const QueryTable&) const = default;
  static constexpr std::string_view kName = "QueryTable";
  static constexpr auto kFields = json::Fields(Field(&QueryTable::grouping, "grouping", kOmitEmpty));
};

// Declared ahead because the request types form a cycle: QueryObjects holds relations, a relation
// is a QueryResources, and that holds a QueryObjects again.
struct QueryObjects;

// The body shared by a request and every relation.
struct QueryResources {
  bool count = false;
  // Owned instead of std::optional, which would need the complete type here. This is the link that
  // closes the cycle, so a chain of relations can be as deep as the request makes it.
  Owned<QueryObjects> objects;
  std::vector<QueryOrder> order;
  // Zero means unset here too and is not written.
  int64_t limit = 0;
  // Has no kOmitEmpty, so a request and each nested relation write "page": {} even when no page is
  // chosen.
  QueryPage page;
  // A flag, unlike the string page.cursor, which holds a position from an earlier answer. Both may
  // be set in one request.
  bool cursor = false;

  bool operator==(const QueryResources&) const = default;
  static constexpr std::string_view kName = "QueryResources";
  static constexpr auto kFields = json::Fields(
      Field(&QueryResources::count, "count", kOmitEmpty), Field(&QueryResources::objects, "objects", kOmitEmpty),
      Field(&QueryResources::order, "order", kOmitEmpty), Field(&QueryResources::limit, "limit", kOmitEmpty),
      Field(&QueryResources::page, "page"), Field(&QueryResources::cursor, "cursor", kOmitEmpty));
};

// The body plus a list of filters. This is the plain list under "filters", not the record with a
// control plane that the top level has under "filter".
struct QueryNestedResources : QueryResources {
  std::vector<QueryFilter> filters;

  // The default comparison includes the base part, and through `objects` everything nested below
  // it.
  bool operator==(const QueryNestedResources&) const = default;
  static constexpr std::string_view kName = "QueryNestedResources";
  // Joining the tables puts the inherited keys beside "filters" in one JSON object. Member
  // pointers of the base work on the derived record, so its table can be reused as it is.
  static constexpr auto kFields = std::tuple_cat(
      QueryResources::kFields, json::Fields(Field(&QueryNestedResources::filters, "filters", kOmitEmpty)));
};

// Adds no fields; it is a type and a record name of its own for the values of
// QueryObjects::relations.
struct QueryRelation : QueryNestedResources {
  bool operator==(const QueryRelation&) const = default;
  static constexpr std::string_view kName = "QueryRelation";
  static constexpr auto kFields = QueryNestedResources::kFields;
};

// What to return for each matching object.
struct QueryObjects {
  // A flag left false is not written, so the JSON names only the parts that are wanted.
  bool id = false;
  bool mutable_path = false;
  bool control_plane = false;
  bool resource = false;
  bool printer_columns = false;
  // JSON true for the whole object, or a projection object whose leaves
  // are true.
  std::optional<common::JSON> object;
  // Optional, so that a table with no grouping can be told from no table at all.
  std::optional<QueryTable> table;
  // A name ending in "+" is followed repeatedly; the answer holds it under
  // the name without the "+".
  std::map<std::string, QueryRelation> relations;

  bool operator==(const QueryObjects&) const = default;
  static constexpr std::string_view kName = "QueryObjects";
  static constexpr auto kFields = json::Fields(
      Field(&QueryObjects::id, "id", kOmitEmpty), Field(&QueryObjects::mutable_path, "mutablePath", kOmitEmpty),
      Field(&QueryObjects::control_plane, "controlPlane", kOmitEmpty),
      Field(&QueryObjects::resource, "resource", kOmitEmpty),
      Field(&QueryObjects::printer_columns, "printerColumns", kOmitEmpty),
      Field(&QueryObjects::object, "object", kOmitEmpty), Field(&QueryObjects::table, "table", kOmitEmpty),
      Field(&QueryObjects::relations, "relations", kOmitEmpty));
};

// The body plus the top-level filter, whose key is written even when the filter is empty.
struct QueryTopLevelResources : QueryResources {
  QueryTopLevelFilter filter;

  bool operator==(const QueryTopLevelResources&) const = default;
  static constexpr std::string_view kName = "QueryTopLevelResources";
  static constexpr auto kFields =
      std::tuple_cat(QueryResources::kFields, json::Fields(Field(&QueryTopLevelResources::filter, "filter")));
};

// All three keys are written, set or not, since none has kOmitEmpty.
struct Freshness {
  std::string group;
  std::string control_plane;
  std::string resource_version;

  bool operator==(const Freshness&) const = default;
  static constexpr std::string_view kName = "Freshness";
  static constexpr auto kFields =
      json::Fields(Field(&Freshness::group, "group"), Field(&Freshness::control_plane, "controlPlane"),
                   Field(&Freshness::resource_version, "resourceVersion"));
};

// The request.
struct QuerySpec : QueryTopLevelResources {
  // Left out when empty.
  std::vector<Freshness> freshness;

  bool operator==(const QuerySpec&) const = default;
  static constexpr std::string_view kName = "QuerySpec";
  // The full key order of a request is the six keys of QueryResources, then "filter", then
  // "freshness". A field added to QueryResources also shows up in relations, which share its
  // table.
  static constexpr auto kFields = std::tuple_cat(QueryTopLevelResources::kFields,
                                                 json::Fields(Field(&QuerySpec::freshness, "freshness", kOmitEmpty)));
};

// Kubernetes records that answers carry.

struct CustomResourceColumnDefinition {
  std::string name;
  std::string type;
  std::string format;
  std::string description;
  // Zero is dropped here, but written by TableColumnDefinition.
  int32_t priority = 0;
  std::string json_path;

  bool operator==(const CustomResourceColumnDefinition&) const = default;
  static constexpr std::string_view kName = "CustomResourceColumnDefinition";
  static constexpr auto kFields = json::Fields(
      Field(&CustomResourceColumnDefinition::name, "name"), Field(&CustomResourceColumnDefinition::type, "type"),
      Field(&CustomResourceColumnDefinition::format, "format", kOmitEmpty),
      Field(&CustomResourceColumnDefinition::description, "description", kOmitEmpty),
      Field(&CustomResourceColumnDefinition::priority, "priority", kOmitEmpty),
      Field(&CustomResourceColumnDefinition::json_path, "jsonPath"));
};

// Close to CustomResourceColumnDefinition, but without a JSON path and with no optional keys:
// format, description and priority are written even when empty or zero.
struct TableColumnDefinition {
  std::string name;
  std::string type;
  std::string format;
  std::string description;
  int32_t priority = 0;

  bool operator==(const TableColumnDefinition&) const = default;
  static constexpr std::string_view kName = "TableColumnDefinition";
  static constexpr auto kFields = json::Fields(
      Field(&TableColumnDefinition::name, "name"), Field(&TableColumnDefinition::type, "type"),
      Field(&TableColumnDefinition::format, "format"), Field(&TableColumnDefinition::description, "description"),
      Field(&TableColumnDefinition::priority, "priority"));
};

// Carries no transition time. Reason and message are dropped when empty.
struct TableRowCondition {
  std::string type;
  std::string status;
  std::string reason;
  std::string message;

  bool operator==(const TableRowCondition&) const = default;
  static constexpr std::string_view kName = "TableRowCondition";
  static constexpr auto kFields = json::Fields(
      Field(&TableRowCondition::type, "type"), Field(&TableRowCondition::status, "status"),
      Field(&TableRowCondition::reason, "reason", kOmitEmpty), Field(&TableRowCondition::message, "message", kOmitEmpty));
};

struct TableRow {
  // Raw JSON values, because cells of one row may differ in type. As in Kubernetes tables, cell i
  // belongs to column i of the table.
  std::vector<json::Value> cells;
  std::vector<TableRowCondition> conditions;
  // The row's object as raw JSON (null when the server sent none).
  json::Value object;

  bool operator==(const TableRow&) const = default;
  static constexpr std::string_view kName = "TableRow";
  static constexpr auto kFields =
      json::Fields(Field(&TableRow::cells, "cells"), Field(&TableRow::conditions, "conditions", kOmitEmpty),
                   Field(&TableRow::object, "object", kOmitEmpty));
};

// A record of this API, separate from meta::GroupVersionKind. Inside this namespace the
// unqualified name means this one.
struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;

  bool operator==(const GroupVersionKind&) const = default;
  static constexpr std::string_view kName = "GroupVersionKind";
  static constexpr auto kFields =
      json::Fields(Field(&GroupVersionKind::group, "group"), Field(&GroupVersionKind::version, "version"),
                   Field(&GroupVersionKind::kind, "kind"));
};

// The answer.

struct QueryResponseCursor {
  // The key is written even on the last page, as "next": "".
  std::string next;  // empty: no further page
  int64_t page = 0;
  int64_t page_size = 0;
  int64_t position = 0;

  bool operator==(const QueryResponseCursor&) const = default;
  static constexpr std::string_view kName = "QueryResponseCursor";
  static constexpr auto kFields =
      json::Fields(Field(&QueryResponseCursor::next, "next"), Field(&QueryResponseCursor::page, "page"),
                   Field(&QueryResponseCursor::page_size, "pageSize"),
                   Field(&QueryResponseCursor::position, "position"));
};

// Only the base path may be missing from the JSON; group, version and resource are written even
// when empty.
struct QueryResponseMutablePath {
  std::string base_path;
  std::string group;
  std::string version;
  std::string resource;

  bool operator==(const QueryResponseMutablePath&) const = default;
  static constexpr std::string_view kName = "QueryResponseMutablePath";
  static constexpr auto kFields = json::Fields(
      Field(&QueryResponseMutablePath::base_path, "basePath", kOmitEmpty),
      Field(&QueryResponseMutablePath::group, "group"), Field(&QueryResponseMutablePath::version, "version"),
      Field(&QueryResponseMutablePath::resource, "resource"));
};

struct QueryResponseControlPlane {
  std::string name;
  // The request side calls this same value `group` (QueryFilterControlPlane), so code that turns
  // an answer into a new filter has to copy namespace_ into group.
  std::string namespace_;  // the group

  bool operator==(const QueryResponseControlPlane&) const = default;
  static constexpr std::string_view kName = "QueryResponseControlPlane";
  static constexpr auto kFields = json::Fields(Field(&QueryResponseControlPlane::name, "name", kOmitEmpty),
                                               Field(&QueryResponseControlPlane::namespace_, "namespace", kOmitEmpty));
};

// One table of an answer: the kind it describes, its columns, and rows whose cells follow those
// columns. Its three keys are written even when there are no rows.
struct QueryResponseTable {
  GroupVersionKind group_version_kind;
  std::vector<TableColumnDefinition> columns;
  std::vector<TableRow> rows;

  bool operator==(const QueryResponseTable&) const = default;
  static constexpr std::string_view kName = "QueryResponseTable";
  static constexpr auto kFields =
      json::Fields(Field(&QueryResponseTable::group_version_kind, "groupVersionKind"),
                   Field(&QueryResponseTable::columns, "columns"), Field(&QueryResponseTable::rows, "rows"));
};

// Declared ahead for the cycle on the answer side: an object holds relations, and a relation holds
// objects.
struct QueryResponseObject;

// The objects of an answer or of one relation of an answer object.
struct QueryResponseObjects {
  std::optional<QueryResponseCursor> cursor;
  // A std::vector member may have an element type that is still incomplete, as long as it is
  // completed before the vector is used. No Owned is needed here.
  std::vector<QueryResponseObject> objects;
  std::vector<QueryResponseTable> tables;
  // Optional, so a count of 0 can be told from an answer that carries no count.
  std::optional<int64_t> count;
  // Written only when true, so a missing key reads as complete.
  bool incomplete = false;

  // Only declared here, because comparing `objects` needs the complete QueryResponseObject. The
  // body follows that type below.
  bool operator==(const QueryResponseObjects&) const;
  static constexpr std::string_view kName = "QueryResponseObjects";
  static constexpr auto kFields = json::Fields(
      Field(&QueryResponseObjects::cursor, "cursor", kOmitEmpty),
      Field(&QueryResponseObjects::objects, "objects", kOmitEmpty),
      Field(&QueryResponseObjects::tables, "tables", kOmitEmpty),
      Field(&QueryResponseObjects::count, "count", kOmitEmpty),
      Field(&QueryResponseObjects::incomplete, "incomplete", kOmitEmpty));
};

// The same fields and JSON keys as its base, under its own record name. Its default comparison
// calls the base operator defined further down.
struct QueryResponseRelation : QueryResponseObjects {
  bool operator==(const QueryResponseRelation&) const = default;
  static constexpr std::string_view kName = "QueryResponseRelation";
  static constexpr auto kFields = QueryResponseObjects::kFields;
};

struct QueryResponseObject {
  std::string id;
  // Optional, like control_plane and object below: absent and present but empty are different
  // answers.
  std::optional<QueryResponseMutablePath> mutable_path;
  std::optional<QueryResponseControlPlane> control_plane;
  std::string resource;
  std::vector<CustomResourceColumnDefinition> printer_columns;
  std::optional<common::JSONObject> object;
  // The JSON key is "$errors", with the dollar sign.
  std::vector<std::string> errors;
  // The map owns the related objects, which can hold relations in turn, so copying one object
  // copies the whole tree below it.
  std::map<std::string, QueryResponseRelation> relations;

  // The objects of a relation; null when the answer lacks it.
  const QueryResponseRelation* Relation(const std::string& name) const {
    // find() does not insert, unlike operator[], and so works on a const object. A relation
    // requested as "owners+" is looked up as "owners".
    auto it = relations.find(name);
    // Points into the map: it stays valid while other relations are added, and ends when this
    // entry or the object goes away.
    return it == relations.end() ? nullptr : &it->second;
  }

  bool operator==(const QueryResponseObject&) const = default;
  static constexpr std::string_view kName = "QueryResponseObject";
  static constexpr auto kFields = json::Fields(
      Field(&QueryResponseObject::id, "id", kOmitEmpty),
      Field(&QueryResponseObject::mutable_path, "mutablePath", kOmitEmpty),
      Field(&QueryResponseObject::control_plane, "controlPlane", kOmitEmpty),
      Field(&QueryResponseObject::resource, "resource", kOmitEmpty),
      Field(&QueryResponseObject::printer_columns, "printerColumns", kOmitEmpty),
      Field(&QueryResponseObject::object, "object", kOmitEmpty),
      Field(&QueryResponseObject::errors, "$errors", kOmitEmpty),
      Field(&QueryResponseObject::relations, "relations", kOmitEmpty));
};

// Written out by hand, so a field added to QueryResponseObjects has to be added here too, or
// differences in it go unnoticed in relations and whole responses alike.
inline bool QueryResponseObjects::operator==(const QueryResponseObjects& o) const {
  return cursor == o.cursor && objects == o.objects && tables == o.tables && count == o.count &&
         incomplete == o.incomplete;
}

struct QueryResponse : QueryResponseObjects {
  std::vector<std::string> warnings;

  bool operator==(const QueryResponse&) const = default;
  static constexpr std::string_view kName = "QueryResponse";
  // "warnings" comes before the inherited keys, while the request records put their inherited keys
  // first.
  static constexpr auto kFields = std::tuple_cat(json::Fields(Field(&QueryResponse::warnings, "warnings", kOmitEmpty)),
                                                 QueryResponseObjects::kFields);
};

}  // namespace qo::query::v1alpha2
