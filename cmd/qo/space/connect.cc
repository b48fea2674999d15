/*
 * Connects a Space cluster to the Morvane Console and disconnects it again. Connect performs its
 * steps in a fixed order, from the progress ConfigMap through the console Space, robot and token
 * to the agent chart, and registers an undo for what it creates or changes along the way. The
 * ConfigMap records the Space, robot and token, so that a later connect can resume and Disconnect
 * knows what to delete. Steps holds the operations both share, and BindClients supplies the
 * clients for the cluster and for the console.
 */
#include "cmd/qo/space/connect.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/qo/space/init.h"
#include "internal/install/helm/installer.h"
#include "internal/morvane/helpers.h"
#include "internal/qoterm/forms.h"
#include "lib/chart/release.h"
#include "lib/gofmt/quote.h"
#include "lib/json/base64.h"
#include "lib/kube/errors.h"
#include "lib/yaml/reader.h"
#include "sdk/errors/errors.h"

namespace qo::cmd::space {
namespace {

using gofmt::Quote;

const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const kube::GroupVersionResource kSecrets{"", "v1", "secrets"};
const kube::GroupVersionResource kNamespaces{"", "v1", "namespaces"};
// This resource lives in the console and is reached through the cloud client; the three above are
// used with the cluster client.
const kube::GroupVersionResource kConsoleSpaces{"morvane.io", "v1alpha1", "spaces"};
const std::string kNs(kSpacesNamespace);
// How long writing the progress record may take when it must be written
// whatever the run's context says.
constexpr std::chrono::seconds kRecordTimeout{30};

// The quotes enclose the whole pair, so "acme" and "dev" print as one quoted acme/dev.
std::string Pair(std::string_view a, std::string_view b) { return fmt::format("\"{}/{}\"", a, b); }

// Console calls go through the SDK clients and through a kube client, which report a missing
// object with different errors. Deletions accept either one as already done.
bool CloudNotFound(const Error& err) { return sdk::errors::IsNotFound(err) || kube::IsNotFound(err); }

// The progress record, written back after every change.
struct Record {
  // Holds the complete ConfigMap as the cluster last returned it, not just the data, because an
  // update sends the whole object back with its metadata.
  kube::Object object;
  // A missing data section, a missing key and a value that is not a string all read as empty, so
  // callers need a single test for "not recorded".
  std::string Get(std::string_view key) const {
    const json::Value* data = kube::NestedField(object, {"data"});
    if (data == nullptr || !data->is_object()) return "";
    auto it = data->find(std::string(key));
    return it != data->end() && it->is_string() ? it->get<std::string>() : "";
  }
  void Set(std::string_view key, std::string_view value) {
    // A newly created ConfigMap has no data section, so the first write has to make one. Set and
    // Erase change the copy in memory; UpdateRecord is what stores it.
    if (!object["data"].is_object()) object["data"] = json::Value::object();
    object["data"][std::string(key)] = std::string(value);
  }
  void Erase(std::string_view key) {
    if (object["data"].is_object()) object["data"].erase(std::string(key));
  }
};

// Operations on the cluster and the console that connecting and disconnecting have in common. It
// keeps references to the context, the printer and the clients, so these must outlive the object.
// The deletions treat a missing object as success, which lets a repeated or partly finished run go
// through them again.
class Steps {
 public:
  Steps(const ctx::Ctx& ctx, morvane::Context& c, qoterm::Printer& printer, ConnectClients& clients)
      : ctx_(ctx), c_(c), printer_(printer), clients_(clients) {}

  void Info(const std::string& line) { printer_.PrintInfo(line); }
  void Spin(const std::string& text) { printer_.PrintInfo(text); }

  Status WarnAndConfirm(const std::string& message) {
    printer_.PrintWarning(message);
    // The default answer is no, and a prompt that fails counts as a refusal, so a run without a
    // usable terminal stops here instead of going on.
    auto yes = qoterm::Confirm("Are you sure you want to proceed?", false);
    if (!yes || !*yes) return Fail("aborted");
    return Ok();
  }

  Status UpdateRecord(Record& rec) { return UpdateRecord(ctx_, rec); }
  // Takes its own context so that the record can be written after the run's context has been
  // cancelled, as CreateToken needs.
  Status UpdateRecord(const ctx::Ctx& ctx, Record& rec) {
    auto updated = clients_.cluster->Update(ctx, kConfigMaps, kNs, rec.object);
    if (!updated) {
      return Fail(Wrapf(updated.error(), "failed to update ConfigMap {}", Pair(kNs, kConnectConfigMap)));
    }
    // The returned object replaces the old one because it carries the new resource version.
    // Kubernetes rejects an update made from an outdated version, so the next change of the record
    // would fail without this.
    rec.object = std::move(*updated);
    return Ok();
  }

  Result<std::optional<Record>> GetRecord() {
    auto got = clients_.cluster->Get(ctx_, kConfigMaps, kNs, kConnectConfigMap);
    if (got) return std::optional<Record>(Record{std::move(*got)});
    // An absent record is a normal answer, given as an empty optional: Connect then creates one
    // and Disconnect asks the user. Other errors are passed on, so an unreachable cluster is not
    // mistaken for an unconnected one.
    if (kube::IsNotFound(got.error())) return std::optional<Record>();
    return Fail(Wrapf(got.error(), "failed to get ConfigMap {}", Pair(kNs, kConnectConfigMap)));
  }

