/*
 * Turns a project name and a template into a ready project folder. AfterApply checks the flags and
 * derives the git authentication, the absolute project path and the file system rooted there; Run
 * relies on all of these, so it must come second. Run takes its template and languages from the
 * flags or, with neither template nor scratch given, from the wizard. It then clones into the
 * folder, lets the wizard generate resources, and writes the new name and repository into the
 * project file. The order matters, since each step works on the files the one before left.
 */
#include "cmd/qo/project/initialize/initialize.h"

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "cmd/qo/project/initialize/wizard/template/template.h"
#include "cmd/qo/project/initialize/wizard/wizard.h"
#include "internal/project/move.h"
#include "internal/project/project.h"
#include "internal/project/update.h"
#include "lib/gofmt/quote.h"
#include "lib/gofmt/sprintf.h"
#include "pkg/apis/project/v2alpha1/dns.h"

namespace qo::cmd::project::initialize {

namespace stdfs = std::filesystem;
namespace tmpl = wizard::template_;

namespace {

// The project file's name inside the project folder. UpdateProject edits this file after the
// clone, so a template has to bring one under exactly this name.
constexpr std::string_view kProjectFile = "morvane.yaml";

// Joins with `sep` between entries: {"kcl", "go"} and ", " give "kcl, go", and an empty list gives
// "". The separator depends on text already being in `out`, so empty entries at the start get
// none.
std::string JoinMessages(const std::vector<std::string>& msgs, std::string_view sep) {
  std::string out;
  for (const auto& m : msgs) {
    if (!out.empty()) out += sep;
    out += m;
  }
  return out;
}

// The short name of the reference a clone's HEAD is on: "main" for
// refs/heads/main, "HEAD" for a detached HEAD.
std::string ShortRef(std::string_view name) {
  // The prefixes exclude each other, so at most one is cut. The rest may still hold slashes:
  // refs/remotes/origin/main becomes "origin/main".
  for (std::string_view prefix : {"refs/heads/", "refs/tags/", "refs/remotes/"}) {
    if (name.starts_with(prefix)) return std::string(name.substr(prefix.size()));
  }
  return std::string(name);
}

}  // namespace

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Arg(&Cmd::Name, "name").Help("The name of the new project to initialize.");
  s.Flag(&Cmd::Directory, "directory")
      .Type("path")
      .Predictor(std::string(qo::cli::kPredictDirs))
      .Help("The directory to initialize. It must be empty. It will be created if it doesn't exist.");
  s.Flag(&Cmd::Scratch, "scratch").Aliases({"empty"}).Telemetry().Help("Create a new project from scratch.");
  s.Flag(&Cmd::Template, "template").Short('t').Help("The template to use to initialize the new project.");
  s.Flag(&Cmd::Values, "values").Help("Values to use for templating the project.");
  // The same default stands as the member's initializer in the header; change both together.
  // AfterApply joins the value below the project's `.qo` folder.
  s.Flag(&Cmd::StateFile, "state-file").Default(".qo_wizard_state.json").Help("Path to wizard state file.");
  s.Flag(&Cmd::Language, "language")
      .Short('l')
      .Telemetry()
      .Help("The language to use to initialize the new project.");
  s.Flag(&Cmd::TestLanguage, "test-language").Telemetry().Help("The language to use for tests in the new project.");
  s.Flag(&Cmd::SSHKey, "ssh-key")
      .Type("path")
      .Help("Optional. Specify an SSH key for authentication when initializing the new package. Used when transport "
            "protocol is 'ssh'.");
  s.Flag(&Cmd::Username, "username")
      .Help("Optional. Specify a username for authentication. Used when transport protocol is 'https' and an SSH key "
            "is not provided, or with an SSH key when the transport protocol is 'ssh'.");
  s.Flag(&Cmd::Password, "password")
      .Help("Optional. Specify a password for authentication. Used with the username when the transport protocol is "
            "'https', or with an SSH key that requires a passphrase when the transport protocol is 'ssh'.");
}

