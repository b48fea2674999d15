/*
 * Unpacks tar streams into an abstract file system, either whole or as one folder moved to a new
 * place. Both entry points take headers one at a time from a Reader, check the name, and let a
 * shared helper read the content from that same Reader before the next header is asked for. The
 * first failure ends the run, and what earlier entries wrote stays in place.
 */
#include "internal/tar/extract.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "lib/gofmt/quote.h"

namespace qo::tar {

namespace {

// The cleaned relative path of an entry name, or a refusal.
Result<std::string> SafeName(std::string_view name) {
  if (fs::IsAbs(name)) return Fail(fmt::format("refusing absolute path {}", gofmt::Quote(name)));
  // Cleaning first exposes hidden climbs: "a/../../b" becomes "../b" and is refused, while
  // "a/../b" becomes "b" and passes.
  std::string clean = fs::Clean(name);
  if (clean == ".." || clean.starts_with("../")) {
    return Fail(fmt::format("refusing path {} outside the destination", gofmt::Quote(name)));
  }
  return clean;
}

Status ExtractEntry(Reader& r, const Header& h, fs::Fs& fsys, const std::string& path) {
  fs::FileMode perm = static_cast<fs::FileMode>(h.mode) & fs::kModePerm;
  switch (h.typeflag) {
    case kTypeReg:
    case '\0': {
      // An archive may hold "x/y/z" without entries for "x" or "x/y".
      if (auto s = fsys.MkdirAll(fs::Dir(path), 0750); !s) return Fail(Wrap(s.error(), "failed to create parent directories"));
      auto f = fsys.OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, perm);
      if (!f) return Fail(Wrap(f.error(), "failed to create file"));
      std::string buf(64 * 1024, '\0');
      while (true) {
        auto n = r.Read(buf);
        if (!n) {
          (void)(*f)->Close();
          return Fail(Wrap(n.error(), "failed to copy file content"));
        }
        if (*n == 0) break;
        if (auto s = (*f)->Write(std::string_view(buf.data(), *n)); !s) {
          (void)(*f)->Close();
          return Fail(Wrap(s.error(), "failed to copy file content"));
        }
      }
      if (auto s = (*f)->Close(); !s) return Fail(Wrap(s.error(), "failed to close file"));
      return Ok();
    }
    case kTypeDir:
      // The owner keeps full access so that later entries can be written inside: 0555 becomes
      // 0755.
      if (auto s = fsys.MkdirAll(path, perm | 0700); !s) return Fail(Wrap(s.error(), "failed to create directory"));
      return Ok();
    default:
      return Fail("unsupported file type");
  }
}

}  // namespace

Status ExtractAll(Source& in, fs::Fs& fsys) {
  Reader r(in);
  while (true) {
    auto h = r.Next();
    if (!h) return Fail(Wrap(h.error(), "failed to read tar entry"));
    if (!*h) return Ok();
    const Header& hdr = **h;
    // QO_TRY returns from the lambda, not from the loop, so a refused name and a failed write get
    // the same prefix.
    auto extract = [&]() -> Status {
      std::string path = QO_TRY(SafeName(hdr.name));
      return ExtractEntry(r, hdr, fsys, path);
    };
    if (auto s = extract(); !s) return Fail(Wrapf(s.error(), "failed to extract {}", gofmt::Quote(hdr.name)));
  }
}

Status ExtractTo(Source& in, fs::Fs& fsys, std::string_view prefix, std::string_view dest) {
  Reader r(in);
  int extracted = 0;
  while (true) {
    auto h = r.Next();
    if (!h) return Fail(Wrap(h.error(), "failed to read entry"));
    if (!*h) break;
    const Header& hdr = **h;
    std::string name = hdr.name;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    std::string path;
    std::string rest;
    // With prefix "report" and dest "out", "report/a" goes to "out/a", while "report1/a" lacks the
    // slash after the prefix and is skipped.
    if (name == prefix) {
      path = std::string(dest);
    } else if (name.starts_with(std::string(prefix) + "/")) {
      rest = name.substr(prefix.size() + 1);
      path = fs::Join(dest, rest);
    } else {
      continue;
    }
    auto extract = [&]() -> Status {
      // Checked before joining, since Join cleans a climb away: "out" with "../b" would become a
      // plain "b".
      if (!rest.empty()) QO_TRY(SafeName(rest));
      return ExtractEntry(r, hdr, fsys, path);
    };
    if (auto s = extract(); !s) {
      return Fail(Wrapf(s.error(), "failed to extract {} to {}", gofmt::Quote(hdr.name), gofmt::Quote(path)));
    }
    ++extracted;
  }
  if (extracted == 0) return Fail("not found");
  return Ok();
}

}  // namespace qo::tar
