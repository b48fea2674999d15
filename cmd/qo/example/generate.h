// `qo example generate`: writes an example composite resource (XR) or claim
// into the project's examples folder, either from the answers to a few
// questions (with an empty spec) or filled from the schema of an XRD.
#pragma once

#include <memory>
#include <string>

#include "internal/project/project.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"

namespace qo::cmd::example {

// The accepted API versions of an example, in order.
const std::vector<std::string>& AcceptedAPIVersions();

struct GenerateCmd {
  std::string Path;
  std::string Output = "file";
  std::string Type;
  std::string Scope;
  std::string APIGroup;
  std::string APIVersion;
  std::string Kind;
  std::string Name;
  std::string Namespace;
  std::string XRDFilePath;
  std::string ProjectFile = "morvane.yaml";

  static void Describe(qo::cli::Schema<GenerateCmd>& s);
  Status AfterApply(qo::cli::Context& pctx);
  Status Run(qoterm::Printer& printer);
  std::string Help() const;

 private:
  // Where a failed question is reported: beside the example itself on
  // standard output, that is standard error.
  qoterm::Printer& Questions(qoterm::Printer& printer) const;
  Status ProcessInput(qoterm::Printer& printer);
  Status ProcessXRDFile(qoterm::Printer& printer);
  Status OutputResource(qoterm::Printer& printer, const json::Value& resource);
  Result<json::Value> ReadXRDFile();
  Result<json::Value> CreateCRDFromXRD(const json::Value& xrd);
  json::Value GenerateResourceFromCRD(const json::Value& crd, const json::Value& example) const;

  fs::FsPtr proj_fs;
  std::string proj_dir;
  std::string examples_path;
  internal_project::WithVersion proj;
  std::string rel_xrd_file_path;
  std::shared_ptr<qoterm::Printer> stderr_messages;
};

// The example of the questions' answers, or the first failed check
// ("compositeName is required", ..., the name and namespace checks).
Result<json::Value> CreateResource(std::string_view type, std::string_view kind, std::string_view group,
                                   std::string_view version, std::string_view name, std::string_view ns);
// The namespace to use ("default" when empty), or the failed DNS-label check.
Result<std::string> ValidateNameNamespace(std::string_view name, std::string_view ns);

}  // namespace qo::cmd::example
