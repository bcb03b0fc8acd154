#include "x/ref/services/tidestore/ysync/sync_testutil.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore.h"
#include "x/ref/services/tidestore/store/store_testutil.h"

namespace x::ref::services::tidestore::ysync::testutil {

TempBlobStore::TempBlobStore() : dir_(store::testutil::TempDir()) {
  localblobstore::fs_cablobstore::Init();
  auto bs = localblobstore::fs_cablobstore::Create(nullptr, "leveldb", dir_ + "/blobs");
  if (!bs.ok()) {
    ADD_FAILURE() << bs.error().ToString();
    return;
  }
  bst_ = std::move(*bs);
}

TempBlobStore::~TempBlobStore() {
  if (bst_) bst_->Close().IgnoreError();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace x::ref::services::tidestore::ysync::testutil
