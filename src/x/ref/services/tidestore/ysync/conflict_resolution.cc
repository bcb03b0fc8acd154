#include "x/ref/services/tidestore/ysync/conflict_resolution.h"

#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {

base::Error resolveConflicts(const y42::context::Ptr& ctx, crState& st) {
  (void)st;
  return y42::yerror::New(y42::yerror::ErrInternal, ctx, "conflict resolution not available");
}

void resetConflictResolutionState(crState& st) {
  for (auto it = st.updObjects.begin(); it != st.updObjects.end();) {
    if (it->second.isAddedByCr) {
      it = st.updObjects.erase(it);
    } else {
      it->second = objConflictState{};
      ++it;
    }
  }
}

}  // namespace x::ref::services::tidestore::ysync
