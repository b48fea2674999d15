/*
 * Joins this API group's records to the shared machinery: secret references are converted field by
 * field to and from the crossplane type, label and name matching goes to the common helper, and
 * the kinds are entered in a scheme.
 */
#include "sdk/apis/spaces/v1beta1/v1beta1.h"

#include "sdk/apis/common/common.h"

namespace qo::spaces::v1beta1 {

Result<bool> ResourceSelector::Matches(const meta::ObjectMeta& obj) const {
  return common::MatchResourceSelector(label_selectors, names, obj);
}

// Returns a copy, so changes made to the result don't reach the spec; an unset reference gives
// nullopt.
std::optional<crossplane::SecretReference> ControlPlane::GetWriteConnectionSecretToReference() const {
  const std::optional<SecretReference>& ref = spec.write_connection_secret_to_reference;
  if (!ref) return std::nullopt;
  return crossplane::SecretReference{ref->name, ref->namespace_};
}

// Null clears the reference. Otherwise both strings are copied, so the pointer is needed only
// during the call.
void ControlPlane::SetWriteConnectionSecretToReference(const crossplane::SecretReference* r) {
  if (r == nullptr) {
    spec.write_connection_secret_to_reference.reset();
    return;
  }
  spec.write_connection_secret_to_reference = SecretReference{r->name, r->namespace_};
}

Status AddToScheme(runtime::Scheme& scheme) {
  const meta::GroupVersion gv = SchemeGroupVersion();
  constexpr runtime::Scope kNs = runtime::Scope::kNamespaced;
  // The inner parentheses keep the comma between template arguments from splitting the macro
  // argument. The first failure ends registration, and nothing here removes kinds added before it.
  QO_TRY((scheme.AddKind<Backup, BackupList>(gv, "Backup", "backups", kNs)));
  QO_TRY((scheme.AddKind<BackupSchedule, BackupScheduleList>(gv, "BackupSchedule", "backupschedules", kNs)));
  QO_TRY((scheme.AddKind<ControlPlane, ControlPlaneList>(gv, "ControlPlane", "controlplanes", kNs)));
  QO_TRY((scheme.AddKind<SharedBackup, SharedBackupList>(gv, "SharedBackup", "sharedbackups", kNs)));
  QO_TRY((scheme.AddKind<SharedBackupConfig, SharedBackupConfigList>(gv, "SharedBackupConfig", "sharedbackupconfigs",
                                                                     kNs)));
  QO_TRY((scheme.AddKind<SharedBackupSchedule, SharedBackupScheduleList>(gv, "SharedBackupSchedule",
                                                                         "sharedbackupschedules", kNs)));
  return Ok();
}

}  // namespace qo::spaces::v1beta1
