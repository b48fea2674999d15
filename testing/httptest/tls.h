// Test certificates made at run time: a CA and leaf certificates it signs.
#pragma once

#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace qo::httptest {

// A certificate and its private key, both PEM.
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate authority (ECDSA P-256, valid from an hour ago
// for a day).
class TestCA {
 public:
  // Makes a new CA. Aborts the test program when OpenSSL fails (there is no
  // sensible way on without certificates).
  static TestCA Make(const std::string& common_name = "qo test CA");

  const KeyPair& ca() const { return ca_; }
  const std::string& cert_pem() const { return ca_.cert_pem; }

  // A server certificate for the given names and addresses (by default
  // "localhost" and 127.0.0.1, ::1).
  KeyPair IssueServer(const std::vector<std::string>& dns_names = {"localhost"},
                      const std::vector<std::string>& ips = {"127.0.0.1", "::1"}) const;
  // A client certificate with the given common name.
  KeyPair IssueClient(const std::string& common_name) const;

 private:
  KeyPair Issue(const std::string& common_name, const std::vector<std::string>& dns_names,
                const std::vector<std::string>& ips, bool server) const;
  KeyPair ca_;
};

}  // namespace qo::httptest
