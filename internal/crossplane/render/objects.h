// The Kubernetes and Crossplane objects a local render reads and sends.
//
// Free-form objects (the composite resource, observed, required and
// applied resources, the XRD) are plain JSON values (json::Value objects).
// The typed ones below keep the fields their users read and carry every
// other key through `extra`, so that sending one to the renderer loses
// nothing that was written in the file.
#pragma once

#include <map>
#include <string>

#include "lib/json/record.h"
#include "sdk/apis/meta/meta.h"

namespace qo::crossplane::render {

// A Crossplane package object of group pkg.crossplane.io, version v1: the
// unit of a render's function set. Only the name, the annotations and
// spec.package are read.
struct FunctionSpec {
  std::string package;
  std::map<std::string, json::Value> extra;

  static constexpr std::string_view kName = "FunctionSpec";
  static constexpr auto kFields = json::Fields(json::Field(&FunctionSpec::package, "package", json::kOmitEmpty),
                                               json::Extra(&FunctionSpec::extra));
};

struct Function {
  std::string api_version = "pkg.crossplane.io/v1";
  std::string kind = "Function";
  meta::ObjectMeta metadata;
  FunctionSpec spec;

  static constexpr std::string_view kName = "Function";
  static constexpr auto kFields = json::Fields(
      json::Field(&Function::api_version, "apiVersion", json::kOmitEmpty),
      json::Field(&Function::kind, "kind", json::kOmitEmpty), json::Field(&Function::metadata, "metadata"),
      json::Field(&Function::spec, "spec"));
};

// A Composition of group apiextensions.crossplane.io, version v1. Its spec
// (the pipeline) is passed to the renderer as written.
struct Composition {
  std::string api_version;
  std::string kind;
  meta::ObjectMeta metadata;
  json::Value spec;
  std::map<std::string, json::Value> extra;

  static constexpr std::string_view kName = "Composition";
  static constexpr auto kFields = json::Fields(
      json::Field(&Composition::api_version, "apiVersion", json::kOmitEmpty),
      json::Field(&Composition::kind, "kind", json::kOmitEmpty), json::Field(&Composition::metadata, "metadata"),
      json::Field(&Composition::spec, "spec", json::kOmitEmpty), json::Extra(&Composition::extra));
};

// A Kubernetes Secret (core group, version v1), handed to functions as
// credentials. `data` holds the base64 text as written.
struct Secret {
  std::string api_version;
  std::string kind;
  meta::ObjectMeta metadata;
  std::map<std::string, std::string> data;
  std::map<std::string, std::string> string_data;
  std::string type;
  std::map<std::string, json::Value> extra;

  static constexpr std::string_view kName = "Secret";
  static constexpr auto kFields = json::Fields(
      json::Field(&Secret::api_version, "apiVersion", json::kOmitEmpty),
      json::Field(&Secret::kind, "kind", json::kOmitEmpty), json::Field(&Secret::metadata, "metadata"),
      json::Field(&Secret::data, "data", json::kOmitEmpty),
      json::Field(&Secret::string_data, "stringData", json::kOmitEmpty),
      json::Field(&Secret::type, "type", json::kOmitEmpty), json::Extra(&Secret::extra));
};

// An Operation of group ops.crossplane.io, version v1alpha1.
struct Operation {
  std::string api_version;
  std::string kind;
  meta::ObjectMeta metadata;
  json::Value spec;
  json::Value status;
  std::map<std::string, json::Value> extra;

  static constexpr std::string_view kName = "Operation";
  static constexpr auto kFields = json::Fields(
      json::Field(&Operation::api_version, "apiVersion", json::kOmitEmpty),
      json::Field(&Operation::kind, "kind", json::kOmitEmpty), json::Field(&Operation::metadata, "metadata"),
      json::Field(&Operation::spec, "spec", json::kOmitEmpty),
      json::Field(&Operation::status, "status", json::kOmitEmpty), json::Extra(&Operation::extra));
};

}  // namespace qo::crossplane::render
