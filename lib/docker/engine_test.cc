// The client against a real engine: the private dockerd of testing/dockerd
// with the busybox-static image.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "lib/docker/client.h"
#include "testing/dockerd/dockerd.h"
#include "testing/httptest/listener.h"
#include "testing/httptest/tls.h"
#include "testing/peer/peer.h"

namespace qo::docker {
namespace {

using namespace std::chrono_literals;

// Runs each test with a fresh client against a daemon that is reset afterwards. Tests therefore
// assert exact totals, such as one volume or an empty container list, and these hold only while
// earlier tests leave nothing behind.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_DOCKERD(d);
    // Stored before the image is prepared: if the assertion below fails, TearDown still runs and
    // needs the pointer to reset the daemon.
    daemon_ = d;
    auto image = daemon_->Busybox(ctx_);
    ASSERT_TRUE(image) << image.error().Message();
    image_ = *image;
    client_ = std::make_unique<Client>(Endpoint{.host = daemon_->Host()});
  }
  void TearDown() override {
    // The pointer is still null when SetUp returned before storing it, because GoogleTest runs
    // TearDown even then.
    if (daemon_ != nullptr) {
      EXPECT_TRUE(daemon_->Reset(ctx_));
    }
  }

  // Creates a container of the busybox image running `cmd`.
  std::string Create(std::vector<std::string> cmd, ContainerConfig cfg = {}, const HostConfig* host = nullptr) {
    // Image and Cmd are overwritten whatever the caller put in cfg; its other fields go to the
    // engine as given.
    cfg.Image = image_;
    cfg.Cmd = std::move(cmd);
    auto created = client_->ContainerCreate(ctx_, cfg, host);
    EXPECT_TRUE(created) << created.error().Message();
    // An empty ID reports failure to the caller, since the ASSERT macros cannot be used in a
    // function that returns a value.
    return created ? created->ID : std::string();
  }

  // Collects both outputs of a container without a terminal, which is the form Demux can split. A
  // failure is recorded and gives empty strings, so the test goes on to its own comparisons.
  Demuxed Logs(const std::string& id) {
    auto logs = client_->ContainerLogs(ctx_, id);
    EXPECT_TRUE(logs) << logs.error().Message();
    if (!logs) return {};
    auto d = Demux(**logs);
    EXPECT_TRUE(d) << d.error().Message();
    return d ? *d : Demuxed{};
  }

  ctx::Ctx ctx_;
  // Borrowed: the fixture resets the daemon but does not delete it.
  dockerd::Daemon* daemon_ = nullptr;
  std::string image_;
  std::unique_ptr<Client> client_;
};

TEST_F(EngineTest, PingVersionAndInfo) {
  auto ping = client_->Ping(ctx_);
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_FALSE(ping->APIVersion.empty());
  EXPECT_EQ(ping->OSType, "linux");
  auto v = client_->APIVersion(ctx_);
  ASSERT_TRUE(v);
  // The version in use may equal the client's maximum but not exceed it, hence a comparison with 0
  // and not a fixed version.
  EXPECT_LE(CompareVersions(*v, kMaxAPIVersion), 0);
  auto version = client_->Version(ctx_);
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(version->Os, "linux");
  EXPECT_FALSE(version->Version.empty());
  auto info = client_->Info(ctx_);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->value("Driver", ""), daemon_->StorageDriver());
}

