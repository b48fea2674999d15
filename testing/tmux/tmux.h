// A program run in a terminal the way a person sees it: tmux, with a server
// of its own (its socket in a private folder), one window of a given size
// running the program under sh, with exactly the environment given.
//
//   QO_REQUIRE_PEER(tmux, "tmux");
//   auto pane = tmux::Pane::Start(tmux, {qo, "login", "--use-device-code"}, env, 200, 40);
//   ASSERT_TRUE(pane) << pane.error().Message();
//   ASSERT_TRUE((*pane)->WaitFor("Code: ", 30s)) ...;
//   (*pane)->Type("code-1");
//   (*pane)->Press("Enter");
//   auto status = (*pane)->WaitExit(30s);    // the program's exit status
//
// Destruction stops the server, waits until it and the program are gone, and
// removes the folder.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "testing/peer/peer.h"

namespace qo::tmux {

class Pane {
 public:
  // Starts `argv` (run through sh, each argument quoted) in a new window of
  // `columns` x `rows` with the environment `env` alone (plus TERM). When
  // the program ends the pane shows "EXIT=<status>" and stays.
  static Result<std::unique_ptr<Pane>> Start(const std::string& tmux, const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env, int columns, int rows);
  ~Pane();
  Pane(const Pane&) = delete;
  Pane& operator=(const Pane&) = delete;

  // The visible screen, wrapped lines joined.
  std::string Screen() const;
  // The visible screen row by row with the escape sequences of its colours
  // and attributes.
  std::string StyledScreen() const;
  // Types `text` literally.
  void Type(const std::string& text) const;
  // Presses a key by its tmux name ("Enter", "C-c").
  void Press(const std::string& key) const;
  // The screen once it shows `text`; nothing when `timeout` passes first.
  std::optional<std::string> WaitFor(const std::string& text, std::chrono::milliseconds timeout) const;
  // The screen (StyledScreen when `styled`) once `ready` holds for it;
  // nothing when `timeout` passes first.
  std::optional<std::string> WaitUntil(const std::function<bool(const std::string&)>& ready,
                                       std::chrono::milliseconds timeout, bool styled = false) const;
  // The program's exit status once it has ended; nothing when `timeout`
  // passes first.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) const;

 private:
  Pane(std::string tmux);
  std::string Run(std::vector<std::string> args) const;

  std::string tmux_;
  peer::TempDir dir_{"qo-tmux"};
  std::string socket_;
  int server_pid_ = 0;
  int pane_pid_ = 0;
};

}  // namespace qo::tmux
