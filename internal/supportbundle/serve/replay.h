// The replay server itself: an unpacked bundle loaded into the Kubernetes API
// server core (lib/kube/apiserver) in its read-only mode. It runs
// in the program qo-bundle-server beside qo (replay_main.cc), so that qo
// maps neither the HTTP server library nor OpenSSL at every start.
//
// What is served: every kind listed in cluster-resources/resources.json;
// the CRDs and their kinds; every object of cluster-resources as it was
// collected (uid, times and status kept); a Namespace for every namespace
// an object names when the bundle has none; pod logs from
// logs/NS/POD/CONTAINER.log. Changes are refused with 405.
#pragma once

#include <functional>
#include <string>

#include "lib/errors/errors.h"

namespace qo::supportbundle {

struct ReplayOptions {
  // The bundle root (the folder holding cluster-resources).
  std::string root;
  std::string host = "127.0.0.1";
  int port = 0;
  // Files or objects that cannot be loaded ("WARNING: ..."); may be unset.
  std::function<void(const std::string&)> warn;
};

// Loads the bundle, listens, calls `ready` with the server's URL, calls
// `wait` (which returns when the server should stop) and stops. Errors:
// "import: CAUSE", "listen: CAUSE".
Status RunReplay(const ReplayOptions& options, const std::function<void(const std::string& url)>& ready,
                 const std::function<void()>& wait);

}  // namespace qo::supportbundle