TEST_F(EngineTest, RunWaitLogsInspectRemove) {
  // Exit code 3 cannot be confused with a field left at zero, and text on both streams shows
  // whether the logs are split correctly.
  std::string id = Create({"sh", "-c", "echo out1; echo err1 >&2; echo out2; exit 3"});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(client_->ContainerStart(ctx_, id));
  // The start has to come first: a container that was only created is already not running, so this
  // wait would return before the command ran.
  auto waited = client_->ContainerWait(ctx_, id, "not-running");
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_EQ(waited->StatusCode, 3);
  Demuxed logs = Logs(id);
  // The streams are compared separately because the order between stdout and stderr lines is not
  // fixed, while the order within one stream is.
  EXPECT_EQ(logs.stdout_data, "out1\nout2\n");
  EXPECT_EQ(logs.stderr_data, "err1\n");
  auto inspect = client_->ContainerInspect(ctx_, id);
  ASSERT_TRUE(inspect) << inspect.error().Message();
  EXPECT_EQ(inspect->State.ExitCode, 3);
  EXPECT_EQ(inspect->State.Status, "exited");
  EXPECT_EQ(inspect->Config.Image, image_);
  ASSERT_TRUE(client_->ContainerRemove(ctx_, id, false, true));
  auto gone = client_->ContainerInspect(ctx_, id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error())) << gone.error().Message();
}

TEST_F(EngineTest, AttachWithStdinAndHalfClose) {
  // OpenStdin gives the container an input, and StdinOnce has the engine close it once the
  // attached client has finished. Without the latter, tr would never see the end of its input.
  ContainerConfig cfg{.AttachStdin = true, .AttachStdout = true, .AttachStderr = true, .OpenStdin = true,
                      .StdinOnce = true};
  std::string id = Create({"sh", "-c", "tr a-z A-Z; echo done >&2"}, cfg);
  ASSERT_FALSE(id.empty());
  // Attached before the start, so that no output can be produced while nobody is listening.
  auto conn = client_->ContainerAttach(ctx_, id, {.stdin = true});
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE(client_->ContainerStart(ctx_, id));
  std::string input(200000, 'q');  // more than a pipe holds at once
  input += "\nhello\n";
  ASSERT_TRUE((*conn)->Write(input));
  // Ends only the sending direction. The container's output still arrives on the same connection,
  // and tr can now finish, which in turn ends the stream that Demux reads.
  ASSERT_TRUE((*conn)->CloseWrite());
  auto got = Demux(**conn);
  ASSERT_TRUE(got) << got.error().Message();
  std::string want(200000, 'Q');
  want += "\nHELLO\n";
  // Size first, then equality as a plain bool, so that a mismatch does not print 200,007 bytes
  // twice.
  EXPECT_EQ(got->stdout_data.size(), want.size());
  EXPECT_TRUE(got->stdout_data == want);
  // The shell prints this only after tr has met the end of its input, so it proves that the
  // half-close reached the process.
  EXPECT_EQ(got->stderr_data, "done\n");
  auto waited = client_->ContainerWait(ctx_, id);
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->StatusCode, 0);
}

TEST_F(EngineTest, ArchivePutAndGetStream) {
  // The container is never started: the archive calls work on the file system of a created
  // container.
  std::string id = Create({"true"});
  ASSERT_FALSE(id.empty());
  // 3 MiB + 17 is 3,145,745 bytes. It is no multiple of tar's 512-byte block, so the last block
  // holds 17 bytes and 495 of padding, which must not show up in the content.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats (index 37 gives
  // 259, stored as 3). Lost or shifted bytes then show up unless the shift is a multiple of 256.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  tar::StringSink sink;
  tar::Writer w(sink);
  ASSERT_TRUE(w.WriteHeader({.typeflag = tar::kTypeDir, .name = "tree/", .mode = 0755}));
  ASSERT_TRUE(w.WriteHeader({.typeflag = tar::kTypeDir, .name = "tree/sub/", .mode = 0755}));
  // The size in a tar header must equal the bytes written after it, here the 5 of "hello".
  ASSERT_TRUE(w.WriteHeader({.name = "tree/a.txt", .size = 5, .mode = 0644}));
  ASSERT_TRUE(w.Write("hello"));
  ASSERT_TRUE(w.WriteHeader({.name = "tree/sub/big.bin", .size = static_cast<int64_t>(big.size()), .mode = 0600}));
  ASSERT_TRUE(w.Write(big));
  ASSERT_TRUE(w.Close());
  tar::StringSource src(sink.data());
  auto put = client_->CopyToContainer(ctx_, id, "/tmp", src);
  ASSERT_TRUE(put) << put.error().Message();

  auto got = client_->CopyFromContainer(ctx_, id, "/tmp/tree");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->second.Name, "tree");
  // The mode follows Go's os.FileMode, where bit 31 marks a directory, and not the layout of
  // st_mode.
  EXPECT_NE(got->second.Mode & (1u << 31), 0u);  // a folder
  tar::Reader r(*got->first);
  std::map<std::string, std::string> files;
  for (;;) {
    auto h = r.Next();
    ASSERT_TRUE(h) << h.error().Message();
    // An empty result without an error is the end of the archive; a damaged archive fails the
    // assertion above instead.
    if (!*h) break;
    auto body = r.ReadAll();
    ASSERT_TRUE(body);
    files[(*h)->name] = *body;
  }
  // Two folders and two files, named from "tree" and not from "/tmp". The count is checked before
  // the lookups below, because operator[] would add a missing name to the map.
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(files["tree/a.txt"], "hello");
  EXPECT_TRUE(files["tree/sub/big.bin"] == big);
  EXPECT_TRUE(files.contains("tree/sub/"));

  auto missing = client_->CopyFromContainer(ctx_, id, "/nonexistent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Message();
}

