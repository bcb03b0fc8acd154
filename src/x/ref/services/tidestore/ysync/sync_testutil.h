// Helpers for the sync engine's tests: a local blob store in a fresh
// directory, closed with the helper; a context and security calls by this
// store's principal ("svc") or by a remote "org:alice".
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_SYNC_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_SYNC_TESTUTIL_H_

#include <memory>
#include <string>

#include "x/ref/services/tidestore/localblobstore/localblobstore.h"
#include "y42/context/context.h"
#include "y42/security/blessings.h"
#include "y42/security/call.h"
#include "y42/security/principal.h"

namespace x::ref::services::tidestore::ysync::testutil {

class TempBlobStore {
 public:
  TempBlobStore();
  ~TempBlobStore();
  localblobstore::BlobStore& operator*() { return *bst_; }
  localblobstore::BlobStore* operator->() { return bst_.get(); }
  // Hands the store over (the directory stays until this helper ends).
  std::unique_ptr<localblobstore::BlobStore> release() { return std::move(bst_); }

 private:
  std::string dir_;
  std::unique_ptr<localblobstore::BlobStore> bst_;
};

struct Principals {
  std::shared_ptr<y42::security::Principal> server;
  y42::security::Blessings serverBlessings;
  y42::security::Blessings alice;
};
const Principals& P();
// A root context carrying the server's principal.
y42::context::Ptr Ctx();
// A call to a method tagged with tag (none when empty), by the server itself
// (local) or by alice.
std::shared_ptr<const y42::security::Call> SecurityCall(bool local, const std::string& tag);

}  // namespace x::ref::services::tidestore::ysync::testutil

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_SYNC_TESTUTIL_H_
