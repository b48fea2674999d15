// Redaction of the files of a support bundle.
//
//   auto redactors = QO_TRY(Redactors::New(extra.redactors));
//   std::string log = redactors.RedactText("logs/ns/pod/app.log", raw);
//   redactors.RedactValue("cluster-resources/pods/ns.json", list);
//
// What is replaced by "***HIDDEN***":
//
// Built in, in every file:
//   - values of keys naming a secret: a key whose name, lower-cased and
//     without "_", "-" and ".", ends in password, passwd, pwd, secret, token,
//     apikey, accesskey, secretkey, privatekey, credential(s) or
//     authorization ("password: x", "db_password=x", "apiKey": "x",
//     "accessToken": "x", "clientSecret": "x", "AWS_SECRET_ACCESS_KEY=x");
//     in JSON and YAML files, a name/value pair whose name does (an
//     environment variable DB_PASSWORD with its value) too;
//   - the value of a command-line flag naming a secret ("--api-key VALUE",
//     "--password=VALUE"), also as the next element of a list such as a
//     container's args ["--api-key", "VALUE"];
//   - "Bearer <token>" credentials, JSON Web Tokens (eyJ...), AWS access
//     key IDs (AKIA..., ASIA...), passwords in URLs (scheme://user:PASS@);
//   - PEM private keys: everything between "-----BEGIN ... PRIVATE KEY-----"
//     and its END line, on one line or over several.
//
// Redactor documents (`removals`), in the files their `fileSelector` picks:
//   - `values`: each literal text, wherever it occurs;
//   - `regex`: `redactor` is an RE2 expression (Go's syntax) applied to
//     each line (to the line after a line matching `selector` when that is
//     set). In each match, the text of the groups named `mask` is replaced;
//     with no `mask` group, the whole match is; text of `drop` groups
//     outside a `mask` group is removed.
//
// JSON and YAML files are redacted as values, so they stay readable: every
// string and number is seen as the lines `"key": value` (JSON) and
// `key: value` (YAML) would show it, and each line of a string with line
// breaks on its own; a value one of those lines changes becomes the
// redacted value when the change lies within it, else "***HIDDEN***".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/supportbundle/documents.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::supportbundle {

inline constexpr std::string_view kMask = "***HIDDEN***";

// Whether the bundle path `path` ("logs/ns/pod/c.log") matches the glob
// `pattern` ("**/*.log"): "/"-separated segments matched as path.Match
// does, "**" matching any number of segments (none included).
bool MatchFileGlob(std::string_view pattern, std::string_view path);

class Redactors {
 public:
  // The built-in redactors, then those of `extra` (compiled; an invalid
  // expression fails with "redactor "NAME": invalid regex "EXPR": CAUSE").
  static Result<Redactors> New(const std::vector<Redact>& extra);
  Redactors(Redactors&&) noexcept;
  Redactors& operator=(Redactors&&) noexcept;
  ~Redactors();

  // The redacted text of a file of the bundle, line by line.
  std::string RedactText(std::string_view path, std::string_view text) const;
  // Redacts a parsed JSON or YAML file of the bundle in place.
  void RedactValue(std::string_view path, json::Value& value) const;

 private:
  struct Impl;
  explicit Redactors(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qo::supportbundle