TEST_F(EngineTest, Exec) {
  // An exec needs a running container, so the main process just sleeps well past the end of the
  // test.
  std::string id = Create({"sleep", "600"});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(client_->ContainerStart(ctx_, id));
  // One command covers the whole path: the variable comes back on stdout, the input on stderr, and
  // 4 as the exit code.
  auto exec = client_->ExecCreate(ctx_, id,
                                  {.AttachStdin = true, .AttachStdout = true, .AttachStderr = true,
                                   .Env = {"X=from-env"}, .Cmd = {"sh", "-c", "echo $X; cat >&2; exit 4"}});
  ASSERT_TRUE(exec) << exec.error().Message();
  // No separate start call is made: attaching is also what sets the command going.
  auto conn = client_->ExecAttach(ctx_, *exec);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->Write("to stderr"));
  ASSERT_TRUE((*conn)->CloseWrite());
  // Read to the end before inspecting, as there is no exit code to compare until the command has
  // finished.
  auto got = Demux(**conn);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->stdout_data, "from-env\n");
  EXPECT_EQ(got->stderr_data, "to stderr");
  auto inspect = client_->ExecInspect(ctx_, *exec);
  ASSERT_TRUE(inspect) << inspect.error().Message();
  EXPECT_FALSE(inspect->Running);
  EXPECT_EQ(inspect->ExitCode, 4);
}

TEST_F(EngineTest, KillStopAndRemoveWithVolumes) {
  ContainerConfig cfg;
  // Becomes {"Volumes": {"/data": {}}}: the mount path is the key and its value is an empty
  // object.
  cfg.extra["Volumes"] = json::Value{{"/data", json::Value::object()}};  // an anonymous volume
  std::string id = Create({"sleep", "600"}, cfg);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(client_->ContainerStart(ctx_, id));
  auto vols = client_->VolumeList(ctx_);
  ASSERT_TRUE(vols) << vols.error().Message();
  ASSERT_EQ(vols->size(), 1u);
  ASSERT_TRUE(client_->ContainerKill(ctx_, id, "KILL"));
  auto waited = client_->ContainerWait(ctx_, id);
  ASSERT_TRUE(waited);
  // 128 plus 9, the number of SIGKILL.
  EXPECT_EQ(waited->StatusCode, 137);
  // The container is already dead, so the list below tells whether its anonymous volume went with
  // it.
  ASSERT_TRUE(client_->ContainerRemove(ctx_, id, true, true));
  vols = client_->VolumeList(ctx_);
  ASSERT_TRUE(vols);
  EXPECT_TRUE(vols->empty());

  std::string other = Create({"sleep", "600"});
  ASSERT_TRUE(client_->ContainerStart(ctx_, other));
  // The short grace period matters: sleep runs as process 1 of the container, where the kernel
  // ignores a SIGTERM that has no handler, so the engine has to wait it out and then kill.
  ASSERT_TRUE(client_->ContainerStop(ctx_, other, 1));
  auto inspect = client_->ContainerInspect(ctx_, other);
  ASSERT_TRUE(inspect);
  EXPECT_FALSE(inspect->State.Running);
  ASSERT_TRUE(client_->ContainerRemove(ctx_, other));
  // With all set, stopped containers are listed too, so an empty list means both were really
  // removed.
  auto list = client_->ContainerList(ctx_, {.all = true});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->empty());
}

