/*
 * Declares the registry flags and settles which credentials a command uses. AfterApply works from
 * the parsed flags and stores its result back in Username and Password, so callers read those two
 * only after it succeeds.
 */
#include "internal/registry/registry.h"

#include "internal/morvane/helpers.h"

namespace qo::registry {

void Flags::Describe(qo::cli::Schema<Flags>& s) {
  s.Flag(&Flags::Repository, "registry-repository")
      .Hidden()
      .EnvUnprefixed({"MORVANE_REGISTRY"})
      .Default(std::string(kDefaultRepository))
      .Help("Set registry for where to pull OCI artifacts from. This is an OCI registry reference, i.e. a URL without "
            "the scheme or protocol prefix.");
  s.Flag(&Flags::Endpoint, "registry-endpoint")
      .Hidden()
      .EnvUnprefixed({"MORVANE_REGISTRY_ENDPOINT"})
      .Default(std::string(kDefaultEndpoint))
      .Help("Set registry endpoint, including scheme, for authentication.");
}

void AuthorizedFlags::Describe(qo::cli::Schema<AuthorizedFlags>& s) {
  s.Embed(&AuthorizedFlags::flags);
  s.Flag(&AuthorizedFlags::TokenFile, "token-file")
      .Type("path")
      .Help("File containing authentication token. Expecting a JSON file with \"accessId\" and \"token\" keys, e.g. "
            "{\"accessId\": \"<access-id>\", \"token\": \"<token>\"}.");
  s.Flag(&AuthorizedFlags::Username, "registry-username").Hidden().Help("Set the registry username.");
  s.Flag(&AuthorizedFlags::Password, "registry-password").Hidden().Help("Set the registry password.");
}

// The order of the checks sets the precedence. With user name "u" and a token file, the file is
// not even opened; a user name with an empty password is accepted too.
Status AuthorizedFlags::AfterApply() {
  if (!TokenFile.empty() || !Username.empty() || !Password.empty()) {
    if (!Username.empty()) return Ok();
    if (TokenFile.empty()) return Fail("--registry-username is required with --registry-password");
    auto token = morvane::TokenFromPath(TokenFile);
    if (!token) return Fail(token.error());
    if (token->AccessID.empty() || token->Token.empty()) return Fail("token file is invalid");
    // Without a user name the file supplies both halves, so a password given next to a token file
    // is replaced.
    Username = token->AccessID;
    Password = token->Token;
    return Ok();
  }
  // The default repository starts with this host, so a run without credentials fails here instead
  // of prompting.
  if (std::string_view(flags.Repository).starts_with(kRegistryHost)) return Fail("--token-file is required");
  // A prompter set beforehand is kept, which lets tests script the answers.
  if (!prompter) prompter = input::NewPrompter();
  Username = QO_TRY(prompter->Prompt("Username", false));
  Password = QO_TRY(prompter->Prompt("Password", true));
  return Ok();
}

}  // namespace qo::registry
