// Writing a kubeconfig context into the user's kubeconfig, and the
// last-context file from which `qo ctx -` swaps back.
//
//   auto writer = kubewriter::NewFileWriter(qo_ctx, /*file_override=*/"", "morvane");
//   QO_TRY(writer->Write(ctx, one_context_kubeconfig));
//
// The file writer merges the incoming kubeconfig's current context (with its
// cluster and user) into the output kubeconfig under one name, keeps a
// replaced current context of that name as "<name>-previous", checks that
// the new server answers, saves, and records the name of the context that
// was current before in ~/.kube/kubectx. Nothing is saved when loading,
// merging or the probe fail; every file is replaced in one step.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "internal/morvane/context.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/kube/kubeconfig/loader.h"
#include "lib/kube/kubeconfig/model.h"

namespace qo::kubewriter {

// The suffix of the context kept when the current context is replaced.
inline constexpr std::string_view kPreviousSuffix = "-previous";
// The environment variable holding the time limit of ingress reads and of
// the probe of a written context.
inline constexpr std::string_view kIngressTimeoutEnv = "QO_CTX_INGRESS_TIMEOUT";
inline constexpr std::chrono::seconds kDefaultIngressTimeout{2};

// The time limit from QO_CTX_INGRESS_TIMEOUT (Go duration text such as
// "500ms" or "5s"), else 2 seconds. An unparsable value fails with
// "invalid QO_CTX_INGRESS_TIMEOUT: CAUSE".
Result<std::chrono::nanoseconds> IngressTimeout();

class ContextWriter {
 public:
  virtual ~ContextWriter() = default;
  // Writes the current context of `config` (with its cluster and user).
  virtual Status Write(const ctx::Ctx& ctx, const kubeconfig::Config& config) = 0;
};

// Does nothing and succeeds.
class NopWriter : public ContextWriter {
 public:
  Status Write(const ctx::Ctx&, const kubeconfig::Config&) override { return Ok(); }
};

// The result of MergeConfigs.
struct Merged {
  kubeconfig::Config config;
  // The name to record as the previous context.
  std::string previous;
};

// Merges the current context of `in` (with its cluster and user, all
// renamed to `target`, or to in's current-context name when `target` is
// empty) into a copy of `out`, which then has it as current context. When
// the context named `target` is out's current context, it is first kept
// (with its cluster and user) as "<target>-previous", which becomes the
// name to record; otherwise out's current-context name is. Errors: "context
// %q not found in kubeconfig", "cluster %q not found in kubeconfig",
// "authinfo %q not found in kubeconfig".
Result<Merged> MergeConfigs(const kubeconfig::Config& out, const kubeconfig::Config& in, std::string target);

// Asks the server of config's current context for its version within
// IngressTimeout(); any error is returned.
Status VerifyKubeConfig(const ctx::Ctx& ctx, const kubeconfig::Config& config);

// The last-context file: ~/.kube/kubectx, one context name without a line
// end. Both fail with "HOME or USERPROFILE environment variable not set"
// when no home folder is known.
Result<std::string> LastContextPath();
// The recorded name as stored (nothing trimmed); empty when there is no file.
Result<std::string> ReadLastContext();
// Replaces the file's content with `name` (mode 0644), creating the folder
// (0755; "failed to create parent directories: CAUSE").
Status WriteLastContext(const std::string& name);

class FileWriter : public ContextWriter {
 public:
  using LastContextFunc = std::function<Status(const std::string&)>;
  using VerifyFunc = std::function<Status(const ctx::Ctx&, const kubeconfig::Config&)>;
  // Changes the kubeconfig of the access under its locks: `change` edits
  // the config as read then, and the differences are saved.
  using ModifyConfigFunc = std::function<Status(const kubeconfig::PathOptions&,
                                                const std::function<Status(kubeconfig::Config&)>& change,
                                                bool relativize)>;

  // Writes into `file_override` when it is not empty (a missing file counts
  // as empty and is created), else into the files of the Context's
  // kubeconfig loader (--kubeconfig, else KUBECONFIG or ~/.kube/config).
  // `kube_context` empty keeps the incoming context's name.
  FileWriter(std::shared_ptr<morvane::Context> qo_ctx, std::string file_override, std::string kube_context);

  // Loads the output kubeconfig, merges (MergeConfigs), probes the merged
  // current context, merges again into the kubeconfig as read under its
  // locks and saves that, then records the previous context name (a
  // failure to record it is ignored).
  Status Write(const ctx::Ctx& ctx, const kubeconfig::Config& config) override;

  // For tests: replace the probe, the recorder and the saving step.
  void SetVerifyFunc(VerifyFunc f) { verify_ = std::move(f); }
  void SetLastContextFunc(LastContextFunc f) { write_last_context_ = std::move(f); }
  void SetModifyConfigFunc(ModifyConfigFunc f) { modify_config_ = std::move(f); }

 private:
  Result<kubeconfig::Config> LoadOutputKubeconfig() const;
  kubeconfig::PathOptions OutputAccess() const;

  std::shared_ptr<morvane::Context> qo_ctx_;
  std::string file_override_;
  std::string kube_context_;
  LastContextFunc write_last_context_;
  VerifyFunc verify_;
  ModifyConfigFunc modify_config_;
};

std::shared_ptr<FileWriter> NewFileWriter(std::shared_ptr<morvane::Context> qo_ctx, std::string file_override,
                                          std::string kube_context);

}  // namespace qo::kubewriter
