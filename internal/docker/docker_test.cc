/*
 * Tests the container helpers against a real engine and against two crafted ones. The fixture
 * points the process environment at a test daemon and, after a test, demands that no container is
 * left, so a test has to stop what it starts. Where a real engine would not give the answer
 * needed, small fake engines on unix sockets serve a hand-made archive or refuse to stop a
 * container. The environment is shared by the whole process, so tests using EngineEnv must not
 * overlap in threads, and nested ones have to end in reverse order.
 */
#include "internal/docker/docker.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/docker/client.h"
#include "lib/fs/fs.h"
#include "lib/tar/tar.h"
#include "testing/dockerd/dockerd.h"
#include "testing/httptest/listener.h"
#include "testing/peer/peer.h"

namespace qo::internal_docker {
namespace {

using namespace std::chrono_literals;

// Entries are written in the order given and under the names given, which is how the crafted paths
// get into an archive. The size is filled in for regular files only, from the body, so callers
// never state it.
std::string Tar(const std::vector<std::pair<tar::Header, std::string>>& entries) {
  tar::StringSink sink;
  tar::Writer w(sink);
  // Bound by value, because the size is set on the header and the caller's entries are const.
  for (auto [h, body] : entries) {
    if (h.typeflag == tar::kTypeReg) h.size = static_cast<int64_t>(body.size());
    EXPECT_TRUE(w.WriteHeader(h));
    if (!body.empty()) {
      EXPECT_TRUE(w.Write(body));
    }
  }
  // Close writes the end of the archive, so it has to come before the bytes are taken from the
  // sink.
  EXPECT_TRUE(w.Close());
  return sink.data();
}

tar::Header Dir(std::string name) { return {.typeflag = tar::kTypeDir, .name = std::move(name), .mode = 0755}; }
tar::Header File(std::string name) { return {.typeflag = tar::kTypeReg, .name = std::move(name), .mode = 0644}; }

// Points the helpers' engine clients at `host` with an empty private Docker
// configuration, and back on destruction.
class EngineEnv {
 public:
  // All three values are saved before the first one changes. DOCKER_CONTEXT is removed so that a
  // context chosen in the developer's shell plays no part.
  explicit EngineEnv(const std::string& host) {
    Save("DOCKER_HOST");
    Save("DOCKER_CONFIG");
    Save("DOCKER_CONTEXT");
    ::setenv("DOCKER_HOST", host.c_str(), 1);
    ::setenv("DOCKER_CONFIG", config_.str().c_str(), 1);
    ::unsetenv("DOCKER_CONTEXT");
  }
  // A variable that was unset is unset again, not set to an empty text. An inner EngineEnv puts
  // back the outer one's values, so the inner one has to go first.
  ~EngineEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  void Save(const char* name) {
    // The text is copied at once, since a later setenv may invalidate the pointer. Null means the
    // variable was not set and is kept as an absent value.
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // The destructor's body restores the variables before this folder is destroyed, so DOCKER_CONFIG
  // does not outlive the folder it names.
  peer::TempDir config_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A long-running command that ends at once on SIGTERM (a plain `sleep` as
// the container's first process ignores it, and a stop then waits for the
// engine's grace period).
std::vector<std::string> Sleeper() { return {"sh", "-c", "trap 'exit 0' TERM; sleep 600 & wait"}; }

class DockerHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_DOCKERD(d);
    daemon_ = d;
    auto image = daemon_->Busybox(ctx_);
    ASSERT_TRUE(image) << image.error().Message();
    image_ = *image;
    env_ = std::make_unique<EngineEnv>(daemon_->Host());
  }
  void TearDown() override {
    // TearDown runs even when SetUp ended early; the pointer is then still null and there is no
    // daemon to look at.
    if (daemon_ != nullptr) {
      // Whatever a test made, StopContainerByID must have removed.
      auto ids = daemon_->ContainerIDs(ctx_);
      ASSERT_TRUE(ids);
      EXPECT_TRUE(ids->empty()) << "containers left: " << ids->size();
      EXPECT_TRUE(daemon_->Reset(ctx_));
    }
    // When an assertion above returns early, the environment is restored by the fixture's own
    // destruction instead.
    env_.reset();
  }

  // The process ID keeps names of parallel test processes apart, the counter those of one test:
  // the second name made in a test with process ID 4711 could be `qo-helpers-badnet-4711-1`. The
  // counter starts at 0 again in the next test, as the fixture is made anew.
  std::string Name(std::string_view what) {
    return fmt::format("qo-helpers-{}-{}-{}", what, ::getpid(), counter_++);
  }

  ctx::Ctx ctx_;
  dockerd::Daemon* daemon_ = nullptr;
  std::string image_;
  std::unique_ptr<EngineEnv> env_;
  int counter_ = 0;
};

TEST_F(DockerHelpersTest, CheckPingsTheEngine) {
  EXPECT_TRUE(Check(ctx_));
  peer::TempDir dir;
  // Overrides the fixture's environment until the test ends. No socket exists at that path, and
  // the expected prefix shows that making a client succeeds without an engine and only the ping
  // notices.
  EngineEnv nowhere("unix://" + dir.Path("none.sock"));
  auto st = Check(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to ping docker daemon: ")) << st.error().Message();
}

TEST_F(DockerHelpersTest, ExitThreeCarriesItsLogs) {
  std::string name = Name("exit");
  auto id = StartContainer(ctx_, name, image_,
                           {StartWithCommand({"sh", "-c", "echo building; echo broken >&2; echo more; exit 3"})});
  ASSERT_TRUE(id) << id.error().Message();
  // Asks for stopped containers too, because the short command may have ended before the lookup.
  auto found = GetContainerIDByName(ctx_, name, true);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, *id);

  auto waited = WaitForContainerByID(ctx_, *id);
  ASSERT_FALSE(waited);
  // Demultiplexed text without frame headers; each stream keeps its order
  // (the engine does not order one stream against the other).
  const std::string prefix = "container exited with non-zero status: 3, logs: ";
  std::string msg = waited.error().Message();
  ASSERT_TRUE(msg.starts_with(prefix)) << msg;
  std::string logs = msg.substr(prefix.size());
  // How the two streams interleave is not fixed, so the length is compared first: 9 + 7 + 5 = 21
  // bytes. A frame header left in the text would add 8 bytes and show up here.
  EXPECT_EQ(logs.size(), std::string("building\nbroken\nmore\n").size()) << logs;
  EXPECT_NE(logs.find("broken\n"), std::string::npos) << logs;
  std::string out = logs;
  // With the 7 bytes of the error stream's line cut out, standard output must remain in its own
  // order, wherever that line stood.
  out.erase(out.find("broken\n"), 7);
  EXPECT_EQ(out, "building\nmore\n");
  EXPECT_EQ(ExitStatus(waited.error()), 3);

  ASSERT_TRUE(StopContainerByID(ctx_, *id));
  auto gone = GetContainerIDByName(ctx_, name, true);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(DockerHelpersTest, CopyTreeInAndOut) {
  // The names start with `src/` and the archive is unpacked at `/work`, so the files are found as
  // `/work/src/a.txt` and so on.
  std::string tree = Tar({{Dir("src/"), ""},
                          {Dir("src/sub/"), ""},
                          {File("src/a.txt"), "alpha\n"},
                          {File("src/sub/b.txt"), "beta\n"}});
  auto id = StartContainer(
      ctx_, "", image_,
      {StartWithCopyFiles("/work/", tree), StartWithWorkingDirectory("/work"), StartWithEnv({"SUFFIX=!"}),
       StartWithCommand({"sh", "-c",
                         "mkdir -p out/sub && cp src/a.txt out/a.txt && cat src/sub/b.txt > out/sub/b.txt && "
                         "echo \"$SUFFIX\" >> out/sub/b.txt && ln -s /etc/passwd out/link && ln -s .. out/up"})});
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_TRUE(WaitForContainerByID(ctx_, *id));

  peer::TempDir dest;
  fs::BasePathFs out(fs::NewOsFs(), dest.str());
  auto copied = CopyFromContainer(ctx_, *id, "/work/out", out);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(dest.Get("a.txt"), "alpha\n");
  // The `!` line comes from SUFFIX, so this also proves that the environment option reached the
  // container.
  EXPECT_EQ(dest.Get("sub/b.txt"), "beta\n!\n");
  // Links are not written.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dest / "link")));
  // symlink_status does not follow links, so a written link would be noticed even if its target
  // were missing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dest / "up")));

  // A single file keeps its own name.
  peer::TempDir one;
  fs::BasePathFs one_fs(fs::NewOsFs(), one.str());
  ASSERT_TRUE(CopyFromContainer(ctx_, *id, "/work/src/a.txt", one_fs));
  EXPECT_EQ(one.Get("a.txt"), "alpha\n");

  auto archive = TarFromContainer(ctx_, *id, "/work/out");
  ASSERT_TRUE(archive) << archive.error().Message();
  tar::StringSource src(*archive);
  tar::Reader r(src);
  std::set<std::string> names;
  for (;;) {
    auto h = r.Next();
    ASSERT_TRUE(h) << h.error().Message();
    if (!*h) break;
    names.insert((*h)->name);
  }
  // The raw archive still holds the two links that the copy left out. Names are collected in a set
  // because the order of entries is not part of the check.
  EXPECT_EQ(names, (std::set<std::string>{"out/", "out/a.txt", "out/link", "out/sub/", "out/sub/b.txt", "out/up"}));
  ASSERT_TRUE(StopContainerByID(ctx_, *id));
}

TEST_F(DockerHelpersTest, FilesOverTheLimitAreAnError) {
  auto id = StartContainer(ctx_, "", image_,
                           {StartWithCommand({"sh", "-c",
                                              "mkdir /out && echo small > /out/small && "
                                              "dd if=/dev/zero of=/out/big bs=1048576 count=12 2>/dev/null"})});
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_TRUE(WaitForContainerByID(ctx_, *id));
  peer::TempDir dest;
  fs::BasePathFs out(fs::NewOsFs(), dest.str());
  auto copied = CopyFromContainer(ctx_, *id, "/out", out);
  ASSERT_FALSE(copied);
  // dd writes 12 * 1048576 = 12582912 bytes against a limit of 10 * 1024 * 1024 = 10485760. The
  // message uses the entry's full name, `out/big`, not the path relative to the destination.
  // Whether `small` was written depends on the archive's order, so it is not checked.
  EXPECT_EQ(copied.error().Message(), "file out/big is 12582912 bytes, over the limit of 10485760 bytes");
  EXPECT_FALSE(std::filesystem::exists(dest / "big"));
  ASSERT_TRUE(StopContainerByID(ctx_, *id));
}

TEST_F(DockerHelpersTest, NetworkAfterStart) {
  // A client of the test's own, as the helpers have no call that makes or removes a network.
  docker::Client client({.host = daemon_->Host()});
  std::string net_name = Name("net");
  auto net = client.NetworkCreate(ctx_, {.Name = net_name});
  ASSERT_TRUE(net) << net.error().Message();
  // Only the exact name counts, not a name that merely contains it.
  auto by_name = GetNetworkIDByName(ctx_, net_name);
  ASSERT_TRUE(by_name) << by_name.error().Message();
  ASSERT_TRUE(*by_name);
  EXPECT_EQ(**by_name, *net);
  // One character short, this name still passes the engine's filter, which matches parts of names,
  // so only the helper's own comparison turns it away.
  auto partial = GetNetworkIDByName(ctx_, net_name.substr(0, net_name.size() - 1));
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);

  auto id = StartContainer(ctx_, "", image_, {StartWithCommand(Sleeper()), StartWithNetworkID(*net)});
  ASSERT_TRUE(id) << id.error().Message();
  auto inspect = client.ContainerInspect(ctx_, *id);
  ASSERT_TRUE(inspect);
  EXPECT_TRUE(inspect->State.Running);
  // The container joined by network ID, while the engine lists its networks by name.
  EXPECT_TRUE(inspect->NetworkSettings.Networks.contains(net_name));
  ASSERT_TRUE(StopContainerByID(ctx_, *id));

  // A failing connection leaves the started container running.
  std::string name = Name("badnet");
  auto bad = StartContainer(ctx_, name, image_, {StartWithCommand(Sleeper()), StartWithNetworkID("qo-absent")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to connect container to network \"qo-absent\": "))
      << bad.error().Message();
  // StartContainer keeps this container because it has a name and the context is still live. With
  // `all` false only running containers are listed, so finding it is already half the proof.
  auto left = GetContainerByName(ctx_, name, false);
  ASSERT_TRUE(left);
  ASSERT_TRUE(*left);
  EXPECT_EQ((*left)->State, "running");
  ASSERT_TRUE(StopContainerByID(ctx_, (*left)->ID));
  ASSERT_TRUE(client.NetworkRemove(ctx_, *net));
}

TEST_F(DockerHelpersTest, VolumeAndBindMounts) {
  std::string vol = Name("vol");
  auto writer = StartContainer(ctx_, "", image_,
                               {StartWithVolumeMount(vol, "/data"), StartWithCommand({"sh", "-c", "echo kept > /data/f"})});
  ASSERT_TRUE(writer) << writer.error().Message();
  ASSERT_TRUE(WaitForContainerByID(ctx_, *writer));
  // Removal takes anonymous volumes only. The named one stays with its file, which the second
  // container then copies out through the bind mount.
  ASSERT_TRUE(StopContainerByID(ctx_, *writer));

  peer::TempDir host;
  auto reader = StartContainer(
      ctx_, "", image_,
      {StartWithVolumeMount(vol, "/data"), StartWithBindMount(host.str(), "/host"),
       StartWithCommand({"sh", "-c", "cp /data/f /host/f"})});
  ASSERT_TRUE(reader) << reader.error().Message();
  ASSERT_TRUE(WaitForContainerByID(ctx_, *reader));
  EXPECT_EQ(host.Get("f"), "kept\n");
  ASSERT_TRUE(StopContainerByID(ctx_, *reader));
}

TEST_F(DockerHelpersTest, MissingImageIsPulledAndItsFailureReported) {
  // The private engine cannot reach any registry: the pull is tried and its
  // failure reported, never taken for success.
  auto id = StartContainer(ctx_, "", "127.0.0.1:1/qo-test/absent:1", {});
  ASSERT_FALSE(id);
  // The engine may refuse the pull outright or report the failure within its progress stream, so
  // either of EnsureImage's two errors will do.
  EXPECT_TRUE(id.error().Message().starts_with("failed to pull image \"127.0.0.1:1/qo-test/absent:1\"") ||
              id.error().Message().starts_with("failed to read image pull output for 127.0.0.1:1/qo-test/absent:1"))
      << id.error().Message();
  // The pull comes before the creation, so a failed one must leave no container, not even for a
  // moment.
  auto ids = daemon_->ContainerIDs(ctx_);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

TEST_F(DockerHelpersTest, CancelEndsTheWait) {
  auto id = StartContainer(ctx_, "", image_, {StartWithCommand(Sleeper())});
  ASSERT_TRUE(id) << id.error().Message();
  // Only the wait gets the short deadline: the command would run for 600 seconds, so 300 ms ends
  // the wait and not the container. The stop below needs the fixture's context, since this one has
  // ended by then.
  auto [ctx, cancel] = ctx::WithTimeout(ctx_, 300ms);
  auto waited = WaitForContainerByID(ctx, *id);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "container unknown failure: context deadline exceeded");
  ASSERT_TRUE(StopContainerByID(ctx_, *id));
}

// A fake engine on a unix socket whose archive answer is crafted: entries
// that a real engine never sends.
class ArchiveEngine {
 public:
  explicit ArchiveEngine(std::string archive) : path_(dir_.Path("e.sock")) {
    EXPECT_TRUE(listener_.ListenUnix(path_));
    listener_.Serve([archive = std::move(archive)](int c) {
      // The head is read byte by byte up to its blank line, which is enough here because the
      // requests served carry no body. A connection closed early ends the loop as well.
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head += ch;
      std::string resp;
      // Whatever is asked for apart from the ping gets the archive; path and container ID are not
      // looked at.
      if (head.starts_with("GET /_ping")) {
        resp = "HTTP/1.1 200 OK\r\nAPI-Version: 1.41\r\nContent-Length: 2\r\n\r\nOK";
      } else {
        resp = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/x-tar\r\nContent-Length: {}\r\n\r\n",
                           archive.size()) +
               archive;
      }
      httptest::WriteAll(c, resp);
      ::close(c);
    });
  }
  std::string host() const { return "unix://" + path_; }

