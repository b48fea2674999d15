// The git and web sources.
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/schemas/sources/sources.h"
#include "lib/fs/temp.h"
#include "lib/http/client.h"
#include "lib/http/url.h"

namespace qo::schemas::sources {
namespace {

namespace stdfs = std::filesystem;

constexpr int kCloneAttempts = 3;

// A private folder for one clone, removed with everything in it.
class CloneDir {
 public:
  static Result<CloneDir> Make() {
    auto made = fs::MakeUserTempDir("schema-git-");
    if (!made) return Fail(Wrap(made.error(), "create clone folder"));
    return CloneDir(*made);
  }
  CloneDir(CloneDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  CloneDir& operator=(CloneDir&&) = delete;
  ~CloneDir() {
    std::error_code ec;
    if (!path_.empty()) stdfs::remove_all(path_, ec);
  }
  // Where the clone goes (the private folder itself stays 0700).
  std::string Tree() const { return (path_ / "tree").string(); }

 private:
  explicit CloneDir(stdfs::path p) : path_(std::move(p)) {}
  stdfs::path path_;
};

const fs::UserFileKind kDocumentKind{"schema document", kMaxDocumentSize};

bool IsHex40(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

class GitSource final : public Source {
 public:
  GitSource(project::v2alpha1::APIGitReference ref, std::shared_ptr<const git::Cloner> cloner,
            std::shared_ptr<const git::AuthProvider> auth, std::string proxy, SourceType type)
      : ref_(std::move(ref)), cloner_(std::move(cloner)), auth_(std::move(auth)), proxy_(std::move(proxy)),
        type_(std::move(type)) {}

  std::string ID() const override {
    std::string id = "git://" + git::RedactURL(ref_.repository);
    if (!ref_.path.empty()) id += "/" + ref_.path;
    return id;
  }
  SourceType Type() const override { return type_; }

  Result<std::string> Version(const ctx::Ctx& ctx) override {
    if (commit_.empty()) QO_TRY(Resources(ctx));
    return commit_;
  }

  Result<fs::FsPtr> Resources(const ctx::Ctx& ctx) override {
    if (fs_) return fs_;
    std::optional<Error> last;
    for (int attempt = 1; attempt <= kCloneAttempts; ++attempt) {
      QO_TRY(ctx.Check());
      auto dir = QO_TRY(CloneDir::Make());
      auto head = cloner_->CloneRepository(ctx, dir.Tree(), *auth_,
                                           {.Repo = ref_.repository,
                                            .RefName = NormalizeRef(ref_.ref),
                                            .Path = ref_.path,
                                            .ProxyURL = proxy_});
      if (!head) {
        // A clone that ended because the run was cancelled is not retried.
        QO_TRY(ctx.Check());
        last = Wrapf(head.error(), "clone attempt {} failed", attempt);
        continue;
      }
      auto tree = fs::NewBasePathFs(fs::NewOsFs(), dir.Tree());
      if (auto st = Verify(*tree); !st) {
        last = Wrapf(st.error(), "verification failed after attempt {}", attempt);
        continue;
      }
      auto mem = fs::NewMemMapFs();
      if (auto st = CopyTree(*tree, *mem); !st) return Fail(Wrap(st.error(), "failed to copy files from git repository"));
      commit_ = head->hash;
      fs_ = mem;
      return fs_;
    }
    return Fail(Wrapf(*last, "failed to clone repository {} after {} attempts", git::RedactURL(ref_.repository),
                      kCloneAttempts));
  }

 private:
  std::string Root() const { return ref_.path.empty() ? "." : fs::Clean(ref_.path); }

  Status Verify(fs::Fs& tree) const {
    auto entries = tree.ReadDir(Root());
    if (!entries) return Fail(Wrapf(entries.error(), "cannot read cloned path {}", ref_.path));
    if (entries->empty()) return Fail(Errorf("no files found in cloned path {}", ref_.path));
    return Ok();
  }

  // Every file below the clone's path (git's own folder left out) at the
  // same relative path in `out`.
  Status CopyTree(fs::Fs& tree, fs::Fs& out) const {
    return fs::Walk(tree, Root(), [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
      if (err) return Fail(*err);
      if (info->IsDir()) return fs::Base(path) == ".git" ? Fail(fs::SkipDir()) : Ok();
      if (!info->IsRegular()) return Ok();
      auto data = fs::ReadUserFile(tree, path, kDocumentKind);
      if (!data) return Fail(Wrapf(data.error(), "in repository {}", git::RedactURL(ref_.repository)));
      std::string dir = fs::Dir(path);
      if (dir != "." && !dir.empty()) QO_TRY(out.MkdirAll(dir, 0755));
      return fs::WriteFile(out, path, *data, 0644);
    });
  }

  project::v2alpha1::APIGitReference ref_;
  std::shared_ptr<const git::Cloner> cloner_;
  std::shared_ptr<const git::AuthProvider> auth_;
  std::string proxy_;
  SourceType type_;
  fs::FsPtr fs_;
  std::string commit_;
};

class HTTPSource final : public Source {
 public:
  HTTPSource(project::v2alpha1::APIHTTPReference ref, SourceType type)
      : ref_(std::move(ref)), type_(std::move(type)), client_(http::Options{.timeout = std::chrono::seconds(60)}) {}

  std::string ID() const override { return "http://" + Shown(); }
  SourceType Type() const override { return type_; }

  Result<std::string> Version(const ctx::Ctx& ctx) override {
    auto fsys = QO_TRY(Resources(ctx));
    return CalculateFilesystemHash(*fsys, type_);
  }

  Result<fs::FsPtr> Resources(const ctx::Ctx& ctx) override {
    if (fs_) return fs_;
    auto u = http::Parse(ref_.url);
    if (!u) return Fail(Wrap(RedactedError(u.error()), "invalid URL"));
    std::string scheme(u->scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") return Fail(Errorf("unsupported URL scheme: {}", scheme));
    u->set_scheme(scheme);

    std::string body;
    int64_t declared = -1;
    int status = 0;
    bool too_large = false;
    auto resp = client_.Stream(
        ctx, {.method = "GET", .url = std::string(u->buffer())},
        [&](std::string_view chunk) -> Status {
          if (status != 200) return Ok();  // only the status is reported
          if (static_cast<int64_t>(body.size() + chunk.size()) > kMaxDocumentSize) {
            too_large = true;
            return Fail("content too large");
          }
          body.append(chunk);
          return Ok();
        },
        [&](const http::Response& head) -> Status {
          status = head.status_code;
          if (status != 200) return Ok();
          if (auto cl = head.header.Get("Content-Length"); !cl.empty()) {
            declared = std::strtoll(cl.c_str(), nullptr, 10);
            if (declared > kMaxDocumentSize) return Fail("content too large");
          }
          return Ok();
        });
    if (declared > kMaxDocumentSize) {
      return Fail(Errorf("content too large: {} bytes (max: {}) at {}", declared, kMaxDocumentSize, Shown()));
    }
    if (too_large) {
      return Fail(Errorf("content too large: more than {} bytes (max: {}) at {}", kMaxDocumentSize, kMaxDocumentSize,
                         Shown()));
    }
    if (!resp) return Fail(Wrap(resp.error(), "failed to fetch URL"));
    if (resp->status_code != 200) return Fail(Errorf("unexpected status code: {}", resp->status_code));

    auto mem = fs::NewMemMapFs();
    if (auto st = fs::WriteFile(*mem, HTTPFilename(ref_.url, type_), body, 0644); !st) {
      return Fail(Wrap(st.error(), "failed to write content to filesystem"));
    }
    fs_ = mem;
    return fs_;
  }

 private:
  // The address as it may be shown: a password replaced.
  std::string Shown() const {
    auto u = http::Parse(ref_.url);
    return u ? http::Redacted(*u) : std::string("(invalid URL)");
  }
  // Parse errors quote the text they were given: show it redacted.
  Error RedactedError(const Error& err) const {
    std::string msg = err.Message();
    if (auto at = ref_.url.find('@'); at != std::string::npos) {
      if (auto pos = msg.find(ref_.url); pos != std::string::npos) msg.replace(pos, ref_.url.size(), "(address hidden)");
    }
    return New(msg);
  }

  project::v2alpha1::APIHTTPReference ref_;
  SourceType type_;
  http::Client client_;
  fs::FsPtr fs_;
};

}  // namespace

std::string NormalizeRef(std::string_view ref) {
  if (ref.empty()) return "refs/heads/main";
  if (IsHex40(ref)) return std::string(ref);
  if (ref.size() > 5 && ref.starts_with("refs/")) return std::string(ref);
  bool version_tag = std::isdigit(static_cast<unsigned char>(ref[0])) ||
                     (ref.size() > 1 && ref[0] == 'v' && std::isdigit(static_cast<unsigned char>(ref[1])));
  if (version_tag) return "refs/tags/" + std::string(ref);
  return "refs/heads/" + std::string(ref);
}

std::string HTTPFilename(std::string_view url, std::string_view type) {
  std::string path;
  if (auto u = http::Parse(url)) path = std::string(u->path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty()) return fs::Base(path);
  if (url.find("yaml") != std::string_view::npos || url.find("yml") != std::string_view::npos) return "crd.yaml";
  if (type == kSourceTypeOpenAPI) return "openapi.json";
  return "crd";
}

SourcePtr NewGitSource(project::v2alpha1::APIGitReference ref, std::shared_ptr<const git::Cloner> cloner,
                       std::shared_ptr<const git::AuthProvider> auth, std::string proxy_url, SourceType type) {
  return std::make_shared<GitSource>(std::move(ref), std::move(cloner), std::move(auth), std::move(proxy_url),
                                     std::move(type));
}

SourcePtr NewHTTPSource(project::v2alpha1::APIHTTPReference ref, SourceType type) {
  return std::make_shared<HTTPSource>(std::move(ref), std::move(type));
}

}  // namespace qo::schemas::sources
