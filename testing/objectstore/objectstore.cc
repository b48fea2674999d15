/*
 * Runs an object-store emulator as a child process on a loopback port and hands it over once it
 * answers. The Start of S3rver and of Azurite creates the data folder, then passes the base class
 * a function that builds the command line for a given port. The base class calls it anew for every
 * attempt, so a retry changes the port but keeps the folder.
 */
#include "testing/objectstore/objectstore.h"

#include <fmt/format.h>

namespace qo::objectstore {

Emulator::~Emulator() {
  // The body runs before the members are destroyed, so the process is stopped before dir_ removes
  // its data folder.
  if (process_) process_->Stop();
}

Status Emulator::Start(const std::function<std::vector<std::string>(int port)>& args) {
  ctx::Ctx bg = ctx::Background();
  Error last = New("emulator: not started");
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = QO_TRY(peer::FreePort());
    auto p = proc::Process::Start(bg, {.args = args(port),
                                       .stdout_sink = proc::Sink::Capture(),
                                       .stderr_sink = proc::Sink::Capture(),
                                       .new_process_group = true,
                                       .kill_grace = std::chrono::milliseconds(2000)});
    // A program that cannot be started ends the loop at once; a failed wait is what leads to
    // another port.
    if (!p) return Fail(p.error());
    // Stored before the wait, which needs the process to check who answers.
    process_.emplace(std::move(*p));
    port_ = port;
    url_ = fmt::format("http://127.0.0.1:{}", port);
    auto st = peer::WaitForTcp(bg, "127.0.0.1", port, std::chrono::seconds(60), &*process_);
    if (st) return Ok();
    last = st.error();
    process_->Stop();
    process_.reset();
  }
  return Fail(last);
}

Result<std::unique_ptr<S3rver>> S3rver::Start(const std::string& program, const std::vector<std::string>& buckets) {
  auto s = std::make_unique<S3rver>();
  // Must be set before Emulator::Start, whose callback reads it.
  s->dir_ = std::make_unique<peer::TempDir>("qo-s3rver");
  QO_TRY(s->Emulator::Start([&](int port) {
    std::vector<std::string> args{program, "-d", s->dir_->str(), "-a", "127.0.0.1", "-p", std::to_string(port),
                                  "--silent", "--no-vhost-buckets"};
    for (const auto& b : buckets) {
      args.push_back("--configure-bucket");
      args.push_back(b);
    }
    return args;
  }));
  return s;
}

std::vector<std::string> S3rver::ClientEnv() const {
  return {std::string("AWS_ACCESS_KEY_ID=") + kAccessKey, std::string("AWS_SECRET_ACCESS_KEY=") + kSecretKey,
          std::string("AWS_REGION=") + kRegion, "AWS_EC2_METADATA_DISABLED=true"};
}

Result<std::unique_ptr<Azurite>> Azurite::Start(const std::string& program) {
  auto s = std::make_unique<Azurite>();
  s->dir_ = std::make_unique<peer::TempDir>("qo-azurite");
  QO_TRY(s->Emulator::Start([&](int port) {
    return std::vector<std::string>{program, "--silent", "--disableTelemetry", "--skipApiVersionCheck",
                                    "--disableProductStyleUrl", "--location", s->dir_->str(), "--blobHost",
                                    "127.0.0.1", "--blobPort", std::to_string(port)};
  }));
  return s;
}

}  // namespace qo::objectstore
