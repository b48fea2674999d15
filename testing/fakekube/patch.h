// The server's merge and JSON patches (lib/kube/apiserver/jsonpatch.h) under
// the names fakekube's tests use.
#pragma once

#include "lib/kube/apiserver/jsonpatch.h"

namespace qo::fakekube {

using apiserver::JSONPatch;
using apiserver::MergePatch;

}  // namespace qo::fakekube
