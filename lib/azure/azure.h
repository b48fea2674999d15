// A small Azure Blob Storage client: flat blob listings by prefix (paged),
// blob downloads, and (for tests and tools) container creation and block
// blob uploads, authorised by bearer tokens or SharedKey.
//
//   auto cred = QO_TRY(azure::NewDefaultAzureCredential(account));
//   azure::ContainerClient c(azure::BlobServiceURL(account) + "usage", cred);
//   auto page = QO_TRY(c.ListBlobsFlat(ctx, "account=a/", ""));
//
// The default credential, first that applies: AZURE_STORAGE_KEY (the
// account's shared key, as for a local emulator); AZURE_TENANT_ID,
// AZURE_CLIENT_ID and AZURE_CLIENT_SECRET (a client secret); AZURE_TENANT_ID,
// AZURE_CLIENT_ID and AZURE_FEDERATED_TOKEN_FILE (workload identity). Tokens
// come from AZURE_AUTHORITY_HOST (https://login.microsoftonline.com/ by
// default) for the scope https://storage.azure.com/.default.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/gofmt/time.h"
#include "lib/http/client.h"

namespace qo::azure {

inline constexpr const char* kAPIVersion = "2021-12-02";

// Adds authorization to a request about to be sent.
class Credential {
 public:
  virtual ~Credential() = default;
  virtual Status Authorize(const ctx::Ctx& ctx, http::Request& req) = 0;
};

using Getenv = std::function<std::optional<std::string>(const std::string&)>;

// The chain above for the storage account `account`; fails with
// "DefaultAzureCredential: ..." when no source applies.
Result<std::shared_ptr<Credential>> NewDefaultAzureCredential(const std::string& account, const Getenv& getenv = nullptr,
                                                              http::Client http = http::Client());

// SharedKey authorization with the account's base64 key.
Result<std::shared_ptr<Credential>> NewSharedKeyCredential(const std::string& account, const std::string& key,
                                                           std::function<gofmt::Time()> now = nullptr);

// "https://ACCOUNT.blob.core.windows.net/".
std::string BlobServiceURL(const std::string& account);

struct BlobItem {
  std::optional<std::string> Name;
  std::string ContentType;
  std::string ContentEncoding;
};

struct ListBlobsPage {
  std::vector<BlobItem> Items;
  std::string NextMarker;  // empty on the last page
};

class ContainerClient {
 public:
  // `url` is the container's address: the service address and its name.
  ContainerClient(std::string url, std::shared_ptr<Credential> cred, http::Client http = http::Client());

  Result<ListBlobsPage> ListBlobsFlat(const ctx::Ctx& ctx, std::string_view prefix, std::string_view marker) const;
  Result<std::unique_ptr<http::ResponseStream>> DownloadStream(const ctx::Ctx& ctx, std::string_view blob) const;
  Status Create(const ctx::Ctx& ctx) const;
  Status UploadBlockBlob(const ctx::Ctx& ctx, std::string_view blob, std::string data, std::string content_type = "",
                         std::string content_encoding = "") const;

 private:
  Result<http::Response> Send(const ctx::Ctx& ctx, http::Request req) const;
  std::string url_;
  std::shared_ptr<Credential> cred_;
  http::Client http_;
};

// The SharedKey string to sign of a request (for tests).
Result<std::string> SharedKeyStringToSign(const std::string& account, const http::Request& req);

}  // namespace qo::azure
