// KCL schemas written from OpenAPI v3 documents, in process.
//
// Every schema of components/schemas becomes one file named after the
// schema's dotted name (io.k8s.api.core.v1.Pod → io/k8s/api/core/v1/Pod.k)
// below "models", beside a "kcl.mod" that makes "models" a KCL module. The
// Kubernetes names are known: references into other Kubernetes packages
// import them under short aliases (coreV1, v1 for the meta types), and a
// few Kubernetes types map to plain KCL types (IntOrString, Quantity, Time,
// RawExtension).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"

namespace qo::schemas::kcl {

// Schema name to schema (a components/schemas table), merged over the
// documents of one source.
using SchemaTable = std::map<std::string, json::Value>;

// The tree "models/..." of KCL files for the OpenAPI documents ("*.json",
// any case) of `input`, or null when no document holds schemas. Files that
// are not JSON objects are skipped. Fails with "failed to walk OpenAPI
// filesystem" when the input cannot be read.
Result<fs::FsPtr> GenerateKCLFromOpenAPI(const ctx::Ctx& ctx, fs::Fs& input);

// The text of the KCL file for schema `name` of `table`; `version` is the
// program version written into the header. References are read through
// `table`.
std::string GenerateKCLFile(std::string_view name, const json::Value& schema, const SchemaTable& table,
                            std::string_view version);

// The file of schema `name` below "models": every dotted piece but the last
// a folder, the last with ".k".
std::string ToKCLFileName(std::string_view name);

// The alias under which package `pkg` is imported (coreV1, v1, runtime, ...).
std::string GetImportAlias(std::string_view pkg);

// Sets the apiVersion and kind defaults of a schema that carries
// x-kubernetes-group-version-kind, and makes both required.
void ProcessKCLSchemaDefaults(json::Value& schema);

// The KCL literal of a JSON default: True/False, a quoted string, numbers as
// Go prints a float64 (3, 0.5, 1e+06), lists and objects as KCL literals.
std::string FormatDefaultValue(const json::Value& v);

}  // namespace qo::schemas::kcl
