// Object-store emulators for tests: s3rver (S3, signatures checked against
// its fixed key pair) and azurite's blob service (SharedKey checked against
// its well-known development account), both from npm (scripts/setup puts
// them in the tools folder), each on a free loopback port with a private
// data folder, stopped with their process group when the handle goes.
//
//   QO_REQUIRE_S3RVER(s3, {"usage"});        // skip here, fail in CI
//   aws::Config cfg = s3->Config();          // region and the emulator's keys
//   aws::S3Client client(cfg, {.endpoint = s3->URL()});
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/proc/proc.h"
#include "testing/peer/peer.h"

namespace qo::objectstore {

class Emulator {
 public:
  ~Emulator();
  // "http://127.0.0.1:PORT".
  const std::string& URL() const { return url_; }
  int Port() const { return port_; }
  std::string DataDir() const { return dir_->str(); }

 protected:
  // Starts the emulator on a free port with the command line `args(port)`.
  // A port that another program takes between the choice and the
  // emulator's bind shows as an emulator that exits or a port answered by
  // someone else: it is tried again on another port.
  Status Start(const std::function<std::vector<std::string>(int port)>& args);
  std::unique_ptr<peer::TempDir> dir_;
  std::optional<proc::Process> process_;
  std::string url_;
  int port_ = 0;
};

class S3rver : public Emulator {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";
  static constexpr const char* kRegion = "us-east-1";
  // Starts s3rver with `buckets` made at start.
  static Result<std::unique_ptr<S3rver>> Start(const std::string& program, const std::vector<std::string>& buckets);
  // The environment for AWS clients (ours and the aws command) to reach it.
  std::vector<std::string> ClientEnv() const;
};

class Azurite : public Emulator {
 public:
  static constexpr const char* kAccount = "devstoreaccount1";
  static constexpr const char* kKey =
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
  static Result<std::unique_ptr<Azurite>> Start(const std::string& program);
  // "http://127.0.0.1:PORT/devstoreaccount1".
  std::string AccountURL() const { return URL() + "/" + kAccount; }
};

}  // namespace qo::objectstore

#define QO_REQUIRE_S3RVER(var, buckets)                                        \
  QO_REQUIRE_PEER(var##_program_, "s3rver");                                   \
  auto var##_started_ = ::qo::objectstore::S3rver::Start(var##_program_, buckets); \
  ASSERT_TRUE(var##_started_) << var##_started_.error().Message();             \
  auto& var = *var##_started_

#define QO_REQUIRE_AZURITE(var)                                                \
  QO_REQUIRE_PEER(var##_program_, "azurite-blob");                             \
  auto var##_started_ = ::qo::objectstore::Azurite::Start(var##_program_);     \
  ASSERT_TRUE(var##_started_) << var##_started_.error().Message();             \
  auto& var = *var##_started_
