// Stand-ins for the schema tool images (the KCL importer, the Python
// data-model generator), which cannot be pulled here: busybox images with a
// script in place of the tool, pushed to a test registry under the name
// that the project's image configuration rewrites the language table's
// reference to, and removed from the engine again, so that a run pulls,
// starts, copies in and out as it would with the real image.
//
//   class KclTest : public schematools::StandinTest {};
//   TEST_F(KclTest, Imports) {
//     ASSERT_THAT(PushStandin(table_ref, {{"/bin/kcl", script, true}}), IsOk());
//     auto runner = runner::NewRealSchemaRunner({runner::WithImageConfig({ImageConfig()})});
//     ...
//   }
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ctx/ctx.h"
#include "internal/schemas/generator.h"
#include "internal/schemas/runner/runner.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "pkg/apis/project/v2alpha1/project.h"
#include "testing/dockerd/dockerd.h"
#include "testing/peer/peer.h"
#include "testing/registry/registry.h"

namespace qo::schematools {

// An XRD of group example.org, kind XBucket (claim Bucket), version
// v1alpha1; a CRD of kind Widget with the versions v1 and v1beta1.
extern const std::string_view kXRD;
extern const std::string_view kCRD;

// An in-memory tree holding `files` (path → content, folders made).
fs::FsPtr Tree(const std::map<std::string, std::string>& files);
// Every file below `root` of `t` (path → content).
std::map<std::string, std::string> Files(fs::Fs& t, std::string_view root = ".");

// A runner for cases that must start no container: a call fails the test.
class NoRunner : public schemas::SchemaRunner {
 public:
  Status Generate(const ctx::Ctx&, const fs::FsPtr&, std::string_view, std::string_view, std::string_view,
                  const std::vector<std::string>&, const std::vector<schemas::GenerateOption>&) const override;
};

// The real runner, keeping the image and command of the last call, the
// work tree, and the files `recorded` that the tool left in it.
class RecordingRunner : public schemas::SchemaRunner {
 public:
  RecordingRunner(std::shared_ptr<schemas::runner::RealSchemaRunner> real, std::vector<std::string> recorded)
      : real_(std::move(real)), recorded_(std::move(recorded)) {}
  Status Generate(const ctx::Ctx& ctx, const fs::FsPtr& fs, std::string_view base, std::string_view links,
                  std::string_view image, const std::vector<std::string>& command,
                  const std::vector<schemas::GenerateOption>& options) const override;

  mutable std::string image;
  mutable std::vector<std::string> command;
  mutable fs::FsPtr work;
  // Recorded file → content ("" when the tool did not write it).
  mutable std::map<std::string, std::string> files;

 private:
  std::shared_ptr<schemas::runner::RealSchemaRunner> real_;
  std::vector<std::string> recorded_;
};

// A file of a stand-in image.
struct File {
  std::string path;  // absolute, inside the image
  std::string content;
  bool executable = false;
};

// Builds an image from busybox with `files` (and `entrypoint` when given)
// as `reference`, pushes it and removes it from the daemon.
Status PushStandinImage(const ctx::Ctx& ctx, dockerd::Daemon& daemon, const std::string& reference,
                        const std::vector<File>& files, const std::vector<std::string>& entrypoint = {});

// The registry prefix of the language image table ("xpkg.morvane.io/morvane").
inline constexpr std::string_view kTablePrefix = "xpkg.morvane.io/morvane";

// Tests that run stand-in tool images: the shared test engine, the test
// process inside its network namespace (where the registry it starts
// answers the engine's pulls), and one registry per test program.
class StandinTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The configuration that sends images of the table to the test registry.
  project::v2alpha1::ImageConfig ImageConfig() const;
  // Where `table_ref` is sent to.
  std::string Rewritten(std::string_view table_ref) const;
  // Pushes a stand-in under the rewritten name of `table_ref`.
  Status PushStandin(std::string_view table_ref, const std::vector<File>& files,
                     const std::vector<std::string>& entrypoint = {});

  dockerd::Daemon* daemon_ = nullptr;

 private:
  static std::unique_ptr<registry::Registry>& Registry();
  peer::TempDir docker_config_{"qo-standin-docker-config"};
  std::optional<peer::ScopedEnv> host_, config_, context_;
};

}  // namespace qo::schematools
