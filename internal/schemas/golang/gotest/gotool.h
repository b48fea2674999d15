// The Go toolchain as the judge of generated models in tests: gofmt says
// whether a tree is in canonical form, go vet and go test compile it
// against stand-ins of the runtime modules, offline, with every cache in a
// private folder.
#pragma once

#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "testing/peer/peer.h"

namespace qo::schemas::golang::gotest {

// Writes every file of `tree` below `dir` on disk.
void WriteTree(fs::Fs& tree, const std::string& dir);

// What `gofmt -l` lists below `dir` (files not in canonical form), or its
// error output when it fails.
Result<std::string> GofmtList(const std::string& gofmt, const std::string& dir);

// Prepares the module at `models` (a written tree with models/go.mod) for
// an offline build: stand-in modules for the runtime module and its
// dependencies are written below `scratch` and replace the real ones.
void ReplaceRuntimeModules(const std::string& models, const std::string& scratch);

// A stand-in of a Go module for offline builds: its path and its files
// (".go" sources by their path in the module; go.mod is written for it).
struct StubModule {
  std::string module;
  std::vector<std::pair<std::string, std::string>> files;
};

// Writes each stub below `scratch` and appends to the go.mod at `module_dir`
// a replace directive pointing its module at the stub. Returns the
// directives appended.
std::string ReplaceWithStubs(const std::string& module_dir, const std::string& scratch,
                             const std::vector<StubModule>& stubs);

// Runs `go args...` in `dir` with GOPATH, GOCACHE and GOMODCACHE below
// `scratch`, no proxy, no checksum database and -mod=mod. Returns the
// combined output; a failing run is an error holding it.
Result<std::string> Go(const std::string& go, const std::string& dir, const std::string& scratch,
                       std::vector<std::string> args);

}  // namespace qo::schemas::golang::gotest