  Status DeleteRecord(const ctx::Ctx& ctx) {
    Info(fmt::format("Deleting ConfigMap {}.", Pair(kNs, kConnectConfigMap)));
    auto st = clients_.cluster->Delete(ctx, kConfigMaps, kNs, kConnectConfigMap);
    if (!st && !kube::IsNotFound(st.error())) {
      return Fail(Wrapf(st.error(), "failed to delete ConfigMap {}", Pair(kNs, kConnectConfigMap)));
    }
    Info(fmt::format("ConfigMap {} deleted.", Pair(kNs, kConnectConfigMap)));
    return Ok();
  }

  Status DeleteTokenSecret(const ctx::Ctx& ctx) {
    Info(fmt::format("Deleting Secret {}", Pair(kNs, kTokenSecret)));
    auto st = clients_.cluster->Delete(ctx, kSecrets, kNs, kTokenSecret);
    if (!st) {
      if (kube::IsNotFound(st.error())) {
        Info(fmt::format("Secret {} not found", Pair(kNs, kTokenSecret)));
        return Ok();
      }
      return Fail(Wrapf(st.error(), "failed to delete Secret {}", Pair(kNs, kTokenSecret)));
    }
    Info(fmt::format("Secret {} deleted", Pair(kNs, kTokenSecret)));
    return Ok();
  }

  Status DeleteConsoleSpace(const ctx::Ctx& ctx, const std::string& ns, const std::string& name) {
    Info(fmt::format("Deleting Space {}", Pair(ns, name)));
    auto st = clients_.cloud->Delete(ctx, kConsoleSpaces, ns, name);
    if (!st && !CloudNotFound(st.error())) return Fail(Wrapf(st.error(), "failed to delete Space {}", Pair(ns, name)));
    Info(fmt::format("Space {} deleted", Pair(ns, name)));
    return Ok();
  }

  // The robot is deleted by its ID; the organization and the name serve just the messages.
  Status DeleteRobot(const ctx::Ctx& ctx, const std::string& org, const std::string& name, const std::string& id) {
    Info(fmt::format("Deleting Robot {}", Pair(org, name)));
    auto st = clients_.robots->Delete(ctx, id);
    if (!st && !CloudNotFound(st.error())) return Fail(Wrapf(st.error(), "failed to delete Robot {}", Pair(org, name)));
    Info(fmt::format("Robot {} deleted", Pair(org, name)));
    return Ok();
  }

  Status DeleteToken(const ctx::Ctx& ctx, const std::string& id) {
    Info(fmt::format("Deleting Token {}", Quote(id)));
    auto st = clients_.tokens->Delete(ctx, id);
    if (!st && !CloudNotFound(st.error())) return Fail(Wrapf(st.error(), "failed to delete Token {}", Quote(id)));
    Info(fmt::format("Token {} deleted", Quote(id)));
    return Ok();
  }

  // The robot named like the Space, then the console Space.
  Status DisconnectSpace(const std::string& org, const std::string& name) {
    Spin(fmt::format("Disconnecting Space {} from Morvane Console...", Pair(org, name)));
    // The organization is looked up for its numeric ID, which listing the robots requires.
    auto account = QO_TRY(morvane::GetOrganization(ctx_, *clients_.accounts, org));
    // The robot goes first. If its deletion fails, the console Space is still there and the same
    // command can be repeated.
    QO_TRY(DeleteSpaceRobot(account, name));
    return DeleteConsoleSpace(ctx_, org, name);
  }

  Status DeleteSpaceRobot(const sdk::accounts::AccountResponse& account, const std::string& name) {
    const std::string& org = account.account.name;
    Info(fmt::format("Looking for Robot {}", Pair(org, name)));
    auto list = clients_.orgs->ListRobots(ctx_, account.organization->id);
    if (!list) return Fail(Wrap(list.error(), "failed to list Robots"));
    for (const auto& r : *list) {
      // Stops at the first robot with the Space's name. Finding none is a success, since the
      // wanted state is already reached.
      if (r.name == name) return DeleteRobot(ctx_, org, name, r.id);
    }
    Info(fmt::format("Robot {} not found", Pair(org, name)));
    return Ok();
  }

 protected:
  const ctx::Ctx& ctx_;
  morvane::Context& c_;
  qoterm::Printer& printer_;
  ConnectClients& clients_;
};

std::string ConnectURL(std::string_view environment) {
  if (environment == "dev") return "tls://connect.dev.morvane.io";
  if (environment == "staging") return "tls://connect.staging.morvane.io";
  // A value other than "dev" and "staging", including the default "prod", gets the production
  // address.
  return "tls://connect.morvane.io";
}

// Carries one connect run. The fields fill up as the steps proceed: the account and organization
// first, then the record, the Space name, the robot ID and the token, and later steps read what
// earlier ones stored. The undo functions capture this object, so it must live until undo::Do has
// returned.
class Connect : public Steps {
 public:
  Connect(const ctx::Ctx& ctx, morvane::Context& c, qoterm::Printer& printer, ConnectClients& clients,
          const ConnectCmd& cmd)
      : Steps(ctx, c, printer, clients), cmd_(cmd) {}

