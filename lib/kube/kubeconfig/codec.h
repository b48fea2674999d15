// Reading and writing kubeconfig documents.
//
//   Config c = QO_TRY(kubeconfig::Load(text));         // YAML or JSON
//   std::string yaml = QO_TRY(kubeconfig::Write(c));    // as kubectl writes it
//
// Reading follows kubectl: a document without apiVersion and kind reads as
// "v1" "Config"; other versions or kinds are errors; keys are matched
// exactly; unknown keys are kept; an exec plugin of the
// client.authentication.k8s.io v1alpha1 or v1beta1 API without an
// interactive mode gets "IfAvailable".
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/kube/kubeconfig/model.h"

namespace qo::kubeconfig {

// The config of a kubeconfig document. Empty text, or a document holding
// only comments, is an empty config. Entries have no location of origin.
Result<Config> Load(std::string_view data);

// The file form of `config` (kind "Config", apiVersion "v1"), each list
// sorted by name.
File ToFile(const Config& config);

// The in-memory form of a file, with the defaults Load applies. A name
// given twice in one list is an error ("duplicate name \"x\" in list").
Result<Config> FromFile(File file);

// The YAML text of `config` as kubectl writes a kubeconfig file: keys sorted,
// lists sorted by name, "preferences: {}" and null lists written.
Result<std::string> Write(const Config& config);

// The file form as a generic JSON value (keys sorted): the versioned form
// in which other documents embed a kubeconfig.
json::Value ToVersionedJSON(const Config& config);

// Reads a kubeconfig embedded as JSON: the versioned form when the value has
// a non-empty "apiVersion" or "kind", else the older in-memory form with
// "clusters", "users" and "contexts" as objects keyed by name.
Result<Config> FromStoredJSON(const json::Value& value);
// The versioned form only.
Result<Config> FromVersionedJSON(const json::Value& value);
// The in-memory keyed form only ("LocationOfOrigin" members are ignored).
Result<Config> FromKeyedJSON(const json::Value& value);

// The text shown in place of secret values ("REDACTED") and of certificate
// data ("DATA+OMITTED") by the display forms below.
inline constexpr std::string_view kRedacted = "REDACTED";
inline constexpr std::string_view kDataOmitted = "DATA+OMITTED";

// Replaces every secret value (client key data, tokens, passwords) with
// "REDACTED"; binary data is replaced by bytes whose base64 text reads
// "REDACTED". Empty values stay empty.
void RedactSecrets(Config& config);

// The display form of `kubectl config view` without --raw: certificate
// authority, client certificate and client key data become "DATA+OMITTED",
// tokens and passwords "REDACTED".
void ShortenConfig(Config& config);

}  // namespace qo::kubeconfig
