// `qo xrd generate`: a CompositeResourceDefinition (XRD) written into the
// project's APIs folder, its schema inferred from an example composite
// resource (XR) or claim, or converted from a SimpleSchema document or a
// ResourceGraphDefinition; then the project's language models are
// regenerated.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/project/project.h"
#include "internal/qoterm/printer.h"
#include "internal/schemas/manager/manager.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"
#include "sdk/apis/meta/meta.h"

namespace qo::cmd::xrd {

// An input document as read: an example XR or claim, or a SimpleSchema
// document (which also uses the printer columns).
struct InputYAML {
  std::string api_version;
  std::string kind;
  meta::ObjectMeta metadata;
  std::optional<json::Value> spec;
  std::optional<json::Value> status;
  std::vector<json::Value> additional_printer_columns;

  static constexpr std::string_view kName = "inputYAML";
  static constexpr auto kFields = json::Fields(
      json::Field(&InputYAML::api_version, "apiVersion", json::kOmitEmpty),
      json::Field(&InputYAML::kind, "kind", json::kOmitEmpty), json::Field(&InputYAML::metadata, "metadata"),
      json::Field(&InputYAML::spec, "spec", json::kOmitEmpty),
      json::Field(&InputYAML::status, "status", json::kOmitEmpty),
      json::Field(&InputYAML::additional_printer_columns, "additionalPrinterColumns", json::kOmitEmpty));
};

// A validated example with its inferred schema.
struct ParsedXRD {
  InputYAML input;  // spec without Crossplane's own fields
  std::string group;
  std::string version;
  std::string kind;
  std::string plural;
  std::string description;
  json::Value spec_props;
  json::Value status_props;
  json::Value raw_schema;  // the whole openAPIV3Schema
  bool has_namespace = false;
};

// Reads and checks the example `doc` and infers its schema; `plural`
// overrides the kind's English plural. Errors: "failed to unmarshal YAML",
// "invalid manifest: ..." (top-level keys, apiVersion, kind, metadata.name,
// spec), "failed to infer properties for spec|status: <cause>".
Result<ParsedXRD> ParseAndValidateXRD(std::string_view doc, std::string_view plural);

// The apiextensions.crossplane.io/v1 XRD of the example (a claim, having a
// namespace, gives an "x"-prefixed composite and claim names), as JSON.
Result<json::Value> NewXRDv1(std::string_view doc, std::string_view plural);
// The apiextensions.crossplane.io/v2 XRD of the example: scope Namespaced
// when it has a namespace, else Cluster; no claim names.
Result<json::Value> NewXRDv2(std::string_view doc, std::string_view plural);

struct GenerateCmd {
  std::string File;
  std::string CacheDir = "~/.qo/cache/";
  std::string Path;
  std::string Plural;
  std::string Output = "file";
  std::string Input = "xr";
  std::string ProjectFile = "morvane.yaml";

  static void Describe(qo::cli::Schema<GenerateCmd>& s);
  Status AfterApply(qo::cli::Context& pctx);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer);
  std::string Help() const;

  // The XRD of `doc` by --input, --plural and the project's version.
  Result<json::Value> NewXRD(std::string_view doc) const;

 private:
  fs::FsPtr proj_fs;
  fs::FsPtr apis_fs;
  std::string proj_dir;
  std::string apis_path;
  internal_project::WithVersion proj;
  std::string rel_file;
  std::shared_ptr<schemas::manager::Manager> sm;
};

}  // namespace qo::cmd::xrd
