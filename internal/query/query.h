// The work of `qo alpha query` and `qo alpha get`: one Space query per type
// and name argument, sent page by page, and the answers gathered as the
// printers take them (tables, or the objects themselves).
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/query/resource/resource.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/kube/kubeconfig/client_config.h"

namespace qo::query {

// One printed object or table.
struct Item {
  json::Value object;
  bool table = false;
  std::string group, version, kind;
  // Consecutive items with the same identity share a printer.
  std::string resource_id;
};

// The kind as the KIND column shows it: "Kind.group", or "Kind" for the core
// group.
std::string KindText(const Item& item);

struct QueryOptions {
  // The type and name arguments ("buckets", "bucket/a", "buckets,vpcs").
  std::vector<std::string> resources;
  // The program name in argument errors.
  std::string program;
  // The namespace filter; empty: all namespaces.
  std::string namespace_;
  // The control plane's own API (get), whose discovery tells which types
  // are cluster-scoped: they are listed whole whatever the namespace.
  std::optional<kubeconfig::RestConfig> control_plane_rest;
  // The output format and template decide whether the server answers with
  // tables or objects.
  std::string output;
  std::string template_text;
  // From 1 on, every request is written (as YAML) to `debug_out`.
  int debug = 0;
  std::FILE* debug_out = nullptr;
  // Called with each warning the server sends.
  std::function<void(std::string_view)> on_warning;
};

struct QueryResult {
  std::vector<Item> items;
  // Whether the answers hold more than one kind, or the arguments asked for
  // more than one type: the printers then show each item's kind.
  bool several_kinds = false;
};

// Checks that the server offers the query API, then sends one query (the
// `scope` template with a spec of its own) per type and name and gathers
// every page of the answers.
Result<QueryResult> Query(const ctx::Ctx& ctx, const kubeconfig::RestConfig& rest,
                          const resource::QueryObject& scope, const QueryOptions& options);

}  // namespace qo::query
