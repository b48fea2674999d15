// The JSON encoders of the store kinds and the provider union.
#include "sdk/apis/externalsecrets/v1/types.h"

QO_JSON_INSTANTIATE_ENCODE(qo::externalsecrets::v1::SecretStoreProvider);
QO_JSON_INSTANTIATE_ENCODE(qo::externalsecrets::v1::SecretStore);
QO_JSON_INSTANTIATE_ENCODE(qo::externalsecrets::v1::SecretStoreList);
QO_JSON_INSTANTIATE_ENCODE(qo::externalsecrets::v1::ClusterSecretStore);
QO_JSON_INSTANTIATE_ENCODE(qo::externalsecrets::v1::ClusterSecretStoreList);