  // The order follows the dependencies: the record must exist before progress can be noted, the
  // robot takes the Space's name, the token belongs to the robot, and the Secret holds the token.
  // The first failing step ends the sequence.
  Status Work(undo::Undoer& u) {
    account_ = QO_TRY(morvane::GetOrganization(ctx_, *clients_.accounts, c_.Organization));
    org_ = account_.account.name;
    QO_TRY(CreateConnectConfigmap(u));
    QO_TRY(PrepareSpace(u));
    Spin(fmt::format("Connecting Space {} to Morvane Console...", Quote(rec_.Get("space"))));
    // A token given on the command line replaces the robot and token steps, so such a run adds
    // neither a robot ID nor a token ID to the record.
    token_ = cmd_.Token;
    if (token_.empty()) {
      Spin("Generating agent Robot and Token...");
      QO_TRY(CreateRobot(u));
      QO_TRY(CreateToken(u));
    }
    Spin("Installing Morvane agent...");
    QO_TRY(CreateNamespace(u));
    QO_TRY(CreateTokenSecret(u));
    QO_TRY(InstallAgent(u));
    return Ok();
  }

  const std::string& SpaceName() const { return space_; }

 private:
  Status CreateConnectConfigmap(undo::Undoer& u) {
    auto found = QO_TRY(GetRecord());
    if (found) {
      Info(fmt::format("ConfigMap {} found, resuming...", Pair(kNs, kConnectConfigMap)));
      // A record that was already there gets no undo, so a failure in this run does not erase the
      // progress of an earlier one.
      rec_ = std::move(*found);
      return Ok();
    }
    Info(fmt::format("Creating ConfigMap {} to track connect progress...", Pair(kNs, kConnectConfigMap)));
    kube::Object cm{{"apiVersion", "v1"},
                    {"kind", "ConfigMap"},
                    {"metadata", {{"name", std::string(kConnectConfigMap)}, {"namespace", kNs}}}};
    auto created = clients_.cluster->Create(ctx_, kConfigMaps, kNs, cm);
    if (!created) {
      return Fail(Wrapf(created.error(), "failed to create ConfigMap {}", Pair(kNs, kConnectConfigMap)));
    }
    rec_.object = std::move(*created);
    // Registered only once the ConfigMap exists, so undoing does not touch a record that this run
    // failed to create.
    u.Undo([this](const ctx::Ctx& c) { return DeleteRecord(c); });
    Info(fmt::format("ConfigMap {} created", Pair(kNs, kConnectConfigMap)));
    return Ok();
  }

  // Decides from the record which Space to use. With "acme/dev" recorded and organization acme, no
  // name or the name dev reuses that Space. The name test, or another organization, asks the user
  // first, disconnects acme/dev and then creates the new one. Without a recorded Space the name
  // from the command line is used, which may be empty.
  Status PrepareSpace(undo::Undoer& u) {
    std::string wanted = cmd_.Space;
    bool reuse = false;
    if (std::string recorded = rec_.Get("space"); !recorded.empty()) {
      size_t slash = recorded.find('/');
      // The value must be an organization and a name joined by exactly one slash. "acme/dev"
      // passes; "acme", "/dev", "acme/" and "a/b/c" are refused, because cutting them would give
      // an empty or ambiguous part.
      if (slash == std::string::npos || slash == 0 || slash + 1 == recorded.size() ||
          recorded.find('/', slash + 1) != std::string::npos) {
        return Fail(fmt::format("invalid space name {}", Quote(recorded)));
      }
      std::string rec_org = recorded.substr(0, slash), rec_name = recorded.substr(slash + 1);
      bool differs = (!wanted.empty() && wanted != rec_name) || rec_org != org_;
      if (differs) {
        QO_TRY(WarnAndConfirm(fmt::format(
            "Space {} is currently connected to Morvane Console. Would you like to continue?\n\n  By continuing the "
            "current Space will be removed and this Space will be connected as {} instead.\n",
            Pair(rec_org, rec_name), Pair(org_, wanted))));
        QO_TRY(DisconnectSpace(rec_org, rec_name));
        // The removal is written to the cluster before the new Space is created, so a failure
        // after this point does not leave the record naming a Space that is gone.
        rec_.Erase("space");
        QO_TRY(UpdateRecord(rec_));
      } else {
        // The Space this connection made before: used again.
        wanted = rec_name;
        reuse = true;
      }
    }
    return CreateSpace(u, wanted, reuse);
  }

  // Creates the Space in the console, or takes over one of the same name. A Space created here is
  // deleted again if a later step fails; one that already existed gets no undo. Both paths end
  // with space_ set and the Space in the record.
  Status CreateSpace(undo::Undoer& u, const std::string& name, bool reuse) {
    if (!name.empty()) {
      Spin(fmt::format("Creating Space {} in Morvane Console...", Pair(org_, name)));
    } else {
      Spin(fmt::format("Creating a new Space in Morvane Console in {}...", Quote(org_)));
    }
    Info(fmt::format("Creating Space {}", Pair(org_, name)));
    kube::Object space{{"apiVersion", "morvane.io/v1alpha1"}, {"kind", "Space"}, {"metadata", {{"namespace", org_}}}};
    if (name.empty()) {
      // With generateName the server adds a suffix of its own to this prefix, so the final name is
      // known only from the response.
      space["metadata"]["generateName"] = "connected-";
    } else {
      space["metadata"]["name"] = name;
    }
    auto created = clients_.cloud->Create(ctx_, kConsoleSpaces, org_, space);
    if (created) {
      space_ = (*created)["metadata"].value("name", name);
      // The organization and name are copied into the undo, so it deletes exactly the Space
      // created here. It is registered before the record is updated, so a failed update also leads
      // to the Space being removed.
      u.Undo([this, ns = org_, n = space_](const ctx::Ctx& c) { return DeleteConsoleSpace(c, ns, n); });
      Info(fmt::format("Space {} created", Pair(org_, space_)));
      rec_.Set("space", org_ + "/" + space_);
      return UpdateRecord(rec_);
    }
    if (!kube::IsAlreadyExists(created.error())) return Fail(Wrap(created.error(), "failed to create Space"));
    space_ = name;
    Info(fmt::format("Space {} exists", Pair(org_, name)));
    // A Space that the record already ties to this cluster needs no confirmation. One found only
    // by its name may belong to another cluster, so the user has to agree.
    if (!reuse) {
      QO_TRY(WarnAndConfirm(fmt::format(
          "Space {} already exists. Would you like to overwrite it?\n\n  If the other Space cluster still exists, the "
          "Morvane agent will be left running and you will need to delete it manually.\n",
          Pair(org_, name))));
    }
    Spin(fmt::format("Connecting Space {} to Morvane Console...", Pair(org_, name)));
    // On a resumed run the record already holds this value, and the write is skipped.
    if (rec_.Get("space") == org_ + "/" + name) return Ok();
    rec_.Set("space", org_ + "/" + name);
    return UpdateRecord(rec_);
  }

