// The blob methods of a database: written, committed and read on this
// store's local blob store, after the database's permissions admitted the
// caller ("Write" to create, append and commit, "Read" to size, read and
// fetch, as the methods' tags say).
#include "x/ref/services/tidestore/ysync/blob.h"

#include <memory>
#include <string>
#include <vector>

#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/op_log.h"
#include "x/ref/services/tidestore/ysync/ysync.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {

namespace yerror = ::y42::yerror;

namespace {

// The engine's blob store, or BadState once the engine has closed.
base::Result<localblobstore::BlobStore*> blobStore(const y42::context::Ptr& ctx,
                                                   server::interfaces::SyncServerMethods& sync) {
  localblobstore::BlobStore* bst = dynamic_cast<syncService&>(sync).BlobStore();
  if (bst == nullptr) return yerror::New(yerror::ErrBadState, ctx, "sync is closed");
  return bst;
}

// The database's check of the caller, by the method's tags, on a snapshot.
base::Error checkDbPerms(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                         server::interfaces::Database& db) {
  base::Result<std::shared_ptr<store::watchable::Store>> st = db.St();
  if (!st.ok()) return st.error();
  std::shared_ptr<store::Snapshot> sn = (*st)->NewSnapshot();
  base::Error err = db.CheckPermsInternal(ctx, call, *sn);
  sn->Abort().IgnoreError();
  return err;
}

// The blob store, once the database's permissions admitted the caller.
base::Result<localblobstore::BlobStore*> admit(const y42::context::Ptr& ctx,
                                               const y42::rpc::ServerCall& call,
                                               server::interfaces::Database& db,
                                               server::interfaces::SyncServerMethods& sync) {
  if (base::Error err = checkDbPerms(ctx, call, db)) return err;
  return blobStore(ctx, sync);
}

// Copies a blob that is not held here from a peer. Until blobs move between
// instances no peer can be asked, so the search ends at once.
base::Error fetchBlobRemote(const y42::context::Ptr& ctx,
                            tsapi::BlobManagerFetchBlobServerCall* statusCall) {
  if (statusCall != nullptr) {
    statusCall->SendStream().Send({tsapi::BlobFetchState::Locating, 0, 0}).IgnoreError();
  }
  return yerror::New(yerror::ErrInternal, ctx, "blob not found");
}

}  // namespace

base::Error getLocalBlob(const y42::context::Ptr& ctx, byteStream& stream,
                         localblobstore::BlobStore& bst, const tsapi::BlobRef& br, int64_t offset) {
  const int64_t start = offset;
  opLog log(ctx, 4, "sync: getLocalBlob: begin br %v, offset %v",
            "sync: getLocalBlob: end br %v, offset %v", br, start);

  auto r = bst.NewBlobReader(ctx, br);
  if (!r.ok()) return r.error();
  std::unique_ptr<localblobstore::BlobReader> reader = std::move(*r);
  base::Error result;
  if (!reader->IsFinalized()) {
    result = tsapi::NewErrBlobNotCommitted(ctx);
  } else {
    // The store reads at most to a fragment's end; blocks are filled across
    // fragments so that their size depends on the blob alone. At or past
    // the end there is nothing to send.
    const int64_t size = reader->Size();
    std::string buf(kLocalBlobBlockSize, '\0');
    while (offset < size) {
      size_t n = 0;
      bool eof = false;
      while (n < buf.size() && !eof) {
        size_t got = 0;
        base::Error err = reader->ReadAt(std::span<char>(buf.data() + n, buf.size() - n),
                                         offset + static_cast<int64_t>(n), &got);
        n += got;
        eof = err == base::EndOfStream() || (!err && got == 0);
        if (err && !eof) {
          result = err;
          break;
        }
      }
      if (result || n == 0) break;
      offset += static_cast<int64_t>(n);
      y42::ydl::Bytes block;
      block.assign(buf.data(), n);
      if (base::Error serr = stream.Send(block)) {
        result = serr;
        break;
      }
      if (eof) break;
    }
  }
  reader->Close().IgnoreError();
  return result;
}

base::Result<tsapi::BlobRef> syncDatabase::CreateBlob(const y42::context::Ptr& ctx,
                                                      const y42::rpc::ServerCall& call) {
  opLog log(ctx, 2, "sync: CreateBlob: begin", "sync: CreateBlob: end");
  auto bst = admit(ctx, call, *db_, *sync_);
  if (!bst.ok()) return bst.error();
  auto w = (*bst)->NewBlobWriter(ctx, "");
  if (!w.ok()) return w.error();
  tsapi::BlobRef br((*w)->Name());
  // Left open: PutBlob appends to it, CommitBlob finalizes it.
  (*w)->CloseWithoutFinalize().IgnoreError();
  ctx->VI(4)->Infof("sync: CreateBlob: blob ref %s", br);
  return br;
}

