/*
 * Checks for the target, asks before replacing it, makes the folders and then writes, so a refusal
 * or a failed check returns before anything in the project is touched.
 */
#include "cmd/qo/gencmd/output.h"

#include <string>

#include "internal/qoterm/forms.h"

namespace qo::cmd::gencmd {

Status WriteGeneratedFile(const fs::FsPtr& project_fs, std::string_view folder, std::string_view target,
                          std::string_view text, std::string_view question, std::string_view write_failure) {
  fs::FsPtr folder_fs = fs::NewBasePathFs(project_fs, std::string(folder));
  auto exists = fs::Exists(*folder_fs, target);
  if (!exists) return Fail(Wrap(exists.error(), "failed to check if file exists"));
  if (*exists) QO_TRY(qoterm::ConfirmReplace(question, fs::Join(folder, target)));
  Status made = project_fs->MkdirAll(folder, 0755);
  // folder_fs is rooted at the folder, so this call adds only the target's own subfolders:
  // "apis/xnets" for "xnets/definition.yaml" in "apis".
  if (made) made = folder_fs->MkdirAll(fs::Dir(target), 0755);
  if (!made) return Fail(Wrap(made.error(), "failed to create directories for the specified output path"));
  if (Status st = fs::WriteFileAtomic(*folder_fs, target, text, 0644); !st) {
    return Fail(Wrap(st.error(), std::string(write_failure)));
  }
  return Ok();
}

}  // namespace qo::cmd::gencmd