 private:
  // The order of these members counts: path_ is built from dir_, and listener_, declared last, is
  // destroyed before the folder that holds its socket.
  peer::TempDir dir_;
  std::string path_;
  httptest::Listener listener_;
};

TEST(CopyFromContainerTest, EntriesLeadingOutsideAreRefused) {
  struct Case {
    std::string name;
    std::string archive;
    // A `*` accepts any error text.
    std::string want_error;  // empty: success
  };
  tar::Header link{.typeflag = tar::kTypeSymlink, .name = "out/esc", .linkname = "/", .mode = 0777};
  std::vector<Case> cases = {
      {"parent path", Tar({{Dir("out/"), ""}, {File("out/../../evil"), "x"}}),
       "refusing to write \"out/../../evil\" outside the destination"},
      {"absolute path", Tar({{File("/etc/evil"), "x"}}), "refusing to write \"/etc/evil\" outside the destination"},
      {"dot-dot folder", Tar({{Dir("../up/"), ""}}), "refusing to write \"../up/\" outside the destination"},
      // A link is skipped, so a file "through" it cannot be written.
      {"through a link", Tar({{Dir("out/"), ""}, {link, ""}, {File("out/esc/tmp/evil"), "x"}}), "*"},
      {"plain", Tar({{Dir("out/"), ""}, {File("out/ok"), "fine"}}), ""},
  };
  for (const auto& c : cases) {
    peer::TempDir root;
    ArchiveEngine engine(c.archive);
    EngineEnv env(engine.host());
    ::mkdir(root.Path("dest").c_str(), 0755);
    // The destination is a folder within the temporary root, so that an entry escaping by one
    // level, such as `../up/`, would show up beside it.
    fs::BasePathFs dest(fs::NewOsFs(), root.Path("dest"));
    // The source `/work/out` makes `out` the base name that is stripped from the entries.
    auto st = CopyFromContainer(ctx::Background(), "c", "/work/out", dest);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
      EXPECT_EQ(root.Get("dest/ok"), "fine");
    } else {
      ASSERT_FALSE(st) << c.name;
      // In the link case `esc/tmp/evil` is a proper relative path and passes the name check.
      // Creating the file then fails because no folder `esc` was made, and that message is left to
      // the file system.
      if (c.want_error != "*") {
        EXPECT_EQ(st.error().Message(), c.want_error) << c.name;
      }
    }
    // Nothing was written beside the destination.
    std::vector<std::string> beside;
    for (const auto& e : std::filesystem::directory_iterator(root.path())) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"dest"}) << c.name;
    // This is where the link to `/` would have led `out/esc/tmp/evil`.
    EXPECT_FALSE(std::filesystem::exists("/tmp/evil")) << c.name;
  }
}