Result<std::string> DetectProtocol(std::string_view t) {
  // An explicit scheme decides before the shape of the text is looked at. The comparison is exact,
  // so "http" is refused and so is "HTTPS" in capitals.
  if (size_t sep = t.find("://"); sep != std::string_view::npos) {
    std::string scheme(t.substr(0, sep));
    if (scheme == "file" || scheme == "https" || scheme == "ssh") return scheme;
    return Fail(Errorf("unsupported protocol {} in template url", scheme));
  }
  // The short form, such as git@host:org/t.git, has no "://" and would otherwise fall through to
  // https.
  if (tmpl::IsSSHShortURL(t)) return std::string("ssh");
  // A leading dot covers both "./t" and "../t". A relative path without one, such as
  // "templates/t", counts as https.
  if (t.starts_with('/') || t.starts_with('.')) return std::string("file");
  // What is left includes bare repository names such as project-template-aws-bucket.
  return std::string("https");
}

Status CheckTargetDirectory(std::string_view dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  // The clone may create the folder itself, so a missing one is fine. Other errors, such as a path
  // that names a plain file, are reported below.
  if (ec == std::errc::no_such_file_or_directory) return Ok();
  if (ec) return Fail(Wrap(Errorf("open {}: {}", dir, ec.message()), "failed to read directory"));
  // The increment that takes an error code does not throw. On failure it sets `ec` and turns the
  // iterator into the end one, so the loop stops and the check after it tells a broken listing
  // from a finished one.
  for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
    // The wizard keeps its state in `.qo` before anything is cloned. Refusing that folder would
    // make an interrupted wizard impossible to resume.
    if (it->path().filename() != ".qo") return Fail("directory is not empty");
  }
  if (ec) return Fail(Wrap(Errorf("read {}: {}", dir, ec.message()), "failed to read directory"));
  return Ok();
}

Status Cmd::AfterApply(runner::CommandRunner& runner) {
  // Without --template the protocol stays empty, which selects the provider without credentials
  // below. This runs before --scratch fills in Template, so a scratch project takes that path too.
  if (!Template.empty()) protocol = QO_TRY(DetectProtocol(Template));

  if (protocol == "ssh") {
    if (SSHKey.empty()) return Fail("SSH key must be specified when using SSH protocol");
    auto ssh = std::make_shared<git::SSHAuthProvider>();
    ssh->Username = Username;
    ssh->PrivateKeyPath = SSHKey;
    // --password serves two purposes: here it unlocks the key, while for https it goes with the
    // user name.
    ssh->Passphrase = Password;
    git_auth_provider = std::move(ssh);
  } else if (protocol == "https") {
    if (!SSHKey.empty()) return Fail("cannot specify SSH key when using HTTPS protocol");
    git_auth_provider = std::make_shared<git::HTTPSAuthProvider>(Username, Password);
  } else {
    // Reached for file templates, for --scratch and for the wizard.
    git_auth_provider = std::make_shared<git::HTTPSAuthProvider>();
  }

  if (Scratch) {
    if (!Template.empty()) return Fail("cannot specify both scratch and template");
    // From here on a scratch project is handled as any other template, with both languages fixed
    // to KCL whatever the language flags said.
    Template = std::string(tmpl::kScratchTemplate);
    Language = "kcl";
    // Set explicitly, so the test language check below sees a supported value.
    TestLanguage = "kcl";
  } else if (!Template.empty() && Language.empty()) {
    // Having both empty is allowed, because the wizard then asks for the template and the
    // languages.
    return Fail("language must be specified when using a template");
  }

  // Tests follow the function language unless told otherwise: --language go alone gives Go tests.
  if (!Language.empty() && TestLanguage.empty()) {
    TestLanguage = Language;
  } else if (!TestLanguage.empty()) {
    const auto& langs = SupportedTestLanguages();
    if (std::find(langs.begin(), langs.end(), TestLanguage) == langs.end()) {
      return Fail("the --test-language you specified is not supported. Supported languages for tests are: " +
                  JoinMessages(langs, ", "));
    }
  }

  git_cloner = std::make_shared<git::DefaultCloner>();

  // Must precede the default for Directory. A valid label has no slash or dot, so a folder named
  // after the project lies directly below the current one.
  if (auto errs = ::qo::project::IsDNS1035Label(Name); !errs.empty()) {
    return Fail(Errorf("'{}' is not a valid project name. DNS-1035 constraints: {}", Name, JoinMessages(errs, "; ")));
  }
  if (Directory.empty()) Directory = Name;

  proj_file = std::string(kProjectFile);
  // Made absolute through the file's path and then cut back to its folder: "demo" run in /work
  // gives /work/demo/morvane.yaml, hence /work/demo.
  std::string abs = QO_TRY(fs::Abs(fs::Join(Directory, proj_file)));
  proj_dir_path = fs::Dir(abs);
  proj_fs = fs::NewBasePathFs(fs::NewOsFs(), proj_dir_path);
  state_path = fs::Join({proj_dir_path, ".qo", StateFile});
  // Borrowed, not owned: the runner has to outlive Run, where the wizard uses it.
  runner_ = &runner;
  return Ok();
}

