/*
 * Holds what the migration commands share. Once flags are applied, the group resolves the
 * kubeconfig and binds it; each command's Run then receives it and passes it to Connect for a
 * client, discovery and mapper. An adapter lets the migration library draw its progress through
 * the command's printer without knowing that printer.
 */
#include "cmd/qo/migration/migration.h"

#include "internal/profile/profile.h"
#include "internal/qoterm/spinner.h"
#include "pkg/migration/spinner.h"

namespace qo::cmd::migration {

namespace {

// The library's progress lines drawn by the command's printer.
class PrinterSpinner : public ::qo::migration::Spinner {
 public:
  explicit PrinterSpinner(std::unique_ptr<qoterm::SuccessSpinner> s) : s_(std::move(s)) {}
  void Fail() override { s_->Fail(); }
  void AddLog(std::string line) override { s_->AddLog(std::move(line)); }
  void Start() override { s_->Start(); }
  void Success() override { s_->Success(); }
  void UpdateText(std::string text) override {
    // Kept as a copy before the argument is moved away, because Text() has to return a reference
    // to a string that this object owns.
    text_ = text;
    s_->UpdateText(std::move(text));
  }
  const std::string& Text() const override { return text_; }

 private:
  std::unique_ptr<qoterm::SuccessSpinner> s_;
  std::string text_;
};

}  // namespace

// The factory holds the printer by reference and stays set after this call, so the printer must
// outlive every later use of the library's spinners.
void UsePrinterSpinners(qoterm::Printer& printer) {
  ::qo::migration::SetSpinnerFactory([&printer](std::string title) -> std::unique_ptr<::qo::migration::Spinner> {
    auto s = std::make_unique<PrinterSpinner>(printer.NewSuccessSpinner(title));
    // Gives the adapter its own copy of the title; without this Text() would be empty until the
    // first update.
    s->UpdateText(std::move(title));
    return s;
  });
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirement);
  s.Cmd(&Cmd::Export, "export").Help(
      "The 'export' command is used to export the current state of a Crossplane or Kevard Crossplane (xp/kvd) control "
      "plane into an archive file. This file can then be used for migration to Morvane Managed Control Planes.");
  s.Cmd(&Cmd::Import, "import").Help(
      "The 'import' command imports a control plane state from an archive file into an Morvane managed control plane.");
  s.Cmd(&Cmd::PauseToggle, "pause-toggle").Help(
      "The 'pause-toggle' command is used to pause or unpause resources affected by a migration, ensuring that only "
      "migration-induced pauses are undone.");
}

std::string Cmd::Help() const {
  return "The `migration` commands migrate control plane resources from Crossplane or Kevard Crossplane environments "
         "to managed control planes in Morvane Spaces, simplifying the transfer of existing configurations and "
         "state.\n\n"
         "Use the `--help` flag of each command for its details, for example "
         "`qo controlplane migration export --help`.\n";
}

// Binds the Context that the Run methods take as a parameter. If the kubeconfig cannot be
// resolved, the error is returned and nothing is bound.
Status Cmd::AfterApply(qo::cli::Context& ctx, const morvane::Context& mctx) const {
  auto config = mctx.GetKubeconfig();
  if (!config) return Fail(config.error());
  ctx.Bind<Context>(std::make_shared<Context>(Context{std::move(*config)}));
  return Ok();
}

// Each part builds on the one before: discovery on the client, the mapper on discovery. The caller
// gets the same discovery object that the mapper uses, so both share one cache.
Result<Clients> Connect(const Context& mctx) {
  auto client = kube::Client::New(mctx.Kubeconfig);
  if (!client) return Fail(client.error());
  auto discovery = std::make_shared<kube::CachedDiscovery>(*client);
  auto mapper = std::make_shared<kube::RESTMapper>(discovery);
  // The client may be moved out only now, since discovery was built from it above.
  return Clients{std::move(*client), std::move(discovery), std::move(mapper)};
}

// One matching address form is enough; a host that fits none of the three is refused.
bool IsAllowedImportTarget(std::string_view host) {
  return profile::ParseMCPK8sURL(host).matched || profile::ParseSpacesK8sURL(host).matched ||
         profile::ParseLocalHostURL(host);
}

}  // namespace qo::cmd::migration
