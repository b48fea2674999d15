// RSA signatures with SHA-256 (PKCS #1 v1.5, JWT's RS256), made by
// libcrypto, which is opened on first use: a program that signs nothing
// never maps it.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace qo::crypto {

// The signature of `data` with the private key `pem` (PKCS #8 "BEGIN
// PRIVATE KEY" or PKCS #1 "BEGIN RSA PRIVATE KEY"). Fails with "cannot
// load libcrypto: ..." when the library is missing and "invalid private
// key" when the PEM does not read as a key. The key never appears in an
// error.
Result<std::string> SignRSASHA256(std::string_view pem, std::string_view data);

}  // namespace qo::crypto