Status Cmd::Run(const ctx::Ctx& ctx, morvane::Context& c, qoterm::Printer& printer) const {
  Choice choice{.scratch = Scratch, .template_ = Template, .language = Language, .test_language = TestLanguage};
  std::optional<wizard::Wizard> wiz;
  wizard::State answers;
  // AfterApply fills Template for --scratch, so this holds only when neither flag was given.
  if (!Scratch && Template.empty()) {
    // Answering every question only to find the folder taken would be in
    // vain, and the wizard's state would be left in someone else's folder.
    QO_TRY(CheckTargetDirectory(Directory));
    wiz = MakeWizard();
    answers = QO_TRY(wiz->Run(c, printer));
    // The answers replace the whole choice. Picking the scratch template in the wizard sets
    // `scratch` just as the flag does, which later decides between next steps and notes.
    choice = {.scratch = answers.Template == tmpl::kScratchTemplate,
              .template_ = answers.Template,
              .language = answers.FuncLang,
              .test_language = answers.TestLang};
  }
  printer.Printfln("Initializing project from template %q...", choice.template_);
  git::Reference head;
  QO_TRY(InitializeProjectFromTemplate(ctx, c, printer, choice, head));
  // Resolved a second time only to name the full address in the success message.
  tmpl::RepoURL repo = QO_TRY(tmpl::ResolveTemplateURL(choice.template_));

  // The generators see the template's project file; the move below also
  // rewrites the function references they add.
  if (wiz) QO_TRY(wiz->GenerateResources(ctx, answers));

  QO_TRY(UpdateProject(ctx, c));
  // Comes after the last step that can fail on the project files, so an earlier failure leaves the
  // saved answers on disk.
  if (wiz) wiz->ForgetState();

  printer.PrintSuccess(gofmt::Sprintf("Successfully initialized project %q in directory %q from %s (%s)", Name,
                                      proj_dir_path, repo.URL, ShortRef(head.name)));
  if (wiz && choice.scratch) wiz->PrintNextSteps(printer, answers);

  // A missing or empty NOTES.txt prints nothing, but failing to look it up or read it fails the
  // command, even though the success message is already out.
  if (!choice.scratch) {
    auto exists = fs::Exists(*proj_fs, "NOTES.txt");
    if (!exists) return Fail(Wrap(exists.error(), "failed to open project notes"));
    if (*exists) {
      auto notes = fs::ReadFile(*proj_fs, "NOTES.txt");
      if (!notes) return Fail(Wrap(notes.error(), "failed to read project notes"));
      if (!notes->empty()) {
        printer.PrintInfo("Notes:");
        printer.PrintInfo(*notes);
      }
    }
  }
  return Ok();
}

wizard::Wizard Cmd::MakeWizard() const {
  ::qo::project::v2alpha1::ProjectPaths paths;
  // No project file exists yet when the wizard is made, so the default folder layout stands in for
  // its paths.
  paths.Default();
  return wizard::Wizard{.StatePath = state_path,
                        .Runner = runner_,
                        .Paths = paths,
                        .ProjectFile = fs::Join(Directory, proj_file),
                        .ProjectFS = proj_fs};
}

