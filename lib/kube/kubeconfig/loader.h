// Finding, loading and merging kubeconfig files, and writing changes back
// to the files they came from, with kubectl's rules.
//
//   auto rules = kubeconfig::LoadingRules::FromEnvironment();   // KUBECONFIG or ~/.kube/config
//   rules.explicit_path = flag_value;                           // --kubeconfig, when given
//   Config merged = QO_TRY(kubeconfig::LoadMerged(*fs, rules));
//
// Merging: files are read in order; for every named cluster, user, context
// and extension the first file that has it wins (whole entries, never
// fields), and so does the first non-empty current-context and the first
// set preference. Each entry remembers the file it came from in its
// `location_of_origin`.
#pragma once

#include <functional>

#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/kube/kubeconfig/model.h"

namespace qo::kubeconfig {

// The variable holding a ":"-separated list of kubeconfig files.
inline constexpr std::string_view kRecommendedConfigPathEnvVar = "KUBECONFIG";

// "$HOME/.kube/config" (the home folder from HOME, else the password
// database); empty when no home folder is known.
std::string RecommendedHomeFile();

// The entries of a KUBECONFIG value: split at ":", empty entries dropped,
// repeated entries kept once (the first).
std::vector<std::string> SplitPathList(std::string_view value);

struct LoadingRules {
  // A file that must exist; when set, the only file read.
  std::string explicit_path;
  // Files read in order when there is no explicit path; missing ones are
  // skipped.
  std::vector<std::string> precedence;
  // Make relative paths inside each file (certificate, key and token files,
  // exec commands containing "/") relative to the file's folder.
  bool resolve_paths = true;

  // KUBECONFIG's files when the variable is set and names any, else the
  // recommended home file.
  static LoadingRules FromEnvironment();
  // The files that are read, in order.
  std::vector<std::string> Files() const;
};

// The largest kubeconfig file read.
inline constexpr fs::UserFileKind kKubeconfigFileKind{"kubeconfig file", 64 << 20};

// Reads one file (a regular file of at most kKubeconfigFileKind's size,
// fs::ReadUserFile); entries get `path` as their origin. A missing file is
// an error of kind fs::kNotExist; others are returned as they are.
Result<Config> LoadFromFile(fs::Fs& fs, const std::string& path);

// Loads and merges the files of `rules`. A missing explicit file fails
// ("stat X: no such file or directory"); a file that cannot be read or
// parsed fails with `error loading config file "X": cause` (several such
// errors together as "[a, b]"). No files at all give an empty config.
Result<Config> LoadMerged(fs::Fs& fs, const LoadingRules& rules);

// Makes the relative paths of every entry absolute against the folder of
// the entry's origin (entries without an origin are left alone).
Status ResolveLocalPaths(Config& config);

// Writes `config` to `path` as kubectl does: the folder is created (0755)
// when missing; the file is replaced in one step (fs::WriteUserFile: a link
// stays a link and its target is written, an existing file keeps its mode,
// a new one gets 0600).
Status WriteToFile(fs::Fs& fs, const Config& config, const std::string& path);

// ---------------------------------------------------------------------------
// Writing changes back (kubectl's config commands).

// Where a config was loaded from, for writing changes back.
struct PathOptions {
  // --kubeconfig: read and written alone.
  std::string explicit_file;
  // The files of KUBECONFIG (see SplitPathList).
  std::vector<std::string> env_files;
  // The default file when neither is given.
  std::string global_file;

  static PathOptions FromEnvironment(std::string explicit_file = "");

  bool IsExplicitFile() const { return !explicit_file.empty(); }
  // The files read, in order.
  std::vector<std::string> LoadingPrecedence() const;
  // The file that receives new entries and settings: the explicit file; the
  // only KUBECONFIG file, or the first of them that exists, or else the
  // last; or the global file.
  Result<std::string> DefaultFilename(fs::Fs& fs) const;
  // The merged config as stored (relative paths kept as written), which
  // ModifyConfig compares changes against.
  Result<Config> StartingConfig(fs::Fs& fs) const;
};

// Writes the differences between the starting config of `options` and
// `changed` back: a changed or new entry to the file it came from (its
// origin), or the default file when it has none; a removed entry from the
// file it came from; a new current-context to the explicit or else the
// default file, a cleared one in the first file that sets one; changed preferences
// and top-level extensions to the default file. Files without changes are
// not touched. `changed` should be derived from StartingConfig (not from a
// config whose paths were resolved). With `relativize_paths`, absolute
// local paths of written entries inside the destination's folder are
// stored relative to it. Every file of the loading precedence is locked
// (fs::LockFile, `<file>.lock` as kubectl takes it) from before the
// starting config is read until the last write; a change another writer
// made after `changed` was read is still overwritten (as with kubectl):
// ModifyConfigWith avoids that.
Status ModifyConfig(fs::Fs& fs, const PathOptions& options, const Config& changed, bool relativize_paths);

// A read-modify-write under the locks of ModifyConfig: reads the starting
// config, lets `change` edit a copy (an error of it is returned and nothing
// is written) and writes the differences back as ModifyConfig does, so
// that no other writer's change is lost in between.
Status ModifyConfigWith(fs::Fs& fs, const PathOptions& options, const std::function<Status(Config&)>& change,
                        bool relativize_paths);

// ---------------------------------------------------------------------------
// Views of a config.

// Keeps only the current context, its cluster and its user. Fails with
// "current-context must exist in order to minify" or "cannot locate context
// NAME".
Status MinifyConfig(Config& config);

// Replaces certificate and key file paths by the files' contents (read
// relative to each entry's origin), so the config stands alone. Fails when
// an entry has both a path and data, or a file cannot be read.
Status FlattenConfig(fs::Fs& fs, Config& config);

// Command-line overrides of a loaded config.
struct Overrides {
  std::string current_context;  // --context / --kubecontext
  std::string namespace_;       // --namespace
};

// `config` with the overrides applied: the current context replaced, and
// the namespace set on that context when it exists.
Config ApplyOverrides(Config config, const Overrides& overrides);

}  // namespace qo::kubeconfig
