// Pod logs: GET /api/v1/namespaces/NS/pods/NAME/log.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/http/url.h"
#include "lib/kube/client.h"
#include "lib/kube/errors.h"

namespace qo::kube {

// Fetches a pod's log in one GET and returns the whole body as a single string. Path builds the
// URL path, the options that are set become query parameters, and Raw sends the request; a status
// outside 200 to 299 is turned into an error made from the status and body.
Result<std::string> Client::PodLogs(const ctx::Ctx& ctx, std::string_view ns, std::string_view pod,
                                    const PodLogOptions& opts) const {
  std::string path = QO_TRY(Path({"", "v1", "pods"}, ns, pod, "log"));
  std::vector<std::string> query;
  if (!opts.container.empty()) query.push_back("container=" + http::QueryEscape(opts.container));
  if (opts.limit_bytes) query.push_back(fmt::format("limitBytes={}", *opts.limit_bytes));
  if (opts.previous) query.push_back("previous=true");
  // Tests presence, not value, so an explicit 0 is still sent as tailLines=0.
  if (opts.tail_lines) query.push_back(fmt::format("tailLines={}", *opts.tail_lines));
  if (opts.timestamps) query.push_back("timestamps=true");
  if (!query.empty()) path += "?" + fmt::format("{}", fmt::join(query, "&"));
  http::Request req{.method = "GET", .url = path};
  req.header.Set("Accept", "*/*");
  http::Response resp = QO_TRY(Raw(ctx, std::move(req)));
  if (resp.status_code < 200 || resp.status_code > 299)
    return Fail(ErrorFromResponse(resp.status_code, resp.body, "get", "pods", pod));
  return std::move(resp.body);
}

}  // namespace qo::kube
