// `qo controlplane migration` through the built binary, against fake
// clusters on loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"
#include "pkg/migration/migrationtest/fixture.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/cmdtest/killsoak.h"
#include "testing/fakekube/fakekube.h"

namespace qo::cmd::migration {
namespace {

using fakekube::FakeKube;

class MigrationCmdTest : public ::testing::Test {
 protected:
  // A failed ASSERT here is fatal, so the test body does not run against a half-prepared pair of
  // clusters. The kubeconfigs are written last, into the sandbox's home folder, and their paths
  // are kept as strings for On.
  void SetUp() override {
    ASSERT_TRUE(source_.Start());
    ASSERT_TRUE(target_.Start());
    ASSERT_TRUE(::qo::migration::migrationtest::SeedSource(source_));
    ASSERT_TRUE(::qo::migration::migrationtest::InstallCrossplane(target_));
    ::qo::migration::migrationtest::ActLikeCrossplane(target_);
    source_config_ = s_.WriteFile("home/source.kubeconfig", source_.Kubeconfig()).string();
    target_config_ = s_.WriteFile("home/target.kubeconfig", target_.Kubeconfig()).string();
  }

  // Runs one migration subcommand against the cluster that the given kubeconfig names. The
  // arguments come by value, so putting the two command words in front changes only this copy.
  // With the defaults there is no terminal and no scripted answer, so a test that expects a
  // question has to pass both tty and a dialogue.
  cmdtest::RunResult On(const std::string& kubeconfig, std::vector<std::string> args, bool tty = false,
                        std::vector<cmdtest::DialogueStep> dialogue = {}) {
    args.insert(args.begin(), {"controlplane", "migration"});
    return s_.Run({.args = args, .env = {{"KUBECONFIG", kubeconfig}}, .dialogue = dialogue, .tty = tty,
                   .columns = 200});
  }

  // Gives the path where the tests let the export write and from which the import reads. It lies
  // in the sandbox's work folder, which is empty until an export succeeds.
  std::string Archive() const { return (s_.WorkDir() / "state.tar.gz").string(); }

  // Declared before the fakes, so the sandbox is destroyed after them.
  cmdtest::Sandbox s_;
  FakeKube source_{FakeKube::Options{.tls = true, .token = "source-token"}};
  FakeKube target_{FakeKube::Options{.tls = true, .token = "target-token"}};
  std::string source_config_;
  std::string target_config_;
};

// Takes the state through a whole round trip, comparing the standard output exactly. The counts
// must agree across the two halves: the export reports 7 Crossplane and 5 native resources, 12
// together, and the import reports 8 base and 4 remaining ones, again 12. A change to the seeded
// source therefore means new numbers in both texts.
TEST_F(MigrationCmdTest, ExportThenImport) {
  auto r = On(source_config_, {"export", "--yes", "-o", Archive()});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text,
            "Exporting control plane state...\n"
            "✓ Scanning control plane for types to export... 11 types found! 👀\n"
            "✓ Exporting 11 Crossplane resources...7 resources exported! 📤\n"
            "✓ Exporting 3 native resources...5 resources exported! 📤\n"
            "✓ Archiving exported state... archived to \"" + Archive() + "\"! 📦\n"
            "\nSuccessfully exported control plane state!\n");
  EXPECT_EQ(r.stderr_text, "");
  ASSERT_TRUE(std::filesystem::exists(Archive()));

