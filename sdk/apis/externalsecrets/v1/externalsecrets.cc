/*
 * Names validation results, registers the group's kinds with a scheme and decodes a validation
 * result from JSON. Registration stops at the first failure and returns it. Decoding checks the
 * number's range but not that it matches an enumerator, so String has an answer for other values
 * as well.
 */
#include "sdk/apis/externalsecrets/v1/externalsecrets.h"

namespace qo::externalsecrets::v1 {

std::string_view String(ValidationResult v) {
  switch (v) {
    case ValidationResult::kReady:
      return "Ready";
    case ValidationResult::kUnknown:
      return "Unknown";
    case ValidationResult::kError:
      return "Error";
  }
  // Reached by a value outside the enumerators, such as 7 cast to the type.
  return "Invalid";
}

Status AddToScheme(runtime::Scheme& scheme) {
  const meta::GroupVersion gv = SchemeGroupVersion();
  using runtime::Scope;
  // The inner parentheses keep the commas of the template arguments from splitting the macro's
  // argument.
  QO_TRY((scheme.AddKind<ExternalSecret, ExternalSecretList>(gv, "ExternalSecret", "externalsecrets",
                                                            Scope::kNamespaced)));
  QO_TRY((scheme.AddKind<ClusterExternalSecret, ClusterExternalSecretList>(gv, "ClusterExternalSecret",
                                                                          "clusterexternalsecrets", Scope::kCluster)));
  QO_TRY((scheme.AddKind<SecretStore, SecretStoreList>(gv, "SecretStore", "secretstores", Scope::kNamespaced)));
  QO_TRY((scheme.AddKind<ClusterSecretStore, ClusterSecretStoreList>(gv, "ClusterSecretStore", "clustersecretstores",
                                                                    Scope::kCluster)));
  return Ok();
}

}  // namespace qo::externalsecrets::v1

namespace qo::json {

Status Adapter<externalsecrets::v1::ValidationResult>::Decode(const Value& in,
                                                                externalsecrets::v1::ValidationResult& out) {
  // Null succeeds and leaves `out` as it was.
  if (in.is_null()) return Ok();
  // The 8-bit target sets the accepted range: 300 is refused, while 7 passes and is later named
  // "Invalid".
  uint8_t n = 0;
  if (!in.is_number() || !DecodeInto(in, n)) {
    return Fail(Errorf("json: cannot decode {} as v1.ValidationResult", detail::Describe(in)));
  }
  out = static_cast<externalsecrets::v1::ValidationResult>(n);
  return Ok();
}

}  // namespace qo::json