  // Reuses the organization's robot that has the Space's name, or creates one. Either way
  // robot_id_ is set for CreateToken, and the ID is recorded for Disconnect, which deletes the
  // robot by it.
  Status CreateRobot(undo::Undoer& u) {
    auto list = clients_.orgs->ListRobots(ctx_, account_.organization->id);
    if (!list) return Fail(Wrapf(list.error(), "failed to list Robots for {}", Quote(org_)));
    for (const auto& r : *list) {
      if (r.name != space_) continue;
      // Found, not made: a later failure leaves it alone.
      Info(fmt::format("Robot {} exists", Pair(org_, space_)));
      robot_id_ = r.id;
      if (rec_.Get("robotID") == robot_id_) return Ok();
      rec_.Set("robotID", robot_id_);
      return UpdateRecord(rec_);
    }
    Info(fmt::format("Creating Robot {}", Pair(org_, space_)));
    sdk::robots::RobotCreateParameters params;
    params.attributes.name = space_;
    params.attributes.description =
        fmt::format("Robot used for authenticating Space {} with Morvane Connect", Quote(space_));
    params.relationships.organization.data.type = std::string(sdk::robots::kRobotOwnerOrganization);
    // The account holds the organization's ID as a number, while the request carries it as text.
    params.relationships.organization.data.id = std::to_string(account_.organization->id);
    auto created = clients_.robots->Create(ctx_, params);
    if (!created) return Fail(Wrapf(created.error(), "failed to create Robot {}\"", Pair(org_, space_)));
    robot_id_ = created->data.id;
    // Registered before the record is written, so the robot is also removed when that write fails.
    u.Undo([this, id = robot_id_](const ctx::Ctx& c) { return DeleteRobot(c, org_, space_, id); });
    Info(fmt::format("Robot {} created", Pair(org_, space_)));
    rec_.Set("robotID", robot_id_);
    return UpdateRecord(rec_);
  }

  Status CreateToken(undo::Undoer& u) {
    // A token's content is taken from the response that creates it, so a token left by an earlier
    // run cannot be used again. Those with the Space's name are deleted first, which also means
    // that a token found under that name later comes from this run.
    for (const auto& id : QO_TRY(TokensNamedLikeSpace(ctx_, robot_id_))) {
      Info(fmt::format("Replacing Token {}", Quote(id)));
      QO_TRY(DeleteToken(ctx_, id));
    }
    Info(fmt::format("Creating a new Token for Robot {}", Pair(org_, space_)));
    sdk::tokens::TokenCreateParameters params;
    params.attributes.name = space_;
    params.relationships.owner.data.type = std::string(sdk::tokens::kTokenOwnerRobot);
    params.relationships.owner.data.id = robot_id_;
    // Registered before the request: a request cut short (an interrupt) may
    // have made the token all the same, and then only its name tells it.
    auto made = std::make_shared<std::string>();
    // The shared string links the undo to the result of the request. While it is empty the undo
    // searches by name; once the ID is known it deletes that one token. The string is shared
    // because the undo function is made before the ID exists.
    u.Undo([this, made, robot = robot_id_](const ctx::Ctx& c) -> Status {
      if (!made->empty()) return DeleteToken(c, *made);
      return DeleteTokensNamedLikeSpace(c, robot);
    });
    auto created = clients_.tokens->Create(ctx_, params);
    if (!created) return Fail(Wrapf(created.error(), "failed to create Token for Robot {}", Pair(org_, space_)));
    *made = created->data.id;
    Info(fmt::format("Token {} created", Quote(*made)));
    auto jwt = created->data.meta.find("jwt");
    if (jwt != created->data.meta.end() && jwt->second.is_string()) token_ = jwt->second.get<std::string>();
    rec_.Set("tokenID", *made);
    // The token exists: its ID is recorded even while the run is being
    // interrupted.
    auto [record_ctx, cancel] = ctx::WithTimeout(ctx::Background(), kRecordTimeout);
    auto st = UpdateRecord(record_ctx, rec_);
    cancel();
    return st;
  }

  // The robot's tokens named like the Space: this run's, once the ones
  // before it were replaced.
  Status DeleteTokensNamedLikeSpace(const ctx::Ctx& ctx, const std::string& robot) {
    for (const auto& id : QO_TRY(TokensNamedLikeSpace(ctx, robot))) QO_TRY(DeleteToken(ctx, id));
    return Ok();
  }

