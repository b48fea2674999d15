// A Kubernetes API server serving a Store over HTTP or HTTPS, as the real
// server answers kubectl and client libraries:
//   - discovery (/version, /api, /apis, the unaggregated forms) and OpenAPI
//     v3, made from the store's types;
//   - bodies in JSON or YAML, and in protobuf for the kinds kubectl's typed
//     clients create; others get 415 UnsupportedMediaType;
//   - for every resource: get, list (label and field selectors, limit and
//     continue, all namespaces), create, update, patch, apply, delete,
//     deletecollection, watch and the status subresource where registered;
//     dryRun=All answers without storing; a Table or partial metadata when
//     the Accept header asks for one; pod logs;
//   - errors as Status bodies.
// In read-only mode (a replay of stored objects) every change over HTTP is
// refused with 405 MethodNotAllowed and discovery lists only get, list and
// watch; the store's own methods still work.
//
//   apiserver::Server server({.port = 0, .read_only = true});
//   QO_TRY(server.store().Restore(object));
//   QO_TRY(server.Start());
//   ... clients at server.URL() ...
//   server.Stop();
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lib/errors/errors.h"
#include "lib/kube/apiserver/request.h"
#include "lib/kube/apiserver/status.h"
#include "lib/kube/apiserver/store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace qo::apiserver {

class Server {
 public:
  struct Options {
    // Serve HTTPS with this certificate and key (PEM); plain HTTP when empty.
    std::string cert_pem;
    std::string key_pem;
    // The address to listen on ("::1" for IPv6 loopback).
    std::string host = "127.0.0.1";
    // 0 picks a free port.
    int port = 0;
    // Namespaced objects can only be made in namespaces that exist.
    bool check_namespaces = true;
    // Watches asked for bookmarks get one this often.
    std::chrono::milliseconds bookmark_interval{1000};
    // The version /version reports ("v1.32.0").
    std::string git_version = "v1.32.0";
    // Refuse every change over HTTP.
    bool read_only = false;
    // Put before the errors of the store's own methods ("fakekube: ").
    std::string error_prefix;
  };

  // Sees every request ahead of the server. Admit gives the refusal of a
  // request that is not let in (credentials), and nothing else runs for it;
  // Before may answer an admitted request in the server's place; After
  // learns the code once an admitted request has been answered.
  class Interceptor {
   public:
    virtual ~Interceptor() = default;
    virtual std::optional<Reply> Admit(const RequestInfo& info) = 0;
    virtual std::optional<Reply> Before(const RequestInfo& info) = 0;
    virtual void After(const RequestInfo& info, int code) = 0;
  };

  Server() : Server(Options{}) {}
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens; an error when the address cannot be bound or the TLS material
  // is not valid.
  Status Start();
  // Ends every watch and stops serving.
  void Stop();

  // "http://127.0.0.1:PORT" or "https://..." (the host in brackets when it
  // is an IPv6 address).
  std::string URL() const;
  int port() const { return port_; }
  const Options& options() const { return options_; }

  Store& store() { return store_; }
  const Store& store() const { return store_; }

  // Not owned; set before Start.
  void SetInterceptor(Interceptor* interceptor) { interceptor_ = interceptor; }

  // Serves `child`'s whole API below `prefix` (a path without a final "/"):
  // a request for the prefix or a path below it is answered by `child` as
  // if the rest were its whole path, with the child's store and
  // interceptor. The child need not be started; it must outlive this
  // server's serving.
  void Mount(std::string prefix, Server* child);

  // Watches open right now.
  int OpenWatches() const { return open_watches_.load(); }

  // Answers one request (what the listener calls, and a parent server for
  // a mounted child).
  void Serve(const httplib::Request& req, httplib::Response& res);

 private:
  Outcome Handle(const RequestInfo& info, const httplib::Request& req, httplib::Response& res, bool* streaming);
  Outcome ResourceRequest(const RequestInfo& info, const ResourceType& type, const httplib::Request& req,
                          httplib::Response& res, bool* streaming);

  Options options_;
  Store store_;
  Interceptor* interceptor_ = nullptr;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> open_watches_{0};
  std::mutex mounts_mu_;
  std::map<std::string, Server*> mounts_;
};

}  // namespace qo::apiserver