  r = On(target_config_, {"import", "--yes", "-i", Archive(), "--unpause-after-import"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text,
            "Importing control plane state...\n"
            "✓ Reading state from the archive... Done! 👀\n"
            "✓ Importing base resources... 8 resources imported! 📥\n"
            "✓ Waiting for Packages... Installed and Healthy! ⏳\n"
            "✓ Waiting for XRDs... Established! ⏳\n"
            "✓ Importing remaining resources... 4 resources imported! 📥\n"
            "✓ Finalizing import... Done! 🎉\n"
            "✓ Unpausing managed resources ... Done! ▶️\n"
            "\nfully imported control plane state!\n");
  // Buckets are looked up without a namespace. The exact dump shows two things at once: the
  // external name survived the trip, and no pause annotation is left after --unpause-after-import.
  auto bucket = target_.Get({"s3.aws.morvane.io", "v1", "buckets"}, "", "bkt-1");
  ASSERT_TRUE(bucket);
  EXPECT_EQ((*bucket)["metadata"]["annotations"].dump(), R"({"crossplane.io/external-name":"my-bucket"})");
}

// Kills the export at various moments and checks what is left in the watched folders. Paths in the
// options are relative to the sandbox root, unlike the absolute archive path passed to the
// command.
TEST_F(MigrationCmdTest, AKilledExportLeavesNoStateBehindTheNextRun) {
  const std::string tmp = cmdtest::UserTempFolder();
  cmdtest::KillSoakOptions o{
      .run = {.args = {"controlplane", "migration", "export", "--yes", "-o", Archive()},
              .env = {{"KUBECONFIG", source_config_}}},
      .watch = {"work", "tmp", tmp},
      // A kill while packing may leave the archive partly written, as a
      // failure then does; it is the output, written anew by every run.
      .keep = {"work/state.tar.gz", tmp},
      .reset = [&] { std::filesystem::remove(Archive()); }};
  cmdtest::ExpectKillsLeaveNothing(s_, o, "migration export");
}

// The folder belongs to the same user as the test; its open mode is what makes the export refuse
// it. The run must end with status 1 and without an archive, so the check has to come before any
// state is written there.
TEST_F(MigrationCmdTest, TheExportFolderIsPrivateFromTheStart) {
  // Another user's folder in the way is refused, not used.
  std::filesystem::create_directories(s_.Root() / cmdtest::UserTempFolder());
  // The mode is set explicitly because create_directories applies the umask, which would commonly
  // take away write permission for others.
  std::filesystem::permissions(s_.Root() / cmdtest::UserTempFolder(), std::filesystem::perms::all);
  auto r = On(source_config_, {"export", "--yes", "-o", Archive()});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.stderr_text.find("cannot create temporary directory: temporary folder " +
                               (s_.Root() / cmdtest::UserTempFolder()).string() +
                               " is not private to this user"),
            std::string::npos)
      << r.stderr_text;
  EXPECT_FALSE(std::filesystem::exists(Archive()));
}

// Answering no is a normal end, so the status is 0 although nothing was exported. The work folder
// must be entirely empty, which also rules out a partial archive under another name.
TEST_F(MigrationCmdTest, DecliningTheSecretsQuestionWritesNothing) {
  auto r = On(source_config_, {"export", "-o", Archive()}, /*tty=*/true,
              {{.expect = "Do you wish to proceed?", .type = "n"}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text.find("Exporting control plane state"), std::string::npos) << r.stdout_text;
  EXPECT_FALSE(std::filesystem::exists(Archive()));
  EXPECT_EQ(s_.List("work"), std::vector<std::string>{});

  // Leaving the secrets out asks nothing.
  r = On(source_config_, {"export", "-o", Archive(), "--exclude-resources=secret"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(std::filesystem::exists(Archive()));
}

// A gzip-compressed tar of `headers`, each regular file's body `fill`ed.
std::string HostileArchive(const std::vector<tar::Header>& headers) {
  tar::StringSink raw;
  tar::Writer w(raw);
  for (const auto& h : headers) {
    EXPECT_TRUE(w.WriteHeader(h));
    // Regular files alone have a body. It must be exactly as long as the size in the header, or
    // the tar stream would not line up for the next entry; a symlink is complete with its header.
    if (h.typeflag == tar::kTypeReg) {
      EXPECT_TRUE(w.Write(std::string(static_cast<size_t>(h.size), '\0')));
    }
  }
  EXPECT_TRUE(w.Close());
  auto gz = tar::Gzip(raw.data(), 9);
  EXPECT_TRUE(gz);
  return gz ? *gz : "";
}

// Each archive must be turned down with a reason that names the entry, and without any effect on
// the disk or the target. The first case puts a valid entry before the bad one, so a reader that
// acted on entries as they came would be noticed. The last has 64 MiB of zero bytes, four times
// the 16 MiB limit, yet packs into a small file.
TEST_F(MigrationCmdTest, HostileArchivesAreRefused) {
  auto file = [](std::string name, int64_t size) {
    return tar::Header{.typeflag = tar::kTypeReg, .name = std::move(name), .size = size, .mode = 0600};
  };
  struct Case {
    std::string label;
    std::vector<tar::Header> headers;
    std::string why;
  };
  std::vector<Case> cases = {
      {"parent folder", {file("export.yaml", 0), file("../../home/evil.yaml", 4)},
       "entry name \"../../home/evil.yaml\" leads outside the archive"},
      {"link", {tar::Header{.typeflag = tar::kTypeSymlink, .name = "export.yaml", .linkname = "/etc/passwd"}},
       "entry \"export.yaml\" is not a regular file or directory"},
      {"gzip bomb", {file("export.yaml", 64ll << 20)}, "entry \"export.yaml\" is larger than 16 MiB"},
  };
  // The cases share one file name, and the archive is rewritten for each of them. They also share
  // the target cluster, so anything imported by one case would show up in the checks of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = s_.WriteFile("work/hostile.tar.gz", HostileArchive(c.headers)).string();
    auto r = On(target_config_, {"import", "--yes", "-i", path});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    // The same reason is expected twice: in the preflight report on standard output, where the
    // sentence starts with a capital, and in the final error on standard error, where it does not.
    std::string why = "cannot read archive \"" + path + "\": " + c.why;
    EXPECT_EQ(r.stdout_text, "Preflight checks failed:\n- Cannot unarchive export archive: " + why +
                                 "\nImporting control plane state...\n✗ Reading state from the archive... Failed!\n");
    EXPECT_EQ(r.stderr_text, "qo: error: cannot unarchive export archive: " + why + "\n");
    EXPECT_FALSE(std::filesystem::exists(s_.Root() / "home" / "evil.yaml"));
    // Config maps are listed across namespaces; an empty list shows that the import stopped before
    // it created any.
    EXPECT_TRUE(target_.List({"", "v1", "configmaps"}).empty());
  }
}

// Covers refusals that come before any state is moved, and one context that must be accepted. The
// table compares standard error in full, so an empty string there means that the command must
// print no error at all.
TEST_F(MigrationCmdTest, CommandLineAndTargetChecks) {
  FakeKube plain;  // an ordinary cluster address (plain HTTP)
  ASSERT_TRUE(plain.Start());
  std::string plain_config = s_.WriteFile("home/plain.kubeconfig", plain.Kubeconfig()).string();
  // A context made for a Space group of a Space that no profile names: it
  // cannot be placed in a Space, so it counts as a control plane (the
  // refusals of Space contexts are tested with the requirement checkers).
  std::string space = target_.Kubeconfig();
  // A replacement of length 0 inserts the extension block in front of the namespace line, inside
  // the context entry. It relies on the fake's kubeconfig having that line with this indentation;
  // if find does not see it, replace throws.
  space.replace(space.find("    namespace: default\n"), 0,
                "    extensions:\n    - name: spaces.morvane.io/space\n      extension:\n"
                "        apiVersion: spaces.morvane.io/v1alpha1\n        kind: SpaceExtension\n"
                "        spec: {disconnected: {hubContext: hub}}\n");
  std::string space_config = s_.WriteFile("home/space.kubeconfig", space).string();

  struct Case {
    std::string label;
    std::string kubeconfig;
    std::vector<std::string> args;
    // The flag conflict is expected to end with 80 while a failed check ends with 1, so the two
    // kinds of error stay distinguishable to scripts.
    int status;
    std::string stderr_text;
  };
  std::vector<Case> cases = {
      {"one Lanyard flag", target_config_, {"import", "--lanyard-cluster-id=prod"}, 80,
       "qo: error: both LanyardClaimNamespace and LanyardClusterID must be set or both must be empty\n"},
      {"not a control plane address", plain_config, {"import", "--yes"}, 1,
       "qo: error: not a local or managed control plane, import not supported\n"},
      {"a Space context of no profile", space_config, {"export", "--yes", "-o", "space.tar.gz"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = On(c.kubeconfig, c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.Describe();
    EXPECT_EQ(r.stderr_text, c.stderr_text);
  }
  // The target check can be skipped; the missing archive is then the problem.
  auto r = On(plain_config, {"import", "--yes", "--skip-target-check", "-i", "missing.tar.gz"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.stderr_text.find("cannot determine archive file type \"missing.tar.gz\""), std::string::npos)
      << r.stderr_text;
}

// The two runs build on each other: the second undoes what the first did on the same source
// cluster. Four resources are paused in all, 1 composite, 1 claim and 2 managed, and one claim is
// read back from the cluster as a sample.
TEST_F(MigrationCmdTest, PauseToggle) {
  auto r = On(source_config_, {"pause-toggle", "--pause=true", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text,
            "Pause resources...\n"
            "✓ Control plane scan completed 👀\n"
            "✓ 1 composite resources paused! ✅\n"
            "✓ 1 claim resources paused! ✅\n"
            "✓ 2 managed resources paused! ✅\n"
            "\nAll relevant resources successfully paused!\n");
  auto claim = source_.Get({"example.org", "v1", "bucketclaims"}, "team-a", "db");
  ASSERT_TRUE(claim);
  EXPECT_EQ((*claim)["metadata"]["annotations"]["crossplane.io/paused"], "true");

  // Without --pause the flag has its default of false, so this run unpauses.
  r = On(source_config_, {"pause-toggle", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.stdout_text.find("All relevant resources successfully unpaused!"), std::string::npos) << r.stdout_text;
  claim = source_.Get({"example.org", "v1", "bucketclaims"}, "team-a", "db");
  ASSERT_TRUE(claim);
  // The annotations map itself must be gone, not merely empty, once the pause has been taken off.
  EXPECT_FALSE((*claim)["metadata"].contains("annotations"));

  // The help says which pauses an unpause undoes.
  r = s_.Run({"controlplane", "migration", "pause-toggle", "--help"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.stdout_text.find("migration.morvane.io/already-paused"), std::string::npos) << r.stdout_text;
}

}  // namespace
}  // namespace qo::cmd::migration