TEST_F(EngineTest, ImagesSaveLoadTagListRemove) {
  std::string tagged = "qo-test/engine-tagged:v1";
  ASSERT_TRUE(client_->ImageTag(ctx_, image_, tagged));
  auto inspect = client_->ImageInspect(ctx_, tagged);
  ASSERT_TRUE(inspect) << inspect.error().Message();
  auto base = client_->ImageInspect(ctx_, image_);
  ASSERT_TRUE(base);
  // Tagging adds a second name to the same image, so both names must lead to one ID.
  EXPECT_EQ(inspect->ID, base->ID);

  // Save streams the archive; keep it in a file, as a caller would.
  peer::TempDir dir;
  std::string path = dir.Path("saved.tar");
  {
    auto saved = client_->ImageSave(ctx_, {tagged});
    ASSERT_TRUE(saved) << saved.error().Message();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::vector<char> buf(1 << 16);
    size_t total = 0;
    for (;;) {
      auto n = (*saved)->Read(buf);
      ASSERT_TRUE(n) << n.error().Message();
      // A read of 0 bytes is the end of the archive; errors come through the result and fail the
      // assertion above.
      if (*n == 0) break;
      total += *n;
      std::fwrite(buf.data(), 1, *n, f);
    }
    std::fclose(f);
    EXPECT_GT(total, 1000000u);  // the busybox layer
  }
  auto removed = client_->ImageRemove(ctx_, tagged);
  ASSERT_TRUE(removed) << removed.error().Message();
  ASSERT_FALSE(removed->empty());
  // The image still has its first name, so removing the tag only unties the name and the first
  // record is an Untagged one.
  EXPECT_EQ((*removed)[0].Untagged, tagged);
  auto gone = client_->ImageInspect(ctx_, tagged);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));

  auto osfs = fs::NewOsFs();
  auto file = osfs->Open(path);
  ASSERT_TRUE(file);
  // The source is built on a reference to the open file, so file has to stay alive until the load
  // is over.
  tar::FileSource src(**file);
  auto loaded = client_->ImageLoad(ctx_, src);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_FALSE(loaded->empty());
  // The archive was saved by tag, so the engine reports the tag and not an image ID. The newline
  // is part of the engine's message.
  EXPECT_EQ((*loaded)[0].Stream, "Loaded image: " + tagged + "\n");

  // The filter names the repository without a tag, and only v1 exists there.
  auto list = client_->ImageList(ctx_, false, {{"reference", {"qo-test/engine-tagged"}}});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].RepoTags, std::vector<std::string>{tagged});
  ASSERT_TRUE(client_->ImageRemove(ctx_, tagged));

  // A broken archive is the engine's error.
  tar::StringSource junk("not a tar archive at all");
  EXPECT_FALSE(client_->ImageLoad(ctx_, junk));
}

TEST_F(EngineTest, PullErrorsSurface) {
  // Nothing can be pulled here; the failure must not read as success.
  auto pull = client_->ImagePull(ctx_, "127.0.0.1:1/qo-test/absent:1");
  // The failure may come at either of two points: as the answer to the request, or as a message in
  // the progress stream after a successful answer. The test fails only if the stream also reads
  // through without an error.
  if (pull) {
    auto read = ReadJSONMessages(**pull);
    EXPECT_FALSE(read);
  }
}