base::Error syncDatabase::PutBlob(const y42::context::Ptr& ctx,
                                  tsapi::BlobManagerPutBlobServerCall& call,
                                  const tsapi::BlobRef& br) {
  opLog log(ctx, 2, "sync: PutBlob: begin br %v", "sync: PutBlob: end br %v", br);
  auto bst = admit(ctx, call, *db_, *sync_);
  if (!bst.ok()) return bst.error();
  auto w = (*bst)->ResumeBlobWriter(ctx, br);
  if (!w.ok()) return w.error();
  base::Error result;
  y42::rpc::Receiver<y42::ydl::Bytes>& in = call.RecvStream();
  while (in.Advance()) {
    localblobstore::BlockOrFile b;
    b.Block = in.Value();
    if (base::Error err = (*w)->AppendBytes({b})) {
      result = err;
      break;
    }
  }
  if (!result) result = in.Err();
  (*w)->CloseWithoutFinalize().IgnoreError();
  return result;
}

base::Error syncDatabase::CommitBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                                     const tsapi::BlobRef& br) {
  opLog log(ctx, 2, "sync: CommitBlob: begin br %v", "sync: CommitBlob: end br %v", br);
  auto bst = admit(ctx, call, *db_, *sync_);
  if (!bst.ok()) return bst.error();
  auto w = (*bst)->ResumeBlobWriter(ctx, br);
  if (!w.ok()) return w.error();
  return (*w)->Close();
}

base::Result<int64_t> syncDatabase::GetBlobSize(const y42::context::Ptr& ctx,
                                                const y42::rpc::ServerCall& call,
                                                const tsapi::BlobRef& br) {
  opLog log(ctx, 2, "sync: GetBlobSize: begin br %v", "sync: GetBlobSize: end br %v", br);
  auto bst = admit(ctx, call, *db_, *sync_);
  if (!bst.ok()) return bst.error();
  auto r = (*bst)->NewBlobReader(ctx, br);
  if (!r.ok()) return r.error();
  int64_t size = (*r)->Size();
  (*r)->Close().IgnoreError();
  return size;
}

base::Error syncDatabase::DeleteBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall&,
                                     const tsapi::BlobRef&) {
  return yerror::NewErrNotImplemented(ctx);
}

base::Error syncDatabase::GetBlob(const y42::context::Ptr& ctx,
                                  tsapi::BlobManagerGetBlobServerCall& call,
                                  const tsapi::BlobRef& br, int64_t offset) {
  opLog log(ctx, 2, "sync: GetBlob: begin br %v", "sync: GetBlob: end br %v", br);
  if (base::Error err = checkDbPerms(ctx, call, *db_)) return err;
  // A negative offset would read before the blob.
  if (offset < 0) {
    return yerror::New(yerror::ErrBadArg, ctx, "negative offset", offset);
  }
  auto bst = blobStore(ctx, *sync_);
  if (!bst.ok()) return bst.error();
  base::Error err = getLocalBlob(ctx, call.SendStream(), **bst, br, offset);
  if (!err || yerror::IDOf(err) == tsapi::ErrBlobNotCommitted.ID) return err;
  // Only a blob that is not held here is looked for elsewhere; a failed
  // send to the caller is final.
  if (!(*bst)->NewBlobReader(ctx, br).ok()) return fetchBlobRemote(ctx, nullptr);
  return err;
}

base::Error syncDatabase::FetchBlob(const y42::context::Ptr& ctx,
                                    tsapi::BlobManagerFetchBlobServerCall& call,
                                    const tsapi::BlobRef& br, uint64_t) {
  opLog log(ctx, 2, "sync: FetchBlob: begin br %v", "sync: FetchBlob: end br %v", br);
  auto bst = admit(ctx, call, *db_, *sync_);
  if (!bst.ok()) return bst.error();
  auto r = (*bst)->NewBlobReader(ctx, br);
  if (r.ok()) {
    bool finalized = (*r)->IsFinalized();
    (*r)->Close().IgnoreError();
    if (!finalized) return tsapi::NewErrBlobNotCommitted(ctx);
    call.SendStream().Send({tsapi::BlobFetchState::Done, 0, 0}).IgnoreError();
    return base::Error();
  }
  call.SendStream().Send({tsapi::BlobFetchState::Pending, 0, 0}).IgnoreError();
  return fetchBlobRemote(ctx, &call);
}

base::Error syncDatabase::PinBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall&,
                                  const tsapi::BlobRef&) {
  return yerror::NewErrNotImplemented(ctx);
}

base::Error syncDatabase::UnpinBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall&,
                                    const tsapi::BlobRef&) {
  return yerror::NewErrNotImplemented(ctx);
}

base::Error syncDatabase::KeepBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall&,
                                   const tsapi::BlobRef&, uint64_t) {
  return yerror::NewErrNotImplemented(ctx);
}

}  // namespace x::ref::services::tidestore::ysync
