// The JSON encoders of the external-secret kinds.
#include "sdk/apis/externalsecrets/v1/types.h"

// Each type named here also has a QO_JSON_EXTERN_RECORD line in types.h, so keep the two lists in
// step when adding one.
QO_JSON_INSTANTIATE_ENCODE(qo::externalsecrets::v1::ExternalSecretSpec);
QO_JSON_INSTANTIATE_ENCODE(qo::externalsecrets::v1::ExternalSecret);
QO_JSON_INSTANTIATE_ENCODE(qo::externalsecrets::v1::ExternalSecretList);
QO_JSON_INSTANTIATE_ENCODE(qo::externalsecrets::v1::ClusterExternalSecret);
QO_JSON_INSTANTIATE_ENCODE(qo::externalsecrets::v1::ClusterExternalSecretList);
