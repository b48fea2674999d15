// PEM blocks and X.509 certificate checks for CA data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace qo::spaces {

struct PEMBlock {
  std::string type;   // "CERTIFICATE", "PRIVATE KEY", ...
  std::string bytes;  // the decoded body (DER)
};

// The first well-formed PEM block of `data` and the text after it. A block
// starts with "-----BEGIN TYPE-----" at the start of a line and ends with
// "-----END TYPE-----"; blocks that do not decode are skipped, as is any
// text around them. Nothing when no block is found.
std::optional<PEMBlock> DecodePEM(std::string_view data, std::string_view* rest);

// Checks that `der` is one X.509 certificate and nothing more.
Status ParseCertificate(std::string_view der);

}  // namespace qo::spaces