  // The IDs of the robot's tokens whose name is the Space's.
  Result<std::vector<std::string>> TokensNamedLikeSpace(const ctx::Ctx& ctx, const std::string& robot) {
    auto list = clients_.robots->ListTokens(ctx, robot);
    if (!list) return Fail(Wrapf(list.error(), "failed to list Tokens for Robot {}", Pair(org_, space_)));
    std::vector<std::string> ids;
    for (const auto& t : list->data) {
      auto it = t.attribute_set.find("name");
      // Tokens without a name, or whose name is not text, are passed over, so they are not deleted
      // along with the Space's own.
      if (it != t.attribute_set.end() && it->second.is_string() && it->second.get<std::string>() == space_) {
        ids.push_back(t.id);
      }
    }
    return ids;
  }

  // Makes sure that the namespace exists. Connecting has already read a ConfigMap from it by now,
  // so it normally does, and the step then succeeds without an undo. That matters because deleting
  // a namespace in Kubernetes also deletes what it contains.
  Status CreateNamespace(undo::Undoer& u) {
    kube::Object ns{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNs}}}};
    auto created = clients_.cluster->Create(ctx_, kNamespaces, "", ns);
    if (!created) {
      if (kube::IsAlreadyExists(created.error())) return Ok();
      return Fail(Wrapf(created.error(), "failed to create namespace {}", Quote(kNs)));
    }
    u.Undo([this](const ctx::Ctx& c) -> Status {
      Info(fmt::format("Deleting Namespace {}", Quote(kNs)));
      QO_TRY(clients_.cluster->Delete(c, kNamespaces, "", kNs));
      Info(fmt::format("Namespace {} deleted", Quote(kNs)));
      return Ok();
    });
    return Ok();
  }

  // Values in the data section of a Secret have to be base64, so "dev" is stored as "ZGV2".
  static std::string B64(std::string_view s) {
    std::string out;
    json::AppendBase64(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return out;
  }

  // Stores the Space name and the token in the Secret that the agent's chart values refer to.
  // There are three outcomes: a new Secret is undone by deleting it, one with the same content is
  // left alone, and one with other content is updated and gets its old data back on undo.
  Status CreateTokenSecret(undo::Undoer& u) {
    Info(fmt::format("Creating Secret {}", Pair(kNs, kTokenSecret)));
    kube::Object secret{{"apiVersion", "v1"},
                        {"kind", "Secret"},
                        {"metadata", {{"name", std::string(kTokenSecret)}, {"namespace", kNs}}},
                        {"data", {{"space", B64(space_)}, {"token", B64(token_)}}}};
    auto created = clients_.cluster->Create(ctx_, kSecrets, kNs, secret);
    if (created) {
      u.Undo([this](const ctx::Ctx& c) { return DeleteTokenSecret(c); });
      Info(fmt::format("Secret {} created", Pair(kNs, kTokenSecret)));
      return Ok();
    }
    if (!kube::IsAlreadyExists(created.error())) {
      return Fail(Wrapf(created.error(), "failed to create Secret {}", Pair(kNs, kTokenSecret)));
    }
    Info(fmt::format("Secret {} exists, updating...", Pair(kNs, kTokenSecret)));
    auto existing = clients_.cluster->Get(ctx_, kSecrets, kNs, kTokenSecret);
    if (!existing) return Fail(Wrapf(existing.error(), "failed to get Secret {}", Pair(kNs, kTokenSecret)));
    json::Value& data = (*existing)["data"];
    // Unchanged, it is left alone by a later failure; changed, it gets its
    // earlier content back.
    if (data.is_object() && data.value("space", "") == B64(space_) && data.value("token", "") == B64(token_)) {
      return Ok();
    }
    // Copied before the changes below, since `data` refers into the object that is about to be
    // modified. If the Secret had no data the copy is null, and the undo puts that back.
    json::Value before = data;
    if (!data.is_object()) data = json::Value::object();
    data["space"] = B64(space_);
    data["token"] = B64(token_);
    auto updated = clients_.cluster->Update(ctx_, kSecrets, kNs, *existing);
    if (!updated) return Fail(Wrapf(updated.error(), "failed to update Secret {}", Pair(kNs, kTokenSecret)));
    // The undo starts from the object returned by the update, not from the one read earlier,
    // because its resource version is the current one. The lambda is mutable since it writes the
    // old data into its own copy.
    u.Undo([this, restored = *updated, before](const ctx::Ctx& c) mutable -> Status {
      Info(fmt::format("Restoring Secret {}", Pair(kNs, kTokenSecret)));
      restored["data"] = before;
      auto st = clients_.cluster->Update(c, kSecrets, kNs, restored);
      // If the Secret has disappeared in the meantime there is nothing left to restore, and the
      // undo counts as done.
      if (!st && !kube::IsNotFound(st.error())) {
        return Fail(Wrapf(st.error(), "failed to update Secret {}", Pair(kNs, kTokenSecret)));
      }
      return Ok();
    });
    Info(fmt::format("Secret {} updated", Pair(kNs, kTokenSecret)));
    return Ok();
  }

  // Brings the agent chart to kAgentVersion. Without a release it installs one, and the undo
  // uninstalls it; with a release it upgrades, and the undo rolls back to the previous state. A
  // failed lookup is an error of its own and must not lead to an installation over an existing
  // release.
  Status InstallAgent(undo::Undoer& u) {
    // The cast relies on BindClients having put a Helm installer into this field. It is needed to
    // reach the installer's context, which the steps set directly.
    auto* agent = static_cast<install::helm::Installer*>(clients_.agent.get());
    agent->ctx = ctx_;
    install::Values values = AgentValues(cmd_.Registry.flags, cmd_.Environment, space_, org_);
    std::string chart = Pair(kNs, kAgentChart);
    auto current = agent->GetCurrentVersion();
    if (!current) {
      if (!chart::IsReleaseNotFound(current.error())) {
        return Fail(Wrapf(current.error(), "failed to lookup Chart {}", chart));
      }
      Info(fmt::format("Installing Chart {}", chart));
      auto st = agent->Install(kAgentVersion, values, {});
      if (!st) return Fail(Wrapf(st.error(), "failed to install Chart {}", chart));
      u.Undo([this, agent, chart](const ctx::Ctx& c) -> Status {
        // The undo gets a context of its own, which replaces the run's context in the installer;
        // that one may already be cancelled when the undo runs.
        agent->ctx = c;
        auto un = agent->Uninstall();
        if (!un) return Fail(Wrapf(un.error(), "failed to uninstall Chart {}", chart));
        Info(fmt::format("Chart {} uninstalled", chart));
        return Ok();
      });
      Info(fmt::format("Chart {} version {} installed", chart, kAgentVersion));
      return Ok();
    }
    // The same version still goes through the upgrade below, so that the current Space,
    // organization and registry values reach the installed release.
    if (*current == kAgentVersion) {
      Info(fmt::format("Reinstalling Chart {} {}", chart, kAgentVersion));
    } else {
      Info(fmt::format("Upgrading Chart {} {} => {}", chart, *current, kAgentVersion));
    }
    auto st = agent->Upgrade(kAgentVersion, values, {});
    if (!st) return Fail(Wrapf(st.error(), "failed to upgrade Chart {}", chart));
    u.Undo([this, agent, chart](const ctx::Ctx& c) -> Status {
      agent->ctx = c;
      auto rb = agent->Rollback();
      if (!rb) return Fail(Wrapf(rb.error(), "failed to rollback Chart {}", chart));
      Info(fmt::format("Chart {} rolled back", chart));
      return Ok();
    });
    return Ok();
  }

  const ConnectCmd& cmd_;
  sdk::accounts::AccountResponse account_;
  std::string org_;
  // Set by CreateConnectConfigmap and used by the steps after it, so that step has to stay first
  // among them.
  Record rec_;
  std::string space_;
  std::string robot_id_;
  std::string token_;
};

