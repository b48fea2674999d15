// Request bodies in the Kubernetes protobuf encoding ("k8s\0" and a
// runtime.Unknown envelope), as kubectl's typed clients send them, read into
// the JSON form of the object. Only the kinds those clients create
// are known: ConfigMap, Secret, Namespace and ServiceAccount (core/v1);
// others fail with kUnknownProtobufKind.
#pragma once

#include <string_view>

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::apiserver {

// Bodies of other kinds (which the server then refuses as an unsupported
// media type).
inline constexpr ErrorKind kUnknownProtobufKind{"apiserver.UnknownProtobufKind"};

// The object in `body`, with apiVersion and kind from the envelope.
Result<json::Value> DecodeProtobuf(std::string_view body);

}  // namespace qo::apiserver
