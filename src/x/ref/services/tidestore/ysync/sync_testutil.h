// Helpers for the sync engine's tests: a local blob store in a fresh
// directory, closed with the helper.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_SYNC_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_SYNC_TESTUTIL_H_

#include <memory>
#include <string>

#include "x/ref/services/tidestore/localblobstore/localblobstore.h"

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

}  // namespace x::ref::services::tidestore::ysync::testutil

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_SYNC_TESTUTIL_H_
