/*
 * Lists the Spaces of an organization as a table. AfterApply must run first, since it makes the
 * accounts and control-plane clients that Run dereferences. Run resolves the organization, fetches
 * the Space objects and hands them to the printer, which calls ExtractSpaceListFields for the
 * columns.
 */
#include "cmd/qo/space/list.h"

#include "internal/morvane/helpers.h"
#include "sdk/errors/errors.h"

namespace qo::cmd::space {
namespace {

const kube::GroupVersionResource kSpaces{"morvane.io", "v1alpha1", "spaces"};

// A missing or non-string field becomes an empty cell instead of an error.
std::string TextAt(const json::Value& obj, std::initializer_list<std::string_view> path) {
  const json::Value* v = kube::NestedField(obj, path);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::vector<std::string> ExtractSpaceListFields(const json::Value& space) {
  // Still returns four cells, to match the four column headings given in Run.
  if (!space.is_object() || space.value("kind", "") != "Space") return {"unknown", "unknown", "", ""};
  std::string mode;
  if (const json::Value* labels = kube::NestedField(space, {"metadata", "labels"}); labels && labels->is_object()) {
    auto it = labels->find("spaces.morvane.io/mode");
    if (it != labels->end() && it->is_string()) mode = it->get<std::string>();
  }
  return {TextAt(space, {"metadata", "name"}), mode, TextAt(space, {"spec", "provider"}),
          TextAt(space, {"spec", "region"})};
}

void ListCmd::Describe(qo::cli::Schema<ListCmd>& s) { s.Embed(&ListCmd::requirer); }

Status ListCmd::AfterApply(morvane::Context& c) {
  ac = std::make_shared<sdk::accounts::Client>(c.BuildSDKConfig());
  auto client = kube::Client::New(c.BuildControllerClientConfig());
  if (!client) return Fail(Wrap(client.error(), "unable to list Morvane Spaces"));
  kc = std::make_shared<kube::Client>(std::move(*client));
  return Ok();
}

Status ListCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, morvane::Context& c) const {
  auto org = morvane::GetOrganization(ctx, *ac, c.Organization);
  if (!org) {
    // Only a 401 from the API gets the login hint and is returned unwrapped; other failures are
    // wrapped with the command's own message.
    const sdk::errors::Error* api = sdk::errors::Find(org.error());
    if (api != nullptr && api->status == 401) {
      printer.Println("You must be logged in and authorized to list Morvane Cloud Spaces");
      return Fail(org.error());
    }
    return Fail(Wrap(org.error(), "unable to list Morvane Spaces"));
  }
  // The organization's name serves as the namespace to list in.
  auto list = kc->List(ctx, kSpaces, c.Organization);
  if (!list) return Fail(Wrap(list.error(), "unable to list Morvane Spaces"));
  std::vector<json::Value> items;
  if (const json::Value* it = kube::NestedField(*list, {"items"}); it != nullptr && it->is_array()) {
    for (const auto& s : *it) {
      // Works on a copy because the list is const here. Without the kind filled in below,
      // ExtractSpaceListFields would show the item as "unknown".
      json::Value item = s;
      // A list's items may leave their kind to the list.
      if (item.is_object() && !item.contains("kind")) item["kind"] = "Space";
      items.push_back(std::move(item));
    }
  }
  if (items.empty()) {
    printer.Println("No spaces found");
    return Ok();
  }
  return printer.PrintObject(items, {"NAME", "MODE", "PROVIDER", "REGION"}, ExtractSpaceListFields);
}

}  // namespace qo::cmd::space
