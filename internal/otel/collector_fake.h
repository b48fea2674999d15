// An in-process OTLP trace collector for tests: a gRPC server on a free
// loopback port (plain, or TLS with a given key pair) that keeps every
// request with its call metadata, and can be told to stall before answering
// or to refuse calls with a status.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/otel/trace.grpc.pb.h"

namespace qo::otel::testing {

namespace pb = opentelemetry::proto::collector::trace::v1;

struct Received {
  pb::ExportTraceServiceRequest request;
  std::multimap<std::string, std::string> metadata;
};

class FakeCollector final : public pb::TraceService::Service {
 public:
  FakeCollector() : FakeCollector("", "") {}
  // TLS with this certificate and key (PEM) when both are given.
  FakeCollector(const std::string& cert_pem, const std::string& key_pem) {
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (!cert_pem.empty()) {
      grpc::SslServerCredentialsOptions o;
      o.pem_key_cert_pairs.push_back({key_pem, cert_pem});
      creds = grpc::SslServerCredentials(o);
    }
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", creds, &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~FakeCollector() override {
    stall_ = false;
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Stall(bool on) { stall_ = on; }
  // Answers every call with this status from now on.
  void Refuse(grpc::Status status) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(status);
  }

  std::vector<Received> Requests() {
    std::lock_guard lock(mu_);
    return received_;
  }

  // The requests once there are at least `n`, or those there are after
  // `limit`. Spans reach the collector from qo's detached sender, after qo
  // itself has ended.
  std::vector<Received> AwaitRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
    return received_;
  }

  grpc::Status Export(grpc::ServerContext* context, const pb::ExportTraceServiceRequest* request,
                      pb::ExportTraceServiceResponse*) override {
    while (stall_ && !context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Received r;
    r.request = *request;
    for (const auto& [k, v] : context->client_metadata()) {
      r.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    std::lock_guard lock(mu_);
    if (!refusal_.ok()) return refusal_;
    received_.push_back(std::move(r));
    cv_.notify_all();
    return grpc::Status::OK;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<bool> stall_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  grpc::Status refusal_;
};

}  // namespace qo::otel::testing
