/*
 * Renders a cluster object and the objects it refers to as an aligned text table. ResourceTree
 * resolves the kind, fetches the root object and hands it to Visit, which walks the references
 * depth first and appends rows in print order. Column widths are measured only once all rows
 * exist, so the text is put together last. A root that cannot be resolved or fetched fails the
 * call, while such a child becomes a row of its own.
 */
#include "internal/tavlin/tree.h"

#include <algorithm>
#include <vector>

#include "lib/kube/errors.h"

namespace qo::tavlin {
namespace {

// Rows are also built by position, as for the heading, so the field order must stay the column
// order.
struct Row {
  std::string name;
  std::string resource;
  std::string synced;
  std::string ready;
  std::string status;
};

// Returns "-" when the object has no such condition. The message is filled only while still empty,
// so with Synced read before Ready, a Synced message wins when both are False.
std::string Condition(const json::Value& obj, std::string_view type, std::string* message) {
  auto st = obj.find("status");
  if (st == obj.end() || !st->is_object() || !st->contains("conditions") || !(*st)["conditions"].is_array()) return "-";
  for (const auto& c : (*st)["conditions"]) {
    if (!c.is_object() || c.value("type", "") != type) continue;
    std::string status = c.value("status", "");
    if (status != "True" && message != nullptr && message->empty()) {
      *message = c.value("message", c.value("reason", ""));
    }
    return status;
  }
  return "-";
}

// prefix opens the object's own line; child_prefix opens the lines of everything below it.
Status Visit(const ctx::Ctx& ctx, const chainsaw::Cluster& cluster, const json::Value& obj, const std::string& prefix,
             const std::string& child_prefix, int depth, std::vector<Row>& rows) {
  Row row;
  std::string ns = obj["metadata"].value("namespace", "");
  row.name = prefix + obj.value("kind", "") + "/" + obj["metadata"].value("name", "");
  if (!ns.empty()) row.name += " (" + ns + ")";
  row.resource = obj.value("apiVersion", "");
  std::string message;
  row.synced = Condition(obj, "Synced", &message);
  row.ready = Condition(obj, "Ready", &message);
  if (message.empty()) message = row.ready == "True" ? "Available" : "";
  row.status = message;
  rows.push_back(std::move(row));
  // Ends the walk when references form a cycle. The root has depth 0, so at most 17 levels are
  // shown.
  if (depth >= 16) return Ok();

  std::vector<json::Value> refs;
  if (auto spec = obj.find("spec"); spec != obj.end() && spec->is_object()) {
    if (spec->contains("resourceRefs") && (*spec)["resourceRefs"].is_array())
      for (const auto& r : (*spec)["resourceRefs"]) refs.push_back(r);
    if (spec->contains("resourceRef") && (*spec)["resourceRef"].is_object()) refs.push_back((*spec)["resourceRef"]);
  }
  for (size_t i = 0; i < refs.size(); ++i) {
    const auto& ref = refs[i];
    bool last = i + 1 == refs.size();
    std::string p = child_prefix + (last ? "└─ " : "├─ ");
    // The bar continues past a child that has later siblings; below the last child there are only
    // blanks.
    std::string cp = child_prefix + (last ? "   " : "│  ");
    auto gv = kube::GroupVersion::Parse(ref.value("apiVersion", ""));
    auto mapping = cluster.mapper->MappingFor(ctx, {gv.group, ref.value("kind", "")}, {gv.version});
    // A namespaced reference that names no namespace takes its parent's.
    std::string rns = ref.value("namespace", mapping && mapping->namespaced ? ns : "");
    json::Value child;
    if (mapping) {
      auto got = cluster.client->Get(ctx, mapping->gvr, mapping->namespaced ? rns : "", ref.value("name", ""));
      if (got) child = std::move(*got);
    }
    if (!child.is_object()) {
      rows.push_back({p + ref.value("kind", "") + "/" + ref.value("name", ""), ref.value("apiVersion", ""), "-", "-",
                      "Resource not found"});
      continue;
    }
    QO_TRY(Visit(ctx, cluster, child, p, cp, depth + 1, rows));
  }
  return Ok();
}

// Counts UTF-8 characters by skipping continuation bytes: "└─ " is 7 bytes but 3 columns wide.
size_t Width(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

Result<std::string> ResourceTree(const ctx::Ctx& ctx, const chainsaw::Cluster& cluster, const std::string& kind_group,
                                 const std::string& name, const std::string& ns) {
  // Splits at the first dot: "bucket.s3.example.org" gives kind "bucket" and group
  // "s3.example.org". Without a dot the group is empty, which is the core group.
  size_t dot = kind_group.find('.');
  std::string kind = kind_group.substr(0, dot);
  std::string group = dot == std::string::npos ? "" : kind_group.substr(dot + 1);
  auto gvr = QO_TRY(cluster.mapper->ResourceFor(ctx, {group, "", kind}));
  auto obj = QO_TRY(cluster.client->Get(ctx, gvr, ns, name));
  std::vector<Row> rows = {{"NAME", "RESOURCE", "SYNCED", "READY", "STATUS"}};
  QO_TRY(Visit(ctx, cluster, obj, "", "", 0, rows));
  size_t w[4] = {0, 0, 0, 0};
  for (const auto& r : rows) {
    w[0] = std::max(w[0], Width(r.name));
    w[1] = std::max(w[1], Width(r.resource));
    w[2] = std::max(w[2], Width(r.synced));
    w[3] = std::max(w[3], Width(r.ready));
  }
  std::string out;
  for (const auto& r : rows) {
    auto cell = [&out](const std::string& s, size_t width) {
      out += s;
      out.append(width - Width(s) + 3, ' ');
    };
    cell(r.name, w[0]);
    cell(r.resource, w[1]);
    cell(r.synced, w[2]);
    cell(r.ready, w[3]);
    // An empty status would leave the padding of the READY column at the line's end, so trailing
    // blanks are dropped.
    out += r.status;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "\n";
  }
  return out;
}

}  // namespace qo::tavlin