TEST_F(EngineTest, NetworksAndVolumes) {
  // The process ID keeps the name distinct between test processes running at the same time.
  std::string name = "qo-engine-net-" + std::to_string(::getpid());
  auto net = client_->NetworkCreate(ctx_, {.Name = name, .Labels = {{"qo.test", "1"}}});
  ASSERT_TRUE(net) << net.error().Message();
  auto inspect = client_->NetworkInspect(ctx_, *net);
  ASSERT_TRUE(inspect) << inspect.error().Message();
  EXPECT_EQ(inspect->Name, name);
  EXPECT_EQ(inspect->Labels["qo.test"], "1");
  auto listed = client_->NetworkList(ctx_, {{"name", {name}}});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);

  std::string id = Create({"sleep", "600"});
  ASSERT_TRUE(client_->ContainerStart(ctx_, id));
  EndpointSettings alias{.Aliases = {"tool"}};
  // The container is already running, so this joins it to a further network live. Inspect lists
  // networks by name, while the calls here use the ID.
  ASSERT_TRUE(client_->NetworkConnect(ctx_, *net, id, &alias));
  auto c = client_->ContainerInspect(ctx_, id);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->NetworkSettings.Networks.contains(name));
  EXPECT_FALSE(c->NetworkSettings.Networks[name].IPAddress.empty());
  // The order matters: the engine refuses to remove a network that still has a container attached,
  // and the sleeping container needs a forced removal.
  ASSERT_TRUE(client_->NetworkDisconnect(ctx_, *net, id));
  ASSERT_TRUE(client_->ContainerRemove(ctx_, id, true));
  ASSERT_TRUE(client_->NetworkRemove(ctx_, *net));
  EXPECT_TRUE(IsNotFound(client_->NetworkInspect(ctx_, *net).error()));

  auto vol = client_->VolumeCreate(ctx_, {.Name = "qo-engine-vol", .Labels = {{"a", "b"}}});
  ASSERT_TRUE(vol) << vol.error().Message();
  EXPECT_EQ(vol->Name, "qo-engine-vol");
  auto vi = client_->VolumeInspect(ctx_, "qo-engine-vol");
  ASSERT_TRUE(vi);
  EXPECT_EQ(vi->Labels["a"], "b");
  ASSERT_TRUE(client_->VolumeRemove(ctx_, "qo-engine-vol"));
  EXPECT_TRUE(IsNotFound(client_->VolumeInspect(ctx_, "qo-engine-vol").error()));
}

TEST_F(EngineTest, CancelEndsWaitsAndFollowedLogs) {
  std::string id = Create({"sh", "-c", "echo started; sleep 600"});
  ASSERT_TRUE(client_->ContainerStart(ctx_, id));
  {
    // The container sleeps for 600 s, so within 300 ms only the deadline can end the wait.
    auto [ctx, cancel] = ctx::WithTimeout(ctx_, 300ms);
    auto start = std::chrono::steady_clock::now();
    auto waited = client_->ContainerWait(ctx, id);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(Is(waited.error(), ctx::kDeadlineExceeded)) << waited.error().Message();
    // A loose bound on purpose: it shows that the wait was cut off, without depending on the speed
    // of the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  {
    auto [ctx, cancel] = ctx::WithCancel(ctx_);
    auto logs = client_->ContainerLogs(ctx, id, {.follow = true});
    ASSERT_TRUE(logs) << logs.error().Message();
    // Cancels from another thread because ReadAll blocks this one: a followed log has no end while
    // the container runs. The thread holds its own copy of cancel.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(300ms);
      cancel();
    });
    auto all = (*logs)->ReadAll();
    // Joined before any assertion, because a failing ASSERT returns from the test and destroying a
    // joinable std::thread terminates the process.
    canceller.join();
    ASSERT_FALSE(all);
    EXPECT_TRUE(Is(all.error(), ctx::kCanceled)) << all.error().Message();
  }
  // The engine is still fine and the container still runs.
  auto inspect = client_->ContainerInspect(ctx_, id);
  ASSERT_TRUE(inspect);
  EXPECT_TRUE(inspect->State.Running);
}

