/*
 * Finds the render program next to the running executable and execs it with the argument list read
 * back from procfs, changing only the first argument. When the exec succeeds, nothing after it
 * runs.
 */
#include "cmd/qo/rendercmd/program.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/fs/fs.h"
#include "lib/gofmt/quote.h"

namespace qo::cmd::rendercmd {

std::string RenderProgramPath() {
  auto exe = fs::Executable();
  if (!exe) return kRenderProgram;
  return fs::Dir(*exe) + "/" + kRenderProgram;
}

Status ExecRenderProgram() {
  std::string path = RenderProgramPath();
  // The arguments exactly as this process got them (the kernel keeps them,
  // NUL-separated), so the program sees the same command line.
  std::string raw;
  if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) raw.append(buf, n);
    std::fclose(f);
  }
  std::vector<std::string> args;
  for (size_t at = 0; at < raw.size();) {
    // Empty arguments survive: the bytes `qo\0\0x\0` give "qo", "" and "x".
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  if (args.empty()) args.push_back(path);
  args[0] = path;
  std::vector<char*> argv;
  // These pointers reach into the strings of `args`, which must stay unchanged until the exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An exec discards unwritten stdio buffers, so they are flushed first.
  std::fflush(nullptr);
  ::execv(path.c_str(), argv.data());
  return Fail(fmt::format("cannot start the render program {}: {}", gofmt::Quote(path), std::strerror(errno)));
}

}  // namespace qo::cmd::rendercmd