Status Cmd::InitializeProjectFromTemplate(const ctx::Ctx& ctx, const morvane::Context& c,
                                          qoterm::Printer& printer, const Choice& choice,
                                          git::Reference& head) const {
  // Repeated for the wizard, since the folder may have changed while the questions were answered;
  // for the flags it is the first check.
  QO_TRY(CheckTargetDirectory(Directory));
  printer.Printfln("Initializing project from template %s for %s...", choice.template_, choice.language);
  tmpl::RepoURL repo = QO_TRY(tmpl::ResolveTemplateURL(choice.template_));
  // The git client, credentials and printer are passed as plain pointers. They belong to this
  // command or its caller and outlive the local cloner.
  tmpl::Cloner cloner({.repo = repo,
                       .target_dir = Directory,
                       .language = choice.language,
                       .test_language = choice.test_language,
                       .verbose = c.DebugLevel > 0,
                       .values = Values,
                       .git = git_cloner.get(),
                       .auth = git_auth_provider.get(),
                       .printer = &printer});
  // Hands the cloned reference back through `head`, so Run can name the branch or tag.
  head = QO_TRY(cloner.CloneAndTransform(ctx));
  return Ok();
}

Status Cmd::UpdateProject(const ctx::Ctx& ctx, const morvane::Context& c) const {
  // For the name demo the repository is HOST/example/demo without an organization and
  // HOST/acme/demo with the organization acme.
  std::string host = std::string(c.RegistryEndpoint.host());
  std::string repository = c.Organization.empty() ? fmt::format("{}/example/{}", host, Name)
                                                  : fmt::format("{}/{}/{}", host, c.Organization, Name);
  // The name is written to the file first and the file parsed again afterwards, so the project
  // given to Move already carries it.
  Status updated = internal_project::Update(*proj_fs, proj_file, [&](auto& p) {
    p.metadata.name = Name;
  });
  if (!updated) return Fail(Wrap(updated.error(), "failed to update project metadata"));
  internal_project::WithVersion proj = QO_TRY(internal_project::ParseWithVersion(*proj_fs, proj_file));
  ::qo::project::v2alpha1::Project& p = proj;
  // Fills unset fields before Move works on the project.
  p.Default();
  if (Status moved = internal_project::Move(ctx, p, proj_fs, repository); !moved) {
    return Fail(Wrap(moved.error(), "failed to update project repository"));
  }
  return Ok();
}

// The slugs in the table repeat SupportedTestLanguages by hand, so a language added there needs a
// row here.
std::string Cmd::Help() const {
  return "The `init` command creates a new project in a new folder named after the project (or the one given with\n"
         "`--directory`, which must be empty). By default it starts a wizard that asks for the template, the\n"
         "languages and, for a project from scratch, a composite resource type and what to generate for it; its\n"
         "answers are kept in `.qo` of the project folder until it ends, so an interrupted wizard continues where\n"
         "it stopped. Without the wizard the project comes from the template named with `--template`, which is\n"
         "used together with `--language`, or from the scratch template with `--scratch`. The new project gets\n"
         "the name given and a repository in the current organization.\n"
         "\n"
         "#### Supported Languages\n"
         "\n"
         "| Language     | Slug          |\n"
         "|--------------|---------------|\n"
         "| Go           | go            |\n"
         "| Go Templates | go-templating |\n"
         "| KCL          | kcl           |\n"
         "| Python       | python        |\n"
         "\n"
         "The slugs are accepted by `--language` and `--test-language`.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "```shell\n"
         "# A project from a template named by its short repository name, with Python functions:\n"
         "qo project init my-project --template project-template-aws-bucket --language python\n"
         "\n"
         "# Go functions with Python tests:\n"
         "qo project init my-project --template project-template-aws-bucket --language go --test-language python\n"
         "\n"
         "# A template address followed by a ref:\n"
         "qo project init my-project --template https://github.com/example/project-template.git@v1.0.0 "
         "--language kcl\n"
         "\n"
         "# A private template over HTTPS, with a token as password:\n"
         "qo project init my-project --template https://git.example.com/org/template.git --language kcl \\\n"
         "  --username my-user --password \"$GIT_TOKEN\"\n"
         "\n"
         "# A private template over SSH:\n"
         "qo project init my-project --template git@git.example.com:org/template.git --language kcl \\\n"
         "  --ssh-key ~/.ssh/id_ed25519\n"
         "\n"
         "# An SSH key with its passphrase:\n"
         "qo project init my-project --template git@git.example.com:org/template.git --language kcl \\\n"
         "  --ssh-key ~/.ssh/id_ed25519 --password \"$KEY_PASSPHRASE\"\n"
         "```\n";
}

}  // namespace qo::cmd::project::initialize