// A TLS front for the engine on 127.0.0.1: terminates TLS (requiring a
// client certificate of the test CA) and relays the plain bytes to the
// engine's unix socket. A close_notify from the client becomes a half-close
// towards the engine, as a TLS-serving engine would see it.
class TLSFront {
 public:
  TLSFront(const httptest::TestCA& ca, const std::string& engine_socket) : socket_(engine_socket) {
    // The certificate carries the loopback address as well as the host name, because the client
    // connects by address and checks it against the certificate.
    auto server = ca.IssueServer({"localhost"}, {"127.0.0.1"});
    dir_.Put("server.pem", server.cert_pem);
    dir_.Put("server-key.pem", server.key_pem);
    dir_.Put("ca.pem", ca.cert_pem());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, dir_.Path("server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, dir_.Path("server-key.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx_, dir_.Path("ca.pem").c_str(), nullptr);
    // With SSL_VERIFY_PEER alone, a client that sends no certificate would be let in; the second
    // flag turns that into a failed handshake.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    EXPECT_TRUE(listener_.ListenTCP());
    // Serving starts last, since a connection may arrive at once and Relay uses the context and
    // the socket path.
    listener_.Serve([this](int fd) { Relay(fd); });
  }
  ~TLSFront() {
    // Stopped before the context is freed, as Relay creates an SSL object from it for every
    // connection.
    listener_.Stop();
    SSL_CTX_free(ctx_);
  }
  int port() const { return listener_.port(); }

 private:
  // Serves one client connection over an engine connection of its own. A single loop watches the
  // client, the engine and the listener's stop descriptor. Relay owns tcp and closes it on each
  // way out.
  void Relay(int tcp) {
    int stop = listener_.stop_fd();
    int uds = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, socket_.data(), socket_.size());
    if (::connect(uds, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(uds);
      ::close(tcp);
      return;
    }
    ::fcntl(tcp, F_SETFL, ::fcntl(tcp, F_GETFL) | O_NONBLOCK);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, tcp);
    bool handshaken = false, client_done = false, engine_done = false;
    char buf[16384];
    while (!(client_done && engine_done)) {
      pollfd p[3] = {{tcp, POLLIN, 0}, {uds, static_cast<short>(engine_done ? 0 : POLLIN), 0}, {stop, POLLIN, 0}};
      // poll sees only the socket, not bytes that OpenSSL has already decrypted and holds in ssl.
      // If some are pending, waiting could block with data at hand, so poll is skipped and the
      // client side is marked readable.
      if (!handshaken || SSL_pending(ssl) == 0) {
        if (::poll(p, 3, -1) < 0 || p[2].revents != 0) break;
      } else {
        p[0].revents = POLLIN;
      }
      if (!handshaken) {
        int rc = SSL_accept(ssl);
        if (rc == 1) {
          handshaken = true;
        } else if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ && SSL_get_error(ssl, rc) != SSL_ERROR_WANT_WRITE) {
          // A fatal handshake error, such as a missing client certificate, ends the connection
          // before any byte is relayed to the engine.
          break;
        }
        continue;
      }
      if (p[0].revents != 0 && !client_done) {
        // Reads until OpenSSL wants more from the socket, passing each piece on to the engine.
        for (;;) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n > 0) {
            if (!httptest::WriteAll(uds, std::string_view(buf, static_cast<size_t>(n)))) client_done = true;
            continue;
          }
          int e = SSL_get_error(ssl, n);
          if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL) {
            // SSL_ERROR_ZERO_RETURN is the client's close_notify. Only the sending side towards
            // the engine is shut, so the output that follows the end of input still gets back. A
            // broken client connection takes the same path.
            client_done = true;
            ::shutdown(uds, SHUT_WR);
          }
          break;
        }
      }
      if (p[1].revents != 0) {
        ssize_t n = ::read(uds, buf, sizeof buf);
        // The engine has nothing more to send, so the connection is over whatever the client still
        // does.
        if (n <= 0) {
          engine_done = true;
          client_done = true;
          break;
        }
        size_t off = 0;
        while (off < static_cast<size_t>(n)) {
          // The socket does not block, so a write may have to be retried. off changes only on
          // success, so the retry passes the same buffer and length, as OpenSSL requires.
          int w = SSL_write(ssl, buf + off, static_cast<int>(n - off));
          if (w > 0) {
            off += static_cast<size_t>(w);
            continue;
          }
          int e = SSL_get_error(ssl, w);
          if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) break;
          // TLS may need to read before it can go on writing, so the wait is for the direction
          // that OpenSSL asked for.
          pollfd wp{tcp, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
          ::poll(&wp, 1, 1000);
        }
      }
    }
    // Sends close_notify, which lets the client tell a proper end of the stream from a cut
    // connection.
    SSL_shutdown(ssl);
    // Does not close tcp: a descriptor set with SSL_set_fd stays with the caller.
    SSL_free(ssl);
    ::close(uds);
    ::close(tcp);
  }

  peer::TempDir dir_;
  std::string socket_;
  SSL_CTX* ctx_ = nullptr;
  // Declared last and so destroyed first, before the path and the directory.
  httptest::Listener listener_;
};

