// The server's handlers, one per verb and one per kind of path; each takes
// the store's lock itself. Server (server.h) routes requests to them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "lib/kube/apiserver/request.h"
#include "lib/kube/apiserver/selector.h"
#include "lib/kube/apiserver/store.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace qo::apiserver {

// /api, /api/v1, /apis, /apis/{g}, /apis/{g}/{v}: the unaggregated
// discovery documents made from the served types. `address` is the
// server's host:port.
Outcome HandleDiscovery(const Store& store, const std::vector<std::string>& segs, bool read_only,
                        const std::string& address);
// /openapi/v3 and one document per group-version with the resource paths,
// their operations and open object schemas.
Outcome HandleOpenAPIV3(const Store& store, const std::vector<std::string>& segs, const std::string& git_version);

Outcome HandleGet(Store& store, const Call& call);
// A list, or a deletecollection of what the list would hold (labelSelector,
// fieldSelector, limit and continue).
Outcome HandleList(Store& store, const Call& call, const LabelSelector& labels, const FieldSelector& fields);
// A create ignores the status it is sent where the kind has a status
// subresource.
Outcome HandleCreate(Store& store, const Call& call);
Outcome HandleUpdate(Store& store, const Call& call);
// What create and update share: the object of the request's body handed to
// `write` under the store's lock, and the object written answered with
// `status`, shaped as the call asks. A body that does not parse, or a
// failed write, is answered with its error.
Outcome WriteBody(Store& store, const Call& call, int status,
                  const std::function<Result<json::Value>(json::Value body)>& write);
// Merge, strategic merge (read as merge) and JSON patches; apply goes to
// HandleApply.
Outcome HandlePatch(Store& store, const Call& call);
// Server-side apply, read as a merge that creates the object when missing.
Outcome HandleApply(Store& store, const Call& call, json::Value patch);
// Delete with preconditions; finalizers hold an object with a
// deletionTimestamp until they are removed.
Outcome HandleDelete(Store& store, const Call& call);

struct WatchOptions {
  // Watches asked for bookmarks get one this often.
  std::chrono::milliseconds bookmark_interval{1000};
  // Counts the watches open.
  std::atomic<int>* open = nullptr;
  // The connection's ports, to notice a client that went away.
  int local_port = 0;
  int remote_port = 0;
};
// Streams JSON events, one per line, from the resource version asked for
// (or the current objects as ADDED), with bookmarks on request, until
// timeoutSeconds, the client goes, or the store closes.
void HandleWatch(Store& store, const Call& call, const WatchOptions& options, httplib::Response& res);

// GET .../pods/NAME/log: the text set for the pod's container (`container`;
// without it, the pod's only container), honouring tailLines and limitBytes.
Outcome HandlePodLog(const Store& store, const RequestInfo& info);

// A read-only server answers only these verbs; discovery lists only them.
bool ReadOnlyAllows(const std::string& verb);
const std::vector<std::string>& ReadOnlyVerbs();

}  // namespace qo::apiserver