// Carries one disconnect run. With a cluster it follows the progress record; without a cluster, or
// without a record, it falls back to the Space name from the command line and asks the user first.
// There is no undo here: finished deletions stay done, and a repeated run continues with what is
// left.
class Disconnect : public Steps {
 public:
  Disconnect(const ctx::Ctx& ctx, morvane::Context& c, qoterm::Printer& printer, ConnectClients& clients,
             std::string space)
      : Steps(ctx, c, printer, clients), space_(std::move(space)) {}

  Status Run() {
    // Without a cluster client only the console side can be cleaned up. DisconnectCmd::AfterApply
    // lets this happen only when a Space was named, so space_ is not empty here.
    if (!clients_.cluster) {
      QO_TRY(WarnAndConfirm(fmt::format(
          "Not connected to a Space cluster, would you like to only remove the Space {} from the Morvane Console?\n\n"
          "  If the other Space cluster still exists, the Morvane agent will be left running and you will need to "
          "delete it manually.\n",
          Pair(c_.Organization, space_))));
      return DisconnectSpace(c_.Organization, space_);
    }
    // The console side goes before the agent and its Secret. If it fails, or the user declines,
    // the agent stays installed and the command can be run again.
    QO_TRY(DeleteResources());
    Spin("Uninstalling connect agent...");
    std::string chart = Pair(kNs, kAgentChart);
    Info(fmt::format("Uninstalling Chart {}", chart));
    auto un = clients_.agent->Uninstall();
    if (!un && !chart::IsReleaseNotFound(un.error())) {
      return Fail(Wrapf(un.error(), "failed to uninstall Chart {}", chart));
    }
    Info(fmt::format("Chart {} uninstalled", chart));
    return DeleteTokenSecret(ctx_);
  }

  const std::string& SpaceName() const { return space_; }

 private:
  Status DeleteResources() {
    auto found = QO_TRY(GetRecord());
    if (!found) {
      Info(fmt::format("ConfigMap {} not found", Pair(kNs, kConnectConfigMap)));
      // With neither a record nor a name there is nothing to identify the Space by.
      if (space_.empty()) return Fail("failed to find Space to disconnect from Morvane Console");
      QO_TRY(WarnAndConfirm(fmt::format(
          "We're unable to confirm if the Space {} is currently connected to Morvane Console. Would you like to "
          "delete it anyway?\n\n  If the other Space cluster still exists, the Morvane agent will be left running and "
          "you will need to delete it manually.\n",
          Pair(c_.Organization, space_))));
      return DisconnectSpace(c_.Organization, space_);
    }
    Record rec = std::move(*found);
    Info(fmt::format("ConfigMap {} found", Pair(kNs, kConnectConfigMap)));
    Spin("Deleting Space in the Morvane Console...");
    // Both steps remove their keys from the stored record as soon as they succeed, so a run
    // repeated after a failure skips them. The record itself is deleted last, because until then
    // it is the one place that tells what remains.
    QO_TRY(DeleteGeneratedSpace(rec));
    QO_TRY(DeleteAgentRobot(rec));
    return DeleteRecord(ctx_);
  }

