// Loopback listeners and byte relays for test peers (a unix-socket front for
// an HTTP test server, a forward proxy).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/errors/errors.h"

namespace qo::httptest {

// Accepts connections on 127.0.0.1 (port 0) or a unix socket and runs a
// handler for each on its own thread. Stop() (also run by the destructor)
// wakes every handler through stop_fd() and joins them all.
class Listener {
 public:
  // Receives an accepted connection; owns and must close `fd`. Returns when
  // done or when stop_fd() becomes readable.
  using Handler = std::function<void(int fd)>;

  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  Status ListenTCP();
  Status ListenUnix(const std::string& path);
  int port() const { return port_; }
  // Starts accepting.
  void Serve(Handler handler);
  void Stop();
  // Readable once Stop() has begun; include it in poll() sets.
  int stop_fd() const { return stop_fd_; }

 private:
  void AcceptLoop();
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::string unix_path_;
  Handler handler_;
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::atomic<bool> stopped_{false};
};

// Connects to 127.0.0.1:port. Returns -1 on failure.
int DialLoopback(int port);

// Copies bytes both ways between `a` and `b` until either side closes or
// `stop_fd` becomes readable. Closes neither.
void Splice(int a, int b, int stop_fd);

// Writes all of `data`. Returns false on failure.
bool WriteAll(int fd, std::string_view data);
// Writes all of `data`, waiting for room, unless `stop_fd` becomes readable
// first (it is looked at before every write, so a loop of writes to a peer
// that reads everything still ends with it). False when the peer is gone,
// on failure, or once stopped.
bool WriteAll(int fd, std::string_view data, int stop_fd);

}  // namespace qo::httptest
