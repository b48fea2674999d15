/*
 * Edits lists of image-config references in place, using the reason as the key.
 */
#include "sdk/apis/crossplane/package.h"

namespace qo::crossplane {

void MergeImageConfigRefs(std::vector<ImageConfigRef>& refs, const std::vector<ImageConfigRef>& add) {
  for (const ImageConfigRef& next : add) {
    bool found = false;
    for (ImageConfigRef& held : refs) {
      if (held.reason != next.reason) continue;
      // No break here: later entries with the same reason are overwritten too.
      held = next;
      found = true;
    }
    if (!found) refs.push_back(next);
  }
}

void ClearImageConfigRef(std::vector<ImageConfigRef>& refs, std::string_view reason) {
  for (auto it = refs.begin(); it != refs.end(); ++it) {
    if (it->reason == reason) {
      // Erasing invalidates the iterator, so the loop must end here.
      refs.erase(it);
      return;
    }
  }
}

}  // namespace qo::crossplane
