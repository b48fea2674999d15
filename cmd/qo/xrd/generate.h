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
struct inputYAML {
  std::string api_version;
  std::string kind;
  meta::ObjectMeta metadata;
  std::optional<json::Value> spec;
  std::optional<json::Value> status;
  std::vector<json::Value> additional_printer_columns;

  static constexpr std::string_view kName = "inputYAML";
  static constexpr auto kFields = json::Fields(
      json::Field(&inputYAML::api_version, "apiVersion", json::kOmitEmpty),
      json::Field(&inputYAML::kind, "kind", json::kOmitEmpty), json::Field(&inputYAML::metadata, "metadata"),
      json::Field(&inputYAML::spec, "spec", json::kOmitEmpty),
      json::Field(&inputYAML::status, "status", json::kOmitEmpty),
      json::Field(&inputYAML::additional_printer_columns, "additionalPrinterColumns", json::kOmitEmpty));
};

// A validated example with its inferred schema.
struct parsedXRD {
  inputYAML input;  // spec without Crossplane's own fields
  std::string group;
  std::string version;
  std::string kind;
  std::string plural;
  std::string description;
  json::Value specProps;
  json::Value statusProps;
  json::Value rawSchema;  // the whole openAPIV3Schema
  bool hasNamespace = false;
};

// Reads and checks the example `doc` and infers its schema; `plural`
// overrides the kind's English plural. Errors: "failed to unmarshal YAML",
// "invalid manifest: ..." (top-level keys, apiVersion, kind, metadata.name,
// spec), "failed to infer properties for spec|status: <cause>".
Result<parsedXRD> parseAndValidateXRD(std::string_view doc, std::string_view plural);

// The apiextensions.crossplane.io/v1 XRD of the example (a claim, having a
// namespace, gives an "x"-prefixed composite and claim names), as JSON.
Result<json::Value> newXRDv1(std::string_view doc, std::string_view plural);
// The apiextensions.crossplane.io/v2 XRD of the example: scope Namespaced
// when it has a namespace, else Cluster; no claim names.
Result<json::Value> newXRDv2(std::string_view doc, std::string_view plural);

struct generateCmd {
  std::string File;
  std::string CacheDir = "~/.qo/cache/";
  std::string Path;
  std::string Plural;
  std::string Output = "file";
  std::string Input = "xr";
  std::string ProjectFile = "morvane.yaml";

  static void Describe(qo::cli::Schema<generateCmd>& s);
  Status AfterApply(qo::cli::Context& pctx);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer);
  std::string Help() const;

  // The XRD of `doc` by --input, --plural and the project's version.
  Result<json::Value> newXRD(std::string_view doc) const;

 private:
  fs::FsPtr projFS;
  fs::FsPtr apisFS;
  std::string projDir;
  std::string apisPath;
  internal_project::WithVersion proj;
  std::string relFile;
  std::shared_ptr<schemas::manager::Manager> sm;
};

}  // namespace qo::cmd::xrd
