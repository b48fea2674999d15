/*
 * Registers the group's three kinds, each with its list type and plural resource name, as
 * cluster-scoped; the first failure is returned.
 */
#include "sdk/apis/admin/v1alpha1/admin.h"

namespace qo::admin::v1alpha1 {

Status AddToScheme(runtime::Scheme& scheme) {
  const meta::GroupVersion gv = SchemeGroupVersion();
  constexpr runtime::Scope kCluster = runtime::Scope::kCluster;
  // The extra parentheses keep the commas between template arguments from splitting the macro's
  // argument.
  QO_TRY((scheme.AddKind<SpaceBackup, SpaceBackupList>(gv, "SpaceBackup", "spacebackups", kCluster)));
  QO_TRY((scheme.AddKind<SpaceBackupConfig, SpaceBackupConfigList>(gv, "SpaceBackupConfig", "spacebackupconfigs",
                                                                   kCluster)));
  QO_TRY((scheme.AddKind<SpaceBackupSchedule, SpaceBackupScheduleList>(gv, "SpaceBackupSchedule",
                                                                       "spacebackupschedules", kCluster)));
  return Ok();
}

}  // namespace qo::admin::v1alpha1
