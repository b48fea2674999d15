/*
 * Keeps a parsed snapshot of the workspace and publishes diagnostics from it as the client's files
 * or the package cache change. Initialize has to succeed first: it builds the snapshot factory and
 * first snapshot, stores the connection and starts the background tasks. After that, edits update
 * the current snapshot, while saves, watched files and cache events build a new one and swap it
 * in. mu_ keeps rebuilds apart, snap_mu_ guards the snapshot pointer, and tasks_mu_ guards the
 * thread list and the stop flag. Stop cancels the shared context and waits for the tasks.
 */
#include "internal/xpls/server/server.h"

#include <fmt/format.h>

#include "internal/xpkg/dep/manager/manager.h"
#include "lib/gofmt/sprintf.h"

namespace qo::xpls::server {

using xpkg::snapshot::Snapshot;

Server::Option WithLogger(logging::Logger log) {
  return [log = std::move(log)](Server& s) { s.log_ = log; };
}

Server::Option WithDepManager(std::shared_ptr<xpkg::snapshot::DepManager> m) {
  return [m = std::move(m)](Server& s) { s.m_ = m; };
}

Server::Option WithInformer(version::Informer informer) {
  return [informer = std::move(informer)](Server& s) { s.i_ = informer; };
}

// Options run before the defaults are made, so a supplied informer or dependency manager prevents
// the default from being built, and the defaults log through the chosen logger. The result is a
// shared_ptr because the tasks hold the server through shared_from_this.
Result<std::shared_ptr<Server>> Server::New(const std::vector<Option>& opts) {
  std::shared_ptr<Server> s(new Server());
  s->log_ = logging::Discard();
  for (const Option& o : opts) o(*s);
  if (!s->i_) s->i_ = version::NewInformer({version::WithLogger(s->log_)});
  if (!s->m_) {
    auto m = QO_TRY(xpkg::dep::manager::New(
        {xpkg::dep::manager::WithLogger(s->log_), xpkg::dep::manager::WithWatchInterval(std::chrono::milliseconds(100))}));
    s->m_ = xpkg::snapshot::FromManager(std::move(m));
  }
  // The context starts from Background, not from a connection's context, so background work lasts
  // until Stop cancels it.
  auto [bg, cancel] = ctx::WithCancel(ctx::Background());
  s->bg_ = bg;
  s->cancel_bg_ = cancel;
  return s;
}

Server::~Server() { Stop(); }

// Calling it again finds the thread list empty, so the destructor can follow an explicit Stop.
void Server::Stop() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    stopped_ = true;
    cancel_bg_();
    // Closing the channel wakes the cache watcher if it is waiting in Receive; otherwise the join
    // below would not return.
    if (events_) events_->Close();
    // The threads are taken out under the lock but joined after it is released, so a concurrent
    // Spawn can get the lock, see stopped_ and return.
    tasks.swap(tasks_);
  }
  for (std::thread& t : tasks) {
    // Tasks hold a shared_ptr to the server, so the last reference may be dropped on a task's own
    // thread and the destructor runs there. A thread cannot join itself, hence the detach.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

// Checking the flag and adding the thread under one lock means Stop either sees the thread or
// prevents it. After Stop the function is dropped without running. Finished threads stay in the
// list until Stop joins them.
void Server::Spawn(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  if (stopped_) return;
  tasks_.emplace_back(std::move(fn));
}

// Returns a counted reference, so a caller can go on using its snapshot after a rebuild has
// replaced it. The lock covers the copy of the pointer, not the work done on the snapshot.
std::shared_ptr<Snapshot> Server::Current() const {
  std::lock_guard lock(snap_mu_);
  return snap_;
}

void Server::SetCurrent(std::shared_ptr<Snapshot> s) {
  std::lock_guard lock(snap_mu_);
  snap_ = std::move(s);
}

// The client replaces its earlier marks for the URI with this list, so an empty list clears them.
// A failed send is logged and not retried.
void Server::Publish(const std::string& uri, const std::vector<lsp::Diagnostic>& ds) {
  if (!conn_) return;
  json::Value params{{"uri", uri}, {"diagnostics", lsp::ToJSON(ds)}};
  if (Status st = conn_->Notify("textDocument/publishDiagnostics", params); !st) {
    log_.Debug("failed to publish diagnostics", {logging::ErrorField(st.error())});
  }
}

void Server::Initialize(const std::shared_ptr<jsonrpc::Conn>& conn, const json::Value& id, const json::Value& params) {
  // Logs the error and sends it as the answer to this request, so each early return below still
  // gives the client a reply.
  auto fail = [&](const Error& err, int64_t code = jsonrpc::kInvalidParams) {
    log_.Debug("failed to initialize", {logging::ErrorField(err)});
    if (Status st = conn->ReplyError(id, code, err.Message()); !st) {
      log_.Debug("failed to answer initialize", {logging::ErrorField(st.error())});
    }
  };
  // The folder of a session is the one its first answered initialize
  // named: another initialize could move the server anywhere on the disk.
  if (snap_factory_) return fail(qo::New("the server is already initialized"), jsonrpc::kInvalidRequest);
  std::string root;
  if (params.is_object()) {
    if (auto r = params.find("rootUri"); r != params.end() && r->is_string()) root = r->get<std::string>();
    if (auto f = params.find("workspaceFolders"); root.empty() && f != params.end() && f->is_array() && !f->empty() &&
                                                   (*f)[0].is_object() && (*f)[0].contains("uri") &&
                                                   (*f)[0]["uri"].is_string()) {
      root = (*f)[0]["uri"].get<std::string>();
    }
  }
  span::URI uri = span::URIFromURI(root);
  if (root.empty() || !uri.IsFile()) return fail(qo::New("initialize needs a \"rootUri\" naming a folder (a file URI)"));
  auto workdir = uri.Filename();
  if (!workdir) return fail(workdir.error());
  auto factory = xpkg::snapshot::Factory::New(*workdir, {xpkg::snapshot::WithLogger(log_),
                                                          xpkg::snapshot::WithDepManager(m_)});
  if (!factory) return fail(factory.error());
  auto snap = (*factory)->NewSnapshot(bg_);
  if (!snap) return fail(Wrap(snap.error(), "failed to parse workspace"));

  bool first = !conn_;
  // Nothing is stored until the snapshot has been built, so after a failed initialize the client
  // can send another. These fields are set before the tasks start, and the check at the top keeps
  // a later initialize from changing them under those tasks.
  conn_ = conn;
  root_ = uri.str();
  snap_factory_ = *factory;
  SetCurrent(*snap);
  if (first) StartCacheWatch();

  json::Value result{{"capabilities", {{"textDocumentSync", lsp::kSyncIncremental}}}};
  if (Status st = conn->Reply(id, result); !st) {
    log_.Debug("failed to answer initialize", {logging::ErrorField(st.error())});
  }

  auto self = shared_from_this();
  // Call yields the client's answer, so it runs as a task instead of holding up the handler. It is
  // started after the reply, since the protocol has a server wait with its requests until
  // initialize is answered.
  Spawn([self] {
    json::Value reg{{"registrations",
                     json::Value::array({{{"id", "workspace/didChangeWatchedFiles-1"},
                                          {"method", "workspace/didChangeWatchedFiles"},
                                          {"registerOptions",
                                           {{"watchers", json::Value::array({{{"globPattern", "**/*.yaml"},
                                                                              {"kind", lsp::kWatchAll}}})}}}}})}};
    if (auto r = self->conn_->Call(self->bg_, "client/registerCapability", reg); !r) {
      self->log_.Debug("failed to register workspace watchers", {logging::ErrorField(r.error())});
    }
  });
  Spawn([self] {
    auto snap = self->Current();
    auto meta = snap ? snap->ValidateMeta(self->bg_) : Result<std::pair<span::URI, std::vector<lsp::Diagnostic>>>(
                                                            std::unexpected(qo::New("no snapshot")));
    if (!meta) {
      self->log_.Debug("failed to validate crossplane.yaml file in workspace", {logging::ErrorField(meta.error())});
      return;
    }
    self->Publish(meta->first.str(), meta->second);
  });
  Spawn([self] {
    version::UpgradeCheck check = self->i_->CanUpgrade(self->bg_);
    // The check may outlast the session, so the context is looked at again before the client is
    // notified.
    if (!check.newer || self->bg_.Done()) return;
    std::string text = gofmt::Sprintf(
        "Version %s of qo is now available. Current version is %s.\n\tUpdate for the latest features!", check.latest,
        check.local);
    if (Status st = self->conn_->Notify("window/showMessage", {{"type", lsp::kMessageInfo}, {"message", text}}); !st) {
      self->log_.Debug("failed to show message", {logging::ErrorField(st.error())});
    }
  });
}

void Server::StartCacheWatch() {
  {
    // Stop reads events_ under the same lock. Either it finds the channel and closes it, or this
    // function sees stopped_ and opens none.
    std::lock_guard lock(tasks_mu_);
    if (stopped_) return;
    events_ = snap_factory_->WatchExt();
  }
  auto self = shared_from_this();
  auto events = events_;
  // Rebuilds run on the watcher's own task, one after another; events that
  // arrive meanwhile wait in the channel, so a burst of cache changes costs
  // one more rebuild, not one per change.
  Spawn([self, events] {
    while (events->Receive()) {
      // Events still queued when the server stops are dropped here without another rebuild.
      if (self->bg_.Done()) return;
      self->log_.Debug("change seen at cache, processing...");
      self->Refresh();
    }
  });
}

// Holds mu_ from building to publishing, so a rebuild for a save cannot slip in between and have
// its newer snapshot or marks overwritten. If building fails, the previous snapshot stays current.
void Server::Refresh() {
  std::lock_guard lock(mu_);
  auto snap = snap_factory_->NewSnapshot(bg_);
  if (!snap) {
    log_.Debug(snap.error().Message());
    return;
  }
  SetCurrent(*snap);
  for (const auto& [uri, ds] : (*snap)->ValidateAllFiles(bg_)) Publish(uri.str(), ds);
}

void Server::DidOpen(const lsp::DocumentURI& uri) {
  auto snap = Current();
  if (!snap) {
    log_.Debug("document opened before initialize", {{"uri", uri.text}});
    return;
  }
  auto ds = snap->Validate(bg_, uri.SpanURI());
  if (!ds) {
    log_.Debug("failed to validate nodes in workspace", {logging::ErrorField(ds.error())});
    return;
  }
  // Validation uses the converted URI, but the marks go out under the client's own spelling, which
  // is how it matches them to the open document.
  Publish(uri.text, *ds);
}

void Server::DidChange(const lsp::DocumentURI& uri, const std::vector<lsp::ContentChange>& changes) {
  auto snap = Current();
  if (!snap) {
    log_.Debug("document changed before initialize", {{"uri", uri.text}});
    return;
  }
  span::URI canonical = uri.SpanURI();
  auto path = canonical.Filename();
  if (!path) {
    log_.Debug(path.error().Message());
    return;
  }
  // The order matters: the edits go into the stored text, the file is parsed again from it, and
  // then it is validated. A failure ends the sequence and leaves the client's earlier marks as
  // they were.
  if (Status st = snap->UpdateContent(bg_, canonical, changes); !st) {
    log_.Debug(st.error().Message());
    return;
  }
  if (Status st = snap->ReParseFile(bg_, *path); !st) {
    log_.Debug(st.error().Message());
    return;
  }
  auto ds = snap->Validate(bg_, canonical);
  if (!ds) {
    log_.Debug("failed to validate nodes in workspace", {logging::ErrorField(ds.error())});
    return;
  }
  Publish(uri.text, *ds);
}

// Builds the whole workspace anew but validates and publishes the saved file alone.
void Server::DidSave(const lsp::DocumentURI& uri) {
  if (!snap_factory_) {
    log_.Debug("document saved before initialize", {{"uri", uri.text}});
    return;
  }
  std::lock_guard lock(mu_);
  auto snap = snap_factory_->NewSnapshot(bg_);
  if (!snap) {
    log_.Debug("failed to parse workspace", {logging::ErrorField(snap.error())});
    return;
  }
  SetCurrent(*snap);
  auto ds = (*snap)->Validate(bg_, uri.SpanURI());
  if (!ds) {
    log_.Debug("failed to validate nodes in workspace", {logging::ErrorField(ds.error())});
    return;
  }
  Publish(uri.text, *ds);
}

// One rebuild serves the whole batch: three changed files cost one new snapshot and three
// validations. An empty list still causes the rebuild.
void Server::DidChangeWatchedFiles(const std::vector<lsp::DocumentURI>& uris) {
  if (!snap_factory_) {
    log_.Debug("watched files changed before initialize");
    return;
  }
  std::lock_guard lock(mu_);
  auto snap = snap_factory_->NewSnapshot(bg_);
  if (!snap) {
    log_.Debug("failed to parse workspace", {logging::ErrorField(snap.error())});
    return;
  }
  SetCurrent(*snap);
  std::vector<std::pair<std::string, std::vector<lsp::Diagnostic>>> results;
  for (const lsp::DocumentURI& uri : uris) {
    // URIs of other schemes are skipped and get no publication, not even an empty one.
    if (!uri.text.starts_with("file://")) continue;
    auto ds = (*snap)->Validate(bg_, uri.SpanURI());
    if (!ds) {
      // A file the new snapshot does not hold (deleted, or no longer
      // read) keeps no marks.
      log_.Debug("failed to validate nodes in workspace", {logging::ErrorField(ds.error())});
      results.emplace_back(uri.text, std::vector<lsp::Diagnostic>{});
      continue;
    }
    results.emplace_back(uri.text, std::move(*ds));
  }
  for (const auto& [uri, ds] : results) Publish(uri, ds);
}

}  // namespace qo::xpls::server
