// A fake of AWS IAM and STS for tests, speaking the Query protocol on
// 127.0.0.1: every request must carry a valid SigV4 signature of the one
// access key it knows (checked with the same rules AWS applies, so the AWS
// command line works against it), and the account's OpenID Connect
// providers, roles and attached policies are kept between requests.
//
//   fakeaws::FakeAWS aws;
//   ASSERT_TRUE(aws.Start());
//   env: AWS_ENDPOINT_URL=aws.URL(), AWS_ACCESS_KEY_ID=aws.AccessKeyID(),
//        AWS_SECRET_ACCESS_KEY=aws.SecretAccessKey(), AWS_REGION=us-east-1
//   aws.AddOpenIDConnectProvider("oidc.example.com", {...});
//   EXPECT_TRUE(aws.GetRole("name"));
//
// Actions: STS GetCallerIdentity; IAM ListOpenIDConnectProviders,
// GetOpenIDConnectProvider, CreateOpenIDConnectProvider, CreateRole,
// GetRole, ListRoles, AttachRolePolicy, ListAttachedRolePolicies. Errors are
// AWS's: InvalidClientTokenId, SignatureDoesNotMatch, EntityAlreadyExists,
// NoSuchEntity, InvalidAction.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "testing/httptest/server.h"

namespace qo::fakeaws {

inline constexpr const char* kAccount = "123456789012";

struct Provider {
  std::string url;  // without "https://"
  std::vector<std::string> client_ids;
  std::vector<std::string> thumbprints;
};

struct Role {
  std::string name;
  std::string arn;
  std::string trust_policy;
  std::vector<std::string> attached_policies;
};

class FakeAWS {
 public:
  FakeAWS();
  FakeAWS(const FakeAWS&) = delete;
  FakeAWS& operator=(const FakeAWS&) = delete;

  Status Start();
  std::string URL() const { return server_.URL(); }
  std::string AccessKeyID() const { return "AKIAFAKEAWSTEST00001"; }
  std::string SecretAccessKey() const { return "fake/secret+key/for/tests0000000000000000"; }
  // The caller's ARN that GetCallerIdentity reports.
  std::string CallerARN() const { return std::string("arn:aws:iam::") + kAccount + ":user/tester"; }

  // Adds a provider as CreateOpenIDConnectProvider would; gives its ARN.
  std::string AddOpenIDConnectProvider(Provider p);
  std::map<std::string, Provider> Providers() const;
  std::optional<Role> GetRole(const std::string& name) const;
  // "SERVICE:Action" of every request that passed the signature check, and
  // "DENIED:reason" for those that did not, in order.
  std::vector<std::string> Calls() const;

 private:
  struct Answer {
    int status;
    std::string body;
  };
  Answer Handle(const httplib::Request& req);
  Answer Dispatch(const std::string& service, const std::string& action,
                  const std::multimap<std::string, std::string>& params);

  httptest::Server server_;
  mutable std::mutex mu_;
  std::map<std::string, Provider> providers_;  // by ARN
  std::map<std::string, Role> roles_;          // by name
  std::vector<std::string> calls_;
  int request_ids_ = 0;
};

}  // namespace qo::fakeaws