  Status DeleteGeneratedSpace(Record& rec) {
    std::string recorded = rec.Get("space");
    if (recorded.empty()) return Ok();
    size_t slash = recorded.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == recorded.size() ||
        recorded.find('/', slash + 1) != std::string::npos) {
      return Fail(fmt::format("invalid space {}", Quote(recorded)));
    }
    std::string org = recorded.substr(0, slash), name = recorded.substr(slash + 1);
    Info(fmt::format("Space {} is currently connected", Pair(org, name)));
    // A name from the command line must match the record, and the organization must match in
    // either case. With "acme/dev" recorded, no name or dev passes under acme; the name test is
    // refused before anything is deleted.
    if ((!space_.empty() && space_ != name) || org != c_.Organization) {
      return Fail(fmt::format("cannot disconnect Space {}, currently connected to Space {}",
                              Pair(c_.Organization, space_), Pair(org, name)));
    }
    Spin(fmt::format("Deleting Space {} in the Morvane Console...", Pair(org, name)));
    // Takes the name from the record, so the final message can name the Space even when the user
    // gave none.
    space_ = name;
    QO_TRY(DeleteConsoleSpace(ctx_, org, name));
    rec.Erase("space");
    return UpdateRecord(rec);
  }

  Status DeleteAgentRobot(Record& rec) {
    std::string id = rec.Get("robotID");
    if (id.empty()) return Ok();
    // The form of the recorded ID is checked before it goes into a delete request, so a damaged
    // record is reported as such.
    auto parsed = ParseRobotID(id);
    if (!parsed) return Fail(Wrapf(parsed.error(), "invalid robot id {}", Quote(id)));
    Info(fmt::format("Deleting Robot {}", Quote(id)));
    auto st = clients_.robots->Delete(ctx_, id);
    if (!st && !CloudNotFound(st.error())) return Fail(Wrapf(st.error(), "failed to delete Robot {}", Quote(id)));
    Info(fmt::format("Robot {} deleted", Quote(id)));
    rec.Erase("robotID");
    // No separate request is sent for the token; its ID leaves the record together with that of
    // its robot.
    rec.Erase("tokenID");
    return UpdateRecord(rec);
  }

  // Accepts the usual text form of a UUID: 36 characters, with dashes at positions 8, 13, 18 and
  // 23 and hexadecimal digits elsewhere, which makes groups of 8, 4, 4, 4 and 12. Upper and lower
  // case both pass, and the version digit is not examined.
  static Status ParseRobotID(std::string_view id) {
    if (id.size() != 36) return Fail(fmt::format("invalid UUID length: {}", id.size()));
    for (size_t i = 0; i < id.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // The cast is needed because isxdigit is undefined for negative values, which a plain char
      // can hold.
      if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) {
        return Fail("invalid UUID format");
      }
    }
    return Ok();
  }

  std::string space_;
};

// Fills in the clients that the steps use. The console clients are made in either case; the
// cluster client and the agent installer need a cluster configuration. Without one the function
// returns early and leaves them as they are, which is what Disconnect::Run tests for.
Status BindClients(ConnectClients& clients, morvane::Context& c, std::optional<kubeconfig::RestConfig> rest,
                   std::string_view repository, const std::vector<install::helm::InstallerOption>& options) {
  sdk::Config cfg = c.BuildSDKConfig();
  clients.accounts = std::make_shared<sdk::accounts::Client>(cfg);
  clients.orgs = std::make_shared<sdk::organizations::Client>(cfg);
  clients.robots = std::make_shared<sdk::robots::Client>(cfg);
  clients.tokens = std::make_shared<sdk::tokens::Client>(cfg);
  clients.cloud = QO_TRY(kube::Client::New(c.BuildControllerClientConfig()));
  if (!rest) return Ok();
  auto cluster = kube::Client::New(*rest);
  if (!cluster) return Fail(Wrap(cluster.error(), "failed to create kube client"));
  clients.cluster = std::move(*cluster);
  auto agent = QO_TRY(install::helm::NewInstaller(*rest, kAgentChart, kSpacesNamespace, repository, options));
  clients.agent = std::move(agent);
  return Ok();
}

}  // namespace

// Builds the Helm values of the agent chart. The Secret is passed by name only, so the token
// itself does not become part of the release's values.
install::Values AgentValues(const registry::Flags& registry, std::string_view environment, std::string_view space,
                            std::string_view organization) {
  install::Values v = {
      {"global",
       {{"connect", {{"url", ConnectURL(environment)}}},
        {"space", std::string(space)},
        {"organization", std::string(organization)},
        {"tokenSecret", std::string(kTokenSecret)}}},
      {"image", {{"repository", registry.Repository + "/agent"}}},
      {"registration", {{"image", {{"repository", registry.Repository + "/register-init"}}}}},
      {"imagePullSecrets", json::Value::array({{{"name", "morvane-pull-secret"}}})},
      {"billing", {{"enabled", false}}},
  };
  // The argument is left out for "prod"; the environment "staging", for example, adds
  // "--env=staging".
  if (environment != "prod") v["extraArgs"] = json::Value::array({fmt::format("--env={}", environment)});
  return v;
}

