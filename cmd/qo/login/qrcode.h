// QR codes drawn with half-block characters: two rows of modules per line
// of text, light modules filled, at the lowest error-correction level.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace qo::cmd::login {

// The QR code of `text` with a quiet zone of two modules, each line ending
// in a line break. Errors: "cannot encode QR code: CAUSE".
Result<std::string> HalfBlockQRCode(std::string_view text);

}  // namespace qo::cmd::login
