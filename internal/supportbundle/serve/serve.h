// Replaying a support bundle as a local, read-only Kubernetes API.
//
//   QO_TRY(supportbundle::Serve(ctx, {.path = "b.tar.gz", .ready = [](auto& url, auto& kc) {...}}));
//
// The bundle (a folder, or a ".tar.gz" archive unpacked into a private
// temporary folder that is removed when Serve returns) is served by the
// program qo-bundle-server (replay.h), which Serve starts in a process
// group of its own, finds beside the executable (else where the build made
// it) and stops when Serve returns.
//
// A kubeconfig for the server is written at `kubeconfig_path` (through a
// temporary file, mode 0600): cluster "default-cluster" at the server's URL
// without credentials, user "default", context "default-context", current.
// It carries a mark of its own, and an existing file without that mark (the
// user's own kubeconfig) is never overwritten.
//
// Serve blocks until `ctx` ends (Ctrl+C in the command), then stops the
// server and returns nothing.
#pragma once

#include <functional>
#include <string>

#include "internal/supportbundle/archive/archive.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::supportbundle {

// The name of the kubeconfig extension marking a replay kubeconfig.
inline constexpr std::string_view kReplayMark = "qo.morvane.io/support-bundle-serve";

struct ServeOptions {
  std::string path = ".";
  std::string host = "127.0.0.1";
  int port = 0;
  // "support-bundle-kubeconfig" in the working folder when empty.
  std::string kubeconfig_path;
  // Import warnings and errors ("WARNING: ...", "ERROR: ...") go here when
  // set; one whole line per call.
  std::function<void(const std::string&)> debug;
  // Called once the server answers: its URL and the kubeconfig's absolute
  // path.
  std::function<void(const std::string& url, const std::string& kubeconfig)> ready;
  ExtractOptions extract;
  // The server program; BundleServerPath() when empty.
  std::string server;
};

// qo-bundle-server beside the running executable, else the one the build
// made; empty when neither is there.
std::string BundleServerPath();

// Errors: "failed to read bundle from path "P": CAUSE", "failed to start
// API server: CAUSE", "failed to import support bundle: CAUSE", "failed to
// listen on ADDRESS: CAUSE", "failed to create kubeconfig: CAUSE".
Status Serve(const ctx::Ctx& ctx, const ServeOptions& options);

// The kubeconfig text for a replay server at `url`.
std::string ReplayKubeconfig(const std::string& url);

// Writes ReplayKubeconfig(url) at `path` unless a file there lacks the
// replay mark; returns the absolute path.
Result<std::string> WriteReplayKubeconfig(const std::string& path, const std::string& url);

}  // namespace qo::supportbundle
