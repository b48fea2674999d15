// The local callback server of the browser and device sign-ins.
//
// It listens on 127.0.0.1 at a free port and takes the login code only on a
// random path, which it puts into the address it gives out (Address()):
// nothing else on the machine, and no web page that does not know the
// address, can hand it a code. The first callback on that path hands its
// query parameter "totp" (when given exactly once; else an empty code) to
// WaitCode and waits for the result page address (PutRedirect), which it
// answers with 303 See Other. Later callbacks are sent to the result page
// too, once it is known. Requests on any other path get 404 and change
// nothing.
//
//   auto srv = QO_TRY(CallbackServer::Start());
//   OpenBrowser(SignInAddress(..., srv->Address()));
//   std::string code = srv->WaitCode(ctx, kWebLoginTimeout);
//   ...
//   srv->PutRedirect(result_page);   // never blocks
//   srv->Shutdown();                 // also on destruction
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::cmd::login {

class CallbackServer {
 public:
  // Starts serving in a thread of its own. Errors: "failed to create
  // callback listener: CAUSE".
  static Result<std::unique_ptr<CallbackServer>> Start();
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // "http://127.0.0.1:PORT/PATH".
  std::string Address() const;
  int Port() const { return port_; }

  // The code of the first callback, or the code given to PutCode; empty when
  // `timeout` passes or `ctx` ends first.
  std::string WaitCode(const ctx::Ctx& ctx, std::chrono::milliseconds timeout);
  // Hands a typed code to WaitCode. Never blocks; a code already waiting is
  // replaced.
  void PutCode(std::string code);
  // The address waiting and later callbacks are sent to. Never blocks.
  void PutRedirect(std::string address);
  // Stops serving; callbacks still waiting for a result page get 503.
  // Waits for the connections being answered (at most their read time-out).
  void Shutdown();

 private:
  CallbackServer();
  // What a callback on the secret path is answered with: the redirect
  // address, or none when the server shut down first.
  std::optional<std::string> Handoff(std::optional<std::string> code);

  void Serve();
  void Handle(int fd);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::jthread serving_;
  std::mutex conn_mu_;
  std::vector<std::jthread> connections_;
  int port_ = 0;
  std::string path_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> code_;
  bool code_taken_ = false;
  std::optional<std::string> redirect_;
  bool closed_ = false;
};

}  // namespace qo::cmd::login
