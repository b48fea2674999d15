// The JSON decoders of the shared secret kinds.
#include "sdk/apis/spaces/v1alpha1/types.h"

QO_JSON_INSTANTIATE_DECODE(qo::spaces::v1alpha1::SharedSecretStore);
QO_JSON_INSTANTIATE_DECODE(qo::spaces::v1alpha1::SharedSecretStoreList);
QO_JSON_INSTANTIATE_DECODE(qo::spaces::v1alpha1::SharedExternalSecret);
QO_JSON_INSTANTIATE_DECODE(qo::spaces::v1alpha1::SharedExternalSecretList);
