// The server's label and field selectors (lib/kube/apiserver/selector.h)
// under the names fakekube's tests use.
#pragma once

#include "lib/kube/apiserver/selector.h"

namespace qo::fakekube {

using apiserver::FieldSelector;
using apiserver::LabelSelector;
using apiserver::Requirement;

}  // namespace qo::fakekube
