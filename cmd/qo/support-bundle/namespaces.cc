// Namespace selection for `collect` and `template`.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "cmd/qo/support-bundle/supportbundle.h"
#include "lib/gofmt/quote.h"

namespace qo::cmd::supportbundle {

namespace {

const kube::GroupVersionResource kNamespaces{"", "v1", "namespaces"};

// Anything but an object with an items array yields an empty result, so callers need no shape
// checks of their own.
std::vector<json::Value> Items(const json::Value& list) {
  std::vector<json::Value> out;
  if (!list.is_object() || !list.contains("items") || !list["items"].is_array()) return out;
  for (const auto& item : list["items"]) out.push_back(item);
  return out;
}

}  // namespace

// A literal comparison comes first, so a name equal to the pattern matches whatever the glob rules
// say. A malformed glob counts as no match here; ValidatePatterns is what reports it.
bool MatchesPattern(std::string_view name, std::string_view pattern) {
  if (name == pattern) return true;
  auto m = fs::Match(pattern, name);
  return m && *m;
}

Status ValidatePatterns(const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    // "test" is just a probe: whether it matches is ignored, and only an error from the matcher
    // counts.
    auto m = fs::Match(p, "test");
    if (!m) return Fail(Wrap(m.error(), fmt::format("pattern {}", gofmt::Quote(p))));
  }
  return Ok();
}

std::vector<std::string> MatchNamespaces(const std::vector<json::Value>& namespaces,
                                         const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const auto& ns : namespaces) {
    std::string name = kube::NestedString(ns, {"metadata", "name"});
    if (std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return MatchesPattern(name, p); }))
      out.push_back(name);
  }
  return out;
}

std::vector<std::string> DetermineNamespaces(const ctx::Ctx& ctx, const kube::Client* client,
                                             const std::vector<std::string>& include,
                                             const std::vector<std::string>& exclude) {
  std::vector<std::string> selected;
  if (include.empty()) {
    // A set, because one namespace may carry both labels or be a default as well; it also yields
    // the names sorted.
    std::set<std::string> set = {"crossplane-system", "morvane-system"};
    if (client) {
      for (const char* label : {"internal.spaces.morvane.io/controlplane-name", "spaces.morvane.io/group"}) {
        auto list = client->List(ctx, kNamespaces, "", {.label_selector = label});
        // A failed listing costs only the names it would have added.
        if (!list) continue;
        for (const auto& ns : Items(*list)) {
          std::string name = kube::NestedString(ns, {"metadata", "name"});
          if (!name.empty()) set.insert(name);
        }
      }
    }
    selected.assign(set.begin(), set.end());
  } else {
    std::optional<json::Value> list;
    if (client) {
      auto l = client->List(ctx, kNamespaces, "");
      if (l) list = std::move(*l);
    }
    // Without a listing the patterns stand in as names, so morvane-* stays unexpanded; a listing
    // in which nothing matches gives an empty selection instead.
    if (list) selected = MatchNamespaces(Items(*list), include);
    else selected = include;
  }
  // Exclusions come last, so they also remove the defaults and names that were included
  // explicitly.
  std::erase_if(selected, [&](const std::string& name) {
    return std::any_of(exclude.begin(), exclude.end(), [&](const std::string& p) { return MatchesPattern(name, p); });
  });
  return selected;
}

}  // namespace qo::cmd::supportbundle