// An engine that fails every stop and records the requests it gets.
class StopFailingEngine {
 public:
  StopFailingEngine() : path_(dir_.Path("e.sock")) {
    EXPECT_TRUE(listener_.ListenUnix(path_));
    listener_.Serve([this](int c) {
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head += ch;
      {
        // The handler runs while the test's own thread is inside a helper, so the list is guarded.
        // The request is recorded before the answer goes out, so once a helper has its answer, its
        // request is in the list.
        std::lock_guard lock(mu_);
        requests_.push_back(head.substr(0, head.find(" HTTP/")));
      }
      std::string body = R"({"message":"cannot stop container: tried to kill container, but did not receive an exit event"})";
      // Only the stop gets an error. Other requests, the removal among them, get an empty success.
      std::string resp = head.starts_with("POST") && head.find("/stop") != std::string::npos
                             ? fmt::format("HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
                                           "Content-Length: {}\r\n\r\n{}",
                                           body.size(), body)
                             : std::string("HTTP/1.1 204 No Content\r\n\r\n");
      httptest::WriteAll(c, resp);
      ::close(c);
    });
  }
  std::string host() const { return "unix://" + path_; }
  // Gives a copy made under the lock, which the test can read while the engine goes on serving.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  peer::TempDir dir_;
  std::string path_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  // Declared last so that it is destroyed first: its handler uses the mutex and the list above.
  httptest::Listener listener_;
};

TEST(StopContainerTest, AFailedStopStillRemovesTheContainer) {
  StopFailingEngine engine;
  EngineEnv env(engine.host());
  Status st = StopContainerByID(ctx::Background(), "abc");
  // Success is expected although the stop was answered with 500, because the removal went through.
  EXPECT_TRUE(st) << st.error().Message();
  auto reqs = engine.requests();
  ASSERT_FALSE(reqs.empty());
  // Only the last request is checked, since a client may send others, such as a ping, before it.
  // The `?` right after `abc` ends the ID and begins the removal's options.
  EXPECT_TRUE(reqs.back().starts_with("DELETE ") && reqs.back().find("/containers/abc?") != std::string::npos)
      << reqs.back();
}

}  // namespace
}  // namespace qo::internal_docker
