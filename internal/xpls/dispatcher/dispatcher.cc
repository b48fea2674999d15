/*
 * Routes each incoming message by its method name, after splitting requests, which need an answer,
 * from notifications, which get none. Parameters are decoded here and handed to the Server as
 * typed values; a notification that does not decode is logged and never reaches it. The shutdown
 * and exit flags set on the way are what the owner reads, through Exited and ExitStatus, once the
 * connection has stopped.
 */
#include "internal/xpls/dispatcher/dispatcher.h"

namespace qo::xpls::dispatcher {
namespace {

// Checks each level before descending, so missing keys and wrong types end in nullopt. The text of
// the URI itself is not checked.
std::optional<lsp::DocumentURI> TextDocumentURI(const json::Value& params) {
  if (!params.is_object()) return std::nullopt;
  auto doc = params.find("textDocument");
  if (doc == params.end() || !doc->is_object()) return std::nullopt;
  auto uri = doc->find("uri");
  if (uri == doc->end() || !uri->is_string()) return std::nullopt;
  return lsp::DocumentURI{uri->get<std::string>()};
}

}  // namespace

Dispatcher::Option WithLogger(logging::Logger log) {
  return [log = std::move(log)](Dispatcher& d) { d.log_ = log; };
}

// The discarding logger is in place before the options run, so without WithLogger the log lines go
// nowhere. Options apply in order and a later one overrides an earlier one.
Dispatcher::Dispatcher(const std::vector<Option>& opts) : log_(logging::Discard()) {
  for (const Option& o : opts) o(*this);
}

void Dispatcher::Dispatch(const std::shared_ptr<jsonrpc::Conn>& conn, const jsonrpc::Message& m, Server& s) {
  const std::string& method = m.method;
  if (m.IsRequest()) {
    if (method == "initialize") {
      // The server sends the answer to this request itself, success or error; the dispatcher adds
      // none.
      s.Initialize(conn, *m.id, m.params);
    } else if (method == "shutdown") {
      // Set before the reply goes out, so ExitStatus is 0 even if sending fails.
      shutdown_ = true;
      if (Status st = conn->Reply(*m.id, nullptr); !st) log_.Debug("failed to answer shutdown", {logging::ErrorField(st.error())});
    } else if (Status st = conn->ReplyError(*m.id, jsonrpc::kMethodNotFound, "method not found: " + method); !st) {
      log_.Debug("failed to answer request", {logging::ErrorField(st.error())});
    }
    return;
  }
  if (method == "exit") {
    exited_ = true;
    conn->Stop();
  } else if (method == "textDocument/didOpen") {
    auto uri = TextDocumentURI(m.params);
    if (!uri) return log_.Debug("failed to parse document open parameters");
    s.DidOpen(*uri);
  } else if (method == "textDocument/didSave") {
    auto uri = TextDocumentURI(m.params);
    if (!uri) return log_.Debug("failed to parse document save parameters");
    s.DidSave(*uri);
  } else if (method == "textDocument/didChange") {
    auto uri = TextDocumentURI(m.params);
    auto list = m.params.is_object() ? m.params.find("contentChanges") : m.params.end();
    if (!uri || list == m.params.end() || !list->is_array()) return log_.Debug("failed to parse document change parameters");
    std::vector<lsp::ContentChange> changes;
    for (const json::Value& c : *list) {
      auto change = lsp::ContentChangeFromJSON(c);
      // One bad entry drops the whole batch. Incremental edits build on one another, so applying
      // the rest would put later ranges in the wrong place.
      if (!change) return log_.Debug("failed to parse document change parameters");
      changes.push_back(std::move(*change));
    }
    s.DidChange(*uri, changes);
  } else if (method == "workspace/didChangeWatchedFiles") {
    auto list = m.params.is_object() ? m.params.find("changes") : m.params.end();
    if (list == m.params.end() || !list->is_array()) return log_.Debug("failed to parse document change parameters");
    std::vector<lsp::DocumentURI> uris;
    for (const json::Value& c : *list) {
      if (!c.is_object() || !c.contains("uri") || !c["uri"].is_string()) {
        return log_.Debug("failed to parse document change parameters");
      }
      uris.push_back(lsp::DocumentURI{c["uri"].get<std::string>()});
    }
    s.DidChangeWatchedFiles(uris);
  }
  // "initialized", "textDocument/didClose" and everything else: nothing to do.
}

}  // namespace qo::xpls::dispatcher