TEST_F(EngineTest, TLSWithClientCertificates) {
  auto ca = httptest::TestCA::Make();
  TLSFront front(ca, daemon_->SocketPath());
  peer::TempDir certs;
  auto client_cert = ca.IssueClient("qo-engine-test");
  certs.Put("ca.pem", ca.cert_pem());
  certs.Put("cert.pem", client_cert.cert_pem);
  certs.Put("key.pem", client_cert.key_pem);
  std::map<std::string, std::string> env = {{"DOCKER_HOST", fmt::format("tcp://127.0.0.1:{}", front.port())},
                                            {"DOCKER_TLS_VERIFY", "1"},
                                            {"DOCKER_CERT_PATH", certs.str()}};
  // The settings come from the map and not from the process environment, which stays untouched. A
  // name that is not in the map reads as empty.
  auto client = Client::FromEnv({.getenv = [&](const char* n) { return env.contains(n) ? env[n] : std::string(); }});
  ASSERT_TRUE(client) << client.error().Message();
  auto version = (*client)->Version(ctx_);
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(version->Os, "linux");

  // Attach over TLS: close_notify ends the container's input.
  ContainerConfig cfg{.AttachStdin = true, .AttachStdout = true, .AttachStderr = true, .OpenStdin = true,
                      .StdinOnce = true};
  cfg.Image = image_;
  cfg.Cmd = {"sh", "-c", "tr a-z A-Z"};
  auto created = (*client)->ContainerCreate(ctx_, cfg);
  ASSERT_TRUE(created) << created.error().Message();
  auto conn = (*client)->ContainerAttach(ctx_, created->ID, {.stdin = true});
  ASSERT_TRUE(conn) << conn.error().Message();
  // Written before the start, unlike in the plain attach test: the bytes have to wait until tr
  // runs and reads them.
  ASSERT_TRUE((*conn)->Write("over tls\n"));
  ASSERT_TRUE((*client)->ContainerStart(ctx_, created->ID));
  // Over TLS this end of input travels as close_notify, which the front turns into a half-close of
  // the engine's socket.
  ASSERT_TRUE((*conn)->CloseWrite());
  auto got = Demux(**conn);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->stdout_data, "OVER TLS\n");

  // Without the CA the server is not trusted; without a client certificate
  // the front refuses.
  env["DOCKER_CERT_PATH"] = certs.Path("none");
  auto untrusted = Client::FromEnv({.getenv = [&](const char* n) { return env.contains(n) ? env[n] : std::string(); }});
  // Creating the client succeeds even with a certificate folder that was never made; the failure
  // is expected from the first request.
  ASSERT_TRUE(untrusted);
  auto refused = (*untrusted)->Version(ctx_);
  ASSERT_FALSE(refused);
  // The word ties the failure to certificates, so a refused connection or a wrong port would not
  // pass for it.
  EXPECT_NE(refused.error().Message().find("certificate"), std::string::npos) << refused.error().Message();
}

}  // namespace
}  // namespace qo::docker
