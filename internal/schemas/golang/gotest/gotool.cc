/*
 * Writes Go source trees to disk and runs the gofmt and go binaries on them as child processes. A
 * test writes its tree first, then one of the two stub writers creates small modules below the
 * scratch folder and appends replace directives to the tree's go.mod, and only then can Go build
 * it without a network. Failures to start or finish a tool come back as error results, while a
 * failed copy of the tree is reported as a test assertion.
 */
#include "internal/schemas/golang/gotest/gotool.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/filesystem/filesystem.h"
#include "lib/ctx/ctx.h"
#include "lib/proc/proc.h"

namespace qo::schemas::golang::gotest {

namespace {

// JSONMerge as the runtime module offers it: `patch` merged into `data`
// (objects member by member, anything else replaced).
constexpr std::string_view kRuntimeStub = R"(package runtime

import "encoding/json"

func merge(a, b interface{}) interface{} {
	am, ok1 := a.(map[string]interface{})
	bm, ok2 := b.(map[string]interface{})
	if !ok1 || !ok2 {
		return b
	}
	for k, v := range bm {
		am[k] = merge(am[k], v)
	}
	return am
}

// JSONMerge merges patch into data.
func JSONMerge(data, patch json.RawMessage) (json.RawMessage, error) {
	var a, b interface{}
	if len(data) > 0 {
		if err := json.Unmarshal(data, &a); err != nil {
			return nil, err
		}
	}
	if err := json.Unmarshal(patch, &b); err != nil {
		return nil, err
	}
	return json.Marshal(merge(a, b))
}
)";

// Creates missing parent folders first, because opening an ofstream does not create them. An
// existing file is truncated and written anew.
void Put(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

void WriteTree(fs::Fs& tree, const std::string& dir) {
  std::filesystem::create_directories(dir);
  auto disk = fs::NewBasePathFs(fs::NewOsFs(), dir);
  auto st = filesystem::CopyFilesBetweenFs(tree, *disk);
  // ASSERT_TRUE leaves only this function, so a caller runs on after a failed copy unless it
  // checks for a fatal failure itself.
  ASSERT_TRUE(st) << st.error().Message();
}

Result<std::string> GofmtList(const std::string& gofmt, const std::string& dir) {
  proc::Command cmd{.args = {gofmt, "-l", dir}};
  auto res = QO_TRY(proc::Run(ctx::Background(), cmd));
  if (!res.state.Success()) return Fail("gofmt: " + res.state.String() + ": " + res.stderr_data);
  // gofmt -l exits with success even when it lists files, so a successful result proves nothing by
  // itself: the tree is in canonical form when the returned text is empty.
  return res.stdout_data + res.stderr_data;
}

void ReplaceRuntimeModules(const std::string& models, const std::string& scratch) {
  struct Stub {
    std::string module, folder, source;
  };
  const std::vector<Stub> stubs = {
      {"github.com/oapi-codegen/runtime", "runtime", std::string(kRuntimeStub)},
      {"github.com/apapsch/go-jsonmerge/v2", "jsonmerge", "package jsonmerge\n"},
      {"github.com/google/uuid", "uuid", "package uuid\n"},
  };
  // The leading newline keeps the first directive on its own line when go.mod does not end with
  // one.
  std::string replaces = "\n";
  for (const auto& s : stubs) {
    std::string dir = scratch + "/stubs/" + s.folder;
    Put(dir + "/go.mod", "module " + s.module + "\n\ngo 1.19\n");
    Put(dir + "/" + s.folder + ".go", s.source);
    replaces += "replace " + s.module + " => " + dir + "\n";
  }
  std::ofstream(models + "/go.mod", std::ios::app) << replaces;
}

std::string ReplaceWithStubs(const std::string& module_dir, const std::string& scratch,
                             const std::vector<StubModule>& stubs) {
  std::string replaces = "\n";
  for (const auto& s : stubs) {
    // The module path serves as the folder path, so its slashes become nested folders and two
    // different modules do not share one.
    std::string dir = scratch + "/stubs/" + s.module;
    Put(dir + "/go.mod", "module " + s.module + "\n\ngo 1.19\n");
    for (const auto& [path, text] : s.files) Put(dir + "/" + path, text);
    replaces += "replace " + s.module + " => " + dir + "\n";
  }
  std::ofstream(module_dir + "/go.mod", std::ios::app) << replaces;
  return replaces;
}

Result<std::string> Go(const std::string& go, const std::string& dir, const std::string& scratch,
                       std::vector<std::string> args) {
  proc::Command cmd;
  cmd.args = {go};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = dir;
  // GOPROXY=off makes a module that no replace directive covers an error instead of a download,
  // GOTOOLCHAIN=local stops go from switching to another toolchain, and GOWORK=off keeps a go.work
  // file in a parent folder out of the build.
  cmd.extra_env = {"GOPATH=" + scratch + "/gopath", "GOCACHE=" + scratch + "/gocache",
                   "GOMODCACHE=" + scratch + "/gomodcache", "GOFLAGS=-mod=mod", "GOPROXY=off", "GOSUMDB=off",
                   "GOTOOLCHAIN=local", "GO111MODULE=on", "GOWORK=off", "CGO_ENABLED=0",
                   "HOME=" + scratch};
  cmd.stderr_sink = proc::Sink::Stdout();
  auto res = QO_TRY(proc::Run(ctx::Background(), cmd));
  // The message names the subcommand through args[0], so args must hold at least one element.
  if (!res.state.Success()) return Fail("go " + args[0] + ": " + res.state.String() + ":\n" + res.stdout_data);
  return res.stdout_data;
}

}  // namespace qo::schemas::golang::gotest
