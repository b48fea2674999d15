// A real executable playing a kubeconfig exec credential plugin: a shell
// script that counts its runs, keeps the KUBERNETES_EXEC_INFO and arguments
// it was given, and prints the reply the test wrote for it.
//
//   execplugin::Plugin plugin;
//   plugin.ReplyToken(execplugin::kV1, "t1");
//   rest_config.exec = plugin.Config(execplugin::kV1);
//   ... or a kubeconfig user: "users:\n- name: u\n  user:\n" + plugin.UserYAML(execplugin::kV1, 4)
#pragma once

#include <filesystem>
#include <string>

#include "lib/json/json.h"
#include "lib/kube/kubeconfig/client_config.h"

namespace qo::execplugin {

inline constexpr const char* kV1 = "client.authentication.k8s.io/v1";
inline constexpr const char* kV1beta1 = "client.authentication.k8s.io/v1beta1";

class Plugin {
 public:
  // The script and its files live in a private temporary folder, removed
  // with the Plugin.
  Plugin();
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Settings that run the plugin with the arguments "get-token --fast",
  // never interactively.
  kubeconfig::ExecConfig Config(const std::string& api_version) const;
  // The same as a kubeconfig user's "exec" stanza, each line indented by
  // `indent` spaces.
  std::string UserYAML(const std::string& api_version, int indent) const;

  // What the plugin prints from its next run on.
  void Reply(const std::string& text) const;
  // An ExecCredential with `token` (and an expirationTimestamp when given).
  void ReplyToken(const std::string& api_version, const std::string& token, const std::string& expiry = "") const;
  void ExitWith(int code) const;

  // How often it has run.
  int Runs() const;
  // The KUBERNETES_EXEC_INFO and arguments of its last run.
  json::Value Info() const;
  std::string Args() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path script_;
};

}  // namespace qo::execplugin