void ConnectCmd::Describe(qo::cli::Schema<ConnectCmd>& s) {
  s.Embed(&ConnectCmd::requirer);
  s.Embed(&ConnectCmd::Registry);
  s.Arg(&ConnectCmd::Space, "space").Optional().Help("Name of the Space; generated when not supplied.");
  s.Flag(&ConnectCmd::Token, "robot-token")
      .Hidden()
      .Help("The Morvane robot token contents used to authenticate the connection.");
  s.Flag(&ConnectCmd::Environment, "qo-environment")
      .Hidden()
      .Env({"QO_ENVIRONMENT"})
      .Default("prod")
      .Help("Override the default Morvane Environment.");
}

Status ConnectCmd::AfterApply(morvane::Context& c) {
  // The registry settings are completed first because the repository and the credentials are read
  // from them below. Unlike disconnecting, connecting cannot go on without a cluster
  // configuration, so a failure to get one is returned.
  QO_TRY(Registry.AfterApply());
  kubeconfig::RestConfig rest = QO_TRY(c.GetKubeconfig());
  return BindClients(clients, c, rest, Registry.flags.Repository,
                     {install::helm::WithBasicAuth(Registry.Username, Registry.Password), install::helm::Wait(),
                      install::helm::Force(true), install::helm::RollbackOnError(true)});
}

// Checks that the cluster is an initialized Space and belongs to the organization of the current
// profile before anything is changed, then runs the steps under undo::Do.
Status ConnectCmd::Run(const ctx::Ctx& ctx, morvane::Context& c, qoterm::Printer& printer) {
  auto cfg = clients.cluster->Get(ctx, kConfigMaps, kNs, "spaces-config");
  if (!cfg) {
    if (kube::IsNotFound(cfg.error())) return Fail("failed to detect space; please run `qo space init` first");
    return Fail(Wrapf(cfg.error(), "failed to get ConfigMap {}", Pair(kNs, "spaces-config")));
  }
  const json::Value* text = kube::NestedField(*cfg, {"data", "config.yaml"});
  if (text == nullptr || !text->is_string() || text->get<std::string>().empty()) {
    return Fail("\"config.yaml\" not found in \"spaces-config\" configmap");
  }
  auto decoded = yaml::YAMLToJSON(text->get<std::string>());
  // An empty YAML document decodes to null and is let through; it then gives an empty account,
  // which the comparison below handles. A list or a plain value is refused.
  if (!decoded || !(decoded->is_object() || decoded->is_null())) {
    return Fail(decoded ? New("cannot unmarshal spaces config") : Wrap(decoded.error(), "cannot unmarshal spaces config"));
  }
  std::string account = decoded->is_object() && (*decoded)["account"].is_string()
                            ? (*decoded)["account"].get<std::string>()
                            : std::string();
  if (account != c.Organization) {
    return Fail(fmt::format(
        "account of the space {} and account of the profile {} mismatch; use `--organization={}` to connect to the "
        "right organization",
        Quote(account), Quote(c.Organization), account));
  }
  printer.PrintInfo("Connecting Space to Morvane Console...");
  // Created outside the call to undo::Do, because the undo functions refer to it and the success
  // message reads the Space name from it afterwards.
  Connect steps(ctx, c, printer, clients, *this);
  auto st = undo::Do([&](undo::Undoer& u) { return steps.Work(u); });
  if (!st) {
    printer.PrintError(st.error().Message());
    return st;
  }
  printer.PrintSuccess(fmt::format("Space {} is connected to Morvane Console", Quote(steps.SpaceName())));
  return Ok();
}

void DisconnectCmd::Describe(qo::cli::Schema<DisconnectCmd>& s) {
  s.Embed(&DisconnectCmd::requirer);
  s.Embed(&DisconnectCmd::Registry);
  s.Arg(&DisconnectCmd::Space, "space")
      .Optional()
      .Help("Name of the Space; determined from the connection information in the Space when not supplied.");
}

// A missing cluster configuration is an error only when no Space is named. With a name the command
// can still remove the console side, so `rest` stays empty and BindClients skips the cluster and
// the agent.
Status DisconnectCmd::AfterApply(morvane::Context& c) {
  std::optional<kubeconfig::RestConfig> rest;
  auto got = c.GetKubeconfig();
  if (got) {
    rest = std::move(*got);
  } else if (Space.empty()) {
    return Fail(Wrap(got.error(), "failed to get kube config"));
  }
  // No chart options or registry credentials are passed, since disconnecting does nothing with the
  // chart except uninstall it.
  return BindClients(clients, c, rest, Registry.Repository, {});
}

Status DisconnectCmd::Run(const ctx::Ctx& ctx, morvane::Context& c, qoterm::Printer& printer) {
  printer.PrintInfo(Space.empty() ? std::string("Disconnecting Space from Morvane Console...")
                                  : fmt::format("Disconnecting Space {} from Morvane Console...", Quote(Space)));
  Disconnect steps(ctx, c, printer, clients, Space);
  auto st = steps.Run();
  if (!st) {
    printer.PrintError(st.error().Message());
    return st;
  }
  // The name is empty when the user gave none and the record held no Space, for example after an
  // earlier run that had already deleted it.
  if (steps.SpaceName().empty()) {
    printer.PrintSuccess("Space has been successfully disconnected from Morvane Console");
  } else {
    printer.PrintSuccess(fmt::format("Space {} has been successfully disconnected from Morvane Console",
                                     Pair(c.Organization, steps.SpaceName())));
  }
  return Ok();
}

}  // namespace qo::cmd::space
