/*
 * Relays GET and HEAD requests to a registry on loopback and damages the blobs a test has chosen
 * by digest. Each reply is fetched whole before it is altered, then sent with a flipped bit,
 * stalled partway or left as it was. The table of faults, the counter and the stop flag share one
 * mutex, and stalled replies sleep on the condition variable until Stop.
 */
#include "testing/hostileregistry/hostileregistry.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "lib/http/header.h"

#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"

namespace qo::hostileregistry {

namespace {

// Fields of a registry's reply that the front passes on; httplib writes the
// length and the framing itself.
bool PassedOn(const std::string& name) {
  static const char* const kDropped[] = {"Content-Length", "Transfer-Encoding", "Connection", "Content-Encoding",
                                         "Keep-Alive"};
  for (const char* d : kDropped) {
    if (http::EqualFold(name, d)) return false;
  }
  return true;
}

// The digest of a blob path ("/v2/acme/app/blobs/sha256:..."), or empty.
std::string BlobDigest(const std::string& path) {
  // The 7 is the length of "/blobs/". Other paths, such as manifests, give an empty digest and are
  // relayed unaltered.
  size_t at = path.rfind("/blobs/");
  if (at == std::string::npos) return "";
  return path.substr(at + 7);
}

}  // namespace

Status Front::Start() {
  server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
  return server_.Start();
}

// The flag is set under the lock so that a handler about to sleep cannot miss it. The lock is
// released before the server stops, because woken handlers need it to return.
void Front::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.Stop();  // stalled handlers return once they see stopping_
}

void Front::Set(const std::string& digest, Tamper tamper) {
  std::lock_guard lock(mu_);
  tampers_[digest] = tamper;
}

// Affects later requests only; a reply already stalled goes on waiting for Stop.
void Front::Clear() {
  std::lock_guard lock(mu_);
  tampers_.clear();
}

int Front::Faulted() const {
  std::lock_guard lock(mu_);
  return faulted_;
}

void Front::Handle(const httplib::Request& req, httplib::Response& res) {
  httplib::Client upstream("127.0.0.1", upstream_port_);
  httplib::Headers headers;
  // Other request fields, Range among them, are not forwarded, so the registry is asked for the
  // whole blob.
  for (const char* name : {"Accept", "Authorization"}) {
    if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
  }
  std::string target = req.target.empty() ? req.path : req.target;
  // A HEAD is answered from a GET, so that httplib announces the length.
  auto got = upstream.Get(target, headers);
  if (!got) {
    res.status = 502;
    res.set_content(fmt::format("front: the registry did not answer: {}", httplib::to_string(got.error())),
                    "text/plain");
    return;
  }
  res.status = got->status;
  std::string type = "application/octet-stream";
  for (const auto& [k, v] : got->headers) {
    if (http::EqualFold(k, "Content-Type")) {
      type = v;
      continue;
    }
    if (PassedOn(k)) res.set_header(k, v);
  }
  Tamper tamper;
  // Only a 200 is altered; errors and redirects pass as they are. The fault is copied under the
  // lock, and a HEAD is not counted.
  if (std::string digest = BlobDigest(req.path); !digest.empty() && got->status == 200) {
    std::lock_guard lock(mu_);
    if (auto it = tampers_.find(digest); it != tampers_.end()) tamper = it->second;
    if (tamper.fault != Fault::kNone && req.method == "GET") ++faulted_;
  }
  std::string body = std::move(got->body);
  if (tamper.fault == Fault::kFlipBit && !body.empty()) {
    int64_t size = static_cast<int64_t>(body.size());
    // A negative offset counts from the end, and the result is clamped into the body: with 10
    // bytes, -1 gives 9, 50 gives 9 and -20 gives 0. The length does not change, so only the
    // content shows the damage.
    int64_t at = tamper.offset < 0 ? size + tamper.offset : tamper.offset;
    at = std::clamp<int64_t>(at, 0, size - 1);
    body[static_cast<size_t>(at)] = static_cast<char>(body[static_cast<size_t>(at)] ^ 1);
  }
  if (tamper.fault != Fault::kStall || req.method != "GET") {
    res.set_content(std::move(body), type);
    return;
  }
  size_t sent = static_cast<size_t>(std::clamp<int64_t>(tamper.offset, 0, static_cast<int64_t>(body.size())));
  auto shared = std::make_shared<std::string>(std::move(body));
  // The full length is announced but only `sent` bytes are written, then the client waits.
  // Returning false ends the reply short. The body is shared because this callback runs after
  // Handle has returned.
  res.set_content_provider(shared->size(), type, [this, shared, sent](size_t offset, size_t, httplib::DataSink& sink) {
    if (offset < sent && !sink.write(shared->data() + offset, sent - offset)) return false;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
    return false;
  });
}

// Joins separate gzip members, which a reader inflates as one stream. One compressed MiB of zeros
// is appended again and again, so `size` bytes are never held in memory.
std::string Bomb(std::string_view name, int64_t size) {
  tar::StringSink head_sink;
  tar::Writer w(head_sink);
  tar::Header h;
  h.name = std::string(name);
  h.size = size;
  h.mode = 0644;
  (void)w.WriteHeader(h);
  constexpr int64_t kPiece = 1 << 20;
  std::string out = tar::Gzip(head_sink.data(), 9).value_or("");
  std::string piece = tar::Gzip(std::string(kPiece, '\0'), 9).value_or("");
  int64_t left = size;
  for (; left >= kPiece; left -= kPiece) out += piece;
  // The rest of the file, its padding and the end-of-archive blocks.
  int64_t pad = (512 - size % 512) % 512;
  // For 3 MiB and 100 bytes, three pieces leave 100; padding adds 412 and the two end blocks 1024,
  // so 1536 zeros. The outer modulo makes the padding 0 when the size is a multiple of 512.
  out += tar::Gzip(std::string(static_cast<size_t>(left + pad + 1024), '\0'), 9).value_or("");
  return out;
}

}  // namespace qo::hostileregistry
