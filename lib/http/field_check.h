// Whether header fields can be written on the wire as they are.
#pragma once

#include "lib/errors/errors.h"
#include "lib/http/header.h"

namespace qo::http {

// Ok when every field of `header` can go on the wire as it is: names are
// tokens, values hold no control byte but the tab (so no CR or LF ends a
// field early). Otherwise "net/http: invalid header field name \"NAME\""
// or "net/http: invalid header field value for \"NAME\"" (the value is left
// out: it may be a secret).
Status CheckFields(const Header& header);

}  // namespace qo::http
