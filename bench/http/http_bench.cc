// HTTP client costs against an in-process loopback server: small requests on
// a kept-alive connection, and body throughput pushed to a sink and pulled
// by the caller.
#include <benchmark/benchmark.h>

#include <memory>

#include "lib/ctx/ctx.h"
#include "lib/http/client.h"
#include "testing/httptest/server.h"

namespace qo::http {
namespace {

// Times one HTTP client against a server in the same process, started by the first benchmark that
// asks for it and then shared. The small request shows the cost of a call, while both downloads
// fetch the same 64 MiB body, once through a callback and once through a read loop, and compare
// the bytes received with kBody. The last benchmark only constructs clients and needs no server.
constexpr size_t kBody = 64 << 20;

httptest::Server& TestServer() {
  // Held by a pointer that is not deleted, so the server outlives every benchmark and has no
  // destructor run at exit.
  static auto* srv = [] {
    auto* s = new httptest::Server();
    s->Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    });
    s->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // httplib calls the provider again until kBody bytes are out: 64 MiB in chunks of 256 KiB
      // takes 256 full writes.
      res.set_content_provider(kBody, "application/octet-stream",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 static const std::string chunk(256 * 1024, 'b');
                                 return sink.write(chunk.data(), std::min(length, chunk.size()));
                               });
    });
    if (!s->Start()) std::abort();
    return s;
  }();
  return *srv;
}

void BM_SmallRequest(benchmark::State& state) {
  auto& srv = TestServer();
  Client c;
  std::string url = srv.URL() + "/small";
  for (auto _ : state) {
    auto r = c.Do(ctx::Background(), {.url = url});
    if (!r || r->status_code != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
  srv.ClearRequests();
}
BENCHMARK(BM_SmallRequest);

void BM_DownloadToSink(benchmark::State& state) {
  auto& srv = TestServer();
  Client c;
  std::string url = srv.URL() + "/big";
  for (auto _ : state) {
    size_t got = 0;
    auto r = c.Stream(ctx::Background(), {.url = url}, [&](std::string_view chunk) -> Status {
      got += chunk.size();
      return Ok();
    });
    if (!r || got != kBody) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_DownloadToSink)->Unit(benchmark::kMillisecond);

void BM_DownloadPulled(benchmark::State& state) {
  auto& srv = TestServer();
  Client c;
  std::string url = srv.URL() + "/big";
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    auto s = c.Open(ctx::Background(), {.url = url});
    if (!s) {
      state.SkipWithError("open failed");
      // There is no stream to read from, so the loop must end before s is dereferenced.
      break;
    }
    size_t got = 0;
    while (true) {
      auto n = (*s)->Read(buf.data(), buf.size());
      // A failed read and the end of the body both leave the loop here; the byte count below tells
      // them apart.
      if (!n || *n == 0) break;
      got += *n;
    }
    if (got != kBody) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_DownloadPulled)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qo::http

namespace qo::http {
namespace {

// What building a client costs a command that may never send a request.
void BM_NewClient(benchmark::State& state) {
  for (auto _ : state) {
    Client c({.user_agent = "qo-cli/0 (linux; amd64)"});
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_NewClient);

}  // namespace
}  // namespace qo::http
