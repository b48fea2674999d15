// A registry that misbehaves on purpose, for tests of the code that reads
// from registries: a loopback front for a real registry (testing/registry)
// that answers every GET and HEAD as the registry does, except for the blobs
// a test marks, which come back altered or stall.
//
//   QO_REQUIRE_REGISTRY(reg, {});
//   ... push to reg->Host() ...
//   hostileregistry::Front front(reg->Port());
//   ASSERT_TRUE(front.Start());
//   front.Set(layer_digest, {.fault = hostileregistry::Fault::kFlipBit, .offset = 4});
//   ... pull through front.Host(): that blob comes with bit 0 of byte 4 flipped ...
//
// The front serves reads only: tests push to the registry itself. A stalled
// blob keeps its connection open until the front is stopped (or destroyed).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "testing/httptest/server.h"

namespace qo::hostileregistry {

enum class Fault {
  // The blob as the registry has it.
  kNone,
  // The blob with the lowest bit of byte `offset` flipped (a negative offset
  // counts from its end); length and headers are the registry's.
  kFlipBit,
  // The head, announcing the blob's whole length, and its first `offset`
  // bytes; then nothing, with the connection kept open.
  kStall,
};

struct Tamper {
  Fault fault = Fault::kNone;
  int64_t offset = 0;
};

class Front {
 public:
  explicit Front(int registry_port) : upstream_port_(registry_port) {}
  ~Front() { Stop(); }
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Listens on 127.0.0.1 with a free port.
  Status Start();
  // Ends stalled replies and stops serving.
  void Stop();
  // "127.0.0.1:PORT".
  std::string Host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  // How the blob with this digest ("sha256:...") is served from now on.
  void Set(const std::string& digest, Tamper tamper);
  // Every blob as the registry has it again.
  void Clear();
  // Blob replies altered or stalled so far.
  int Faulted() const;

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  int upstream_port_;
  httptest::Server server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Tamper> tampers_;
  int faulted_ = 0;
};

// A gzipped tar whose one file `name` holds `size` zero bytes, made of gzip
// members of a mebibyte of zeros each, so that the blob is about a
// thousandth of what it unpacks to: a decompression bomb.
std::string Bomb(std::string_view name, int64_t size);

}  // namespace qo::hostileregistry
