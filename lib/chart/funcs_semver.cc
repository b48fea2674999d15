// Semantic versions: semver and semverCompare.
#include "lib/chart/funcs.h"
#include "lib/semver/semver.h"

namespace qo::chart::funcs {

namespace {

// *semver.Version: its fields, printed as its String method writes it.
class VersionObject : public lib_template::Record {
 public:
  // The printed form is fixed at construction, so later Set calls on the record do not change what
  // String returns.
  explicit VersionObject(std::string text) : Record("*semver.Version"), text_(std::move(text)) {}
  std::optional<std::string> String() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

void AddSemver(FuncMap& f) {
  f["semverCompare"] = Function::Typed({Param::kString, Param::kString}, false, [](Args a) -> Result<Value> {
    // The constraint is parsed before the version, so when both are bad the constraint's error is
    // the one reported.
    auto c = QO_TRY(semver::Constraints::Parse(a[0].AsString()));
    auto v = QO_TRY(semver::Version::Parse(a[1].AsString()));
    return Value(c.Check(v));
  });
  f["semver"] = Function::Typed({Param::kString}, false, [](Args a) -> Result<Value> {
    auto v = QO_TRY(semver::Version::Parse(a[0].AsString()));
    auto r = std::make_shared<VersionObject>(v.String());
    // The texts given to Set are the field names templates use, as in $v.Major, so renaming one
    // breaks charts that read it.
    r->Set("Major", Int(static_cast<int64_t>(v.Major())));
    r->Set("Minor", Int(static_cast<int64_t>(v.Minor())));
    r->Set("Patch", Int(static_cast<int64_t>(v.Patch())));
    r->Set("Prerelease", Str(v.Prerelease()));
    r->Set("Metadata", Str(v.Metadata()));
    r->Set("Original", Str(v.Original()));
    // The record is filled in while it is still mutable and then handed out as a pointer to const,
    // which keeps later holders from changing it.
    return Value(std::shared_ptr<const lib_template::Object>(r));
  });

}

}  // namespace qo::chart::funcs
