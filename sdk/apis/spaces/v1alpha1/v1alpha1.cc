/*
 * Registers the group's kinds and their list types with a scheme, all under one group version and
 * one scope. Each registration can fail, and the first failure ends the function with that error.
 */
#include "sdk/apis/spaces/v1alpha1/v1alpha1.h"

#include "sdk/apis/common/common.h"

namespace qo::spaces::v1alpha1 {

// Kinds added before a failure are not taken back here, so after an error the scheme may be partly
// filled.
Status AddToScheme(runtime::Scheme& scheme) {
  const meta::GroupVersion gv = SchemeGroupVersion();
  constexpr runtime::Scope kNs = runtime::Scope::kNamespaced;
  // The extra parentheses are needed: without them the preprocessor would split the macro argument
  // at the comma between the two template types.
  QO_TRY((scheme.AddKind<SharedExternalSecret, SharedExternalSecretList>(gv, "SharedExternalSecret",
                                                                         "sharedexternalsecrets", kNs)));
  QO_TRY((scheme.AddKind<SharedSecretStore, SharedSecretStoreList>(gv, "SharedSecretStore", "sharedsecretstores",
                                                                   kNs)));
  QO_TRY((scheme.AddKind<Simulation, SimulationList>(gv, "Simulation", "simulations", kNs)));
  QO_TRY((scheme.AddKind<Backup, BackupList>(gv, "Backup", "backups", kNs)));
  QO_TRY((scheme.AddKind<BackupSchedule, BackupScheduleList>(gv, "BackupSchedule", "backupschedules", kNs)));
  QO_TRY((scheme.AddKind<SharedBackup, SharedBackupList>(gv, "SharedBackup", "sharedbackups", kNs)));
  QO_TRY((scheme.AddKind<SharedBackupConfig, SharedBackupConfigList>(gv, "SharedBackupConfig", "sharedbackupconfigs",
                                                                     kNs)));
  QO_TRY((scheme.AddKind<SharedBackupSchedule, SharedBackupScheduleList>(gv, "SharedBackupSchedule",
                                                                         "sharedbackupschedules", kNs)));
  return Ok();
}

}  // namespace qo::spaces::v1alpha1
