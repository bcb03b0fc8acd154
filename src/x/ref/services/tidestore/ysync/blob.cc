// The blob methods of a database: written, committed and read on this
// store's local blob store, after the database's permissions admitted the
// caller ("Write" to create, append and commit, "Read" to size, read and
// fetch, as the methods' tags say); a blob not held here is copied from a
// peer that holds it. And the blob methods served to peers, which admit
// only readers of a syncgroup through which the blob is shared.
#include "x/ref/services/tidestore/ysync/blob.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/timer.h"
#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/keyed_lock.h"
#include "x/ref/services/tidestore/ysync/member_view.h"
#include "x/ref/services/tidestore/ysync/op_log.h"
#include "x/ref/services/tidestore/ysync/sg_access.h"
#include "x/ref/services/tidestore/ysync/signpost.h"
#include "x/ref/services/tidestore/ysync/sync_database.h"
#include "y42/naming/naming.h"
#include "y42/options/options.h"
#include "y42/runtime.h"
#include "y42/security/access/types.h"
#include "y42/security/names.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {

namespace ifc = server::interfaces;
namespace yerror = ::y42::yerror;

namespace {

// The engine's blob store, or BadState once the engine has closed.
base::Result<localblobstore::BlobStore*> blobStore(const y42::context::Ptr& ctx,
                                                   syncService& sync) {
  localblobstore::BlobStore* bst = sync.BlobStore();
  if (bst == nullptr) return yerror::ErrBadState.New(ctx, "sync is closed");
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
                                               syncService& sync) {
  if (base::Error err = checkDbPerms(ctx, call, db)) return err;
  return blobStore(ctx, sync);
}

// The blessing names of the caller of a served call.
std::vector<std::string> callerNames(const y42::context::Ptr& ctx,
                                     const y42::rpc::ServerCall& call) {
  std::shared_ptr<const y42::security::Call> sec = call.Security();
  if (!sec) return {};
  return y42::security::RemoteBlessingNames(ctx, sec.get()).first;
}

// The syncgroups of among held here whose "Read" the names pass.
std::set<GroupId> readableSyncgroups(const y42::context::Ptr& ctx, syncService& s,
                                     const std::vector<std::string>& names,
                                     const std::set<GroupId>& among) {
  std::set<GroupId> out;
  allSyncgroups(ctx, s)([&](const tsapi::Id&, const GroupId& gid, const ifc::Syncgroup& sg) {
    if (among.count(gid) != 0 &&
        isAuthorizedForTag(sg.Spec.Perms, y42::security::access::Read, names)) {
      out.insert(gid);
    }
  });
  return out;
}

// A peer learns of a blob, or gets it, only when its names pass "Read" of
// a syncgroup through which this store shares the blob: those of the blob's
// signpost, which the signpost is returned. A blob with no signpost is
// shared through no syncgroup.
base::Result<ifc::Signpost> admitBlobPeer(const y42::context::Ptr& ctx, syncService& s,
                                          localblobstore::BlobStore& bst, const tsapi::BlobRef& br,
                                          const std::vector<std::string>& names) {
  ifc::Signpost sp;
  bool admitted = false;
  if (!bst.GetSignpost(ctx, br, &sp)) {
    admitted = !readableSyncgroups(ctx, s, names, sp.SgIds).empty();
  }
  if (admitted) return sp;
  ctx->VI(2)->Infof("sync: blob %v: peer with names %v reads no syncgroup of it", br, names);
  return yerror::ErrNoAccess.New(ctx, "no syncgroup of the blob admits the peer");
}

// The mount tables through which the member view reaches the peer.
std::set<std::string> getMountTables(const y42::context::Ptr& ctx, syncService& s,
                                     const std::string& peer) {
  std::optional<memberInfo> m = s.copyMemberInfo(ctx, peer);
  if (!m) return {};
  return m->mtTables;
}

struct blobHolder {
  std::string name;  // the object name under which it answered
  int64_t size = 0;
};

// Finds a peer that holds the committed blob, asking at most
// maxLocationsInSignpost candidates, best first; what the negative answers
// teach is kept in the blob's signpost.
base::Result<blobHolder> locateBlob(const y42::context::Ptr& ctx, syncService& s,
                                    const std::shared_ptr<y42::rpc::Client>& client,
                                    localblobstore::BlobStore& bst, const tsapi::BlobRef& br) {
  opLog log(ctx, 4, "sync: locateBlob: begin br %v", "sync: locateBlob: end br %v", br);
  ifc::Signpost sp;
  if (base::Error err = bst.GetSignpost(ctx, br, &sp)) return err;
  std::vector<peerAndLocData> cands;
  std::set<std::string> seen;
  for (const auto& [peer, loc] : sp.Locations) {
    cands.push_back({peer, loc});
    seen.insert(peer);
  }
  std::sort(cands.begin(), cands.end(), locationLess);
  ifc::Signpost learnt;
  bool changed = false;
  auto writeBack = [&] {
    if (changed) addToBlobSignpost(ctx, bst, br, learnt).IgnoreError();
  };
  for (size_t i = 0; i < cands.size() && i < maxLocationsInSignpost; ++i) {
    const std::string peer = cands[i].peer;
    ctx->VI(4)->Infof("sync: locateBlob: attempting %s", peer);
    // Without a client no peer answers.
    for (const std::string& mt : client ? getMountTables(ctx, s, peer) : std::set<std::string>()) {
      std::string name = y42::naming::Join({mt, peer, "%%sync"});
      ifc::SyncClientStub stub(client, name);
      base::Result<std::tuple<int64_t, ifc::Signpost>> r = stub.HaveBlob(ctx, br, {});
      if (!r.ok()) continue;
      auto& [size, psp] = *r;
      if (size >= 0) {
        writeBack();
        ctx->VI(4)->Infof("sync: locateBlob: found blob on %s", name);
        return blobHolder{name, size};
      }
      // A peer's answer adds a few locations and none of its syncgroups:
      // which syncgroups share a blob is this store's own knowledge.
      std::vector<peerAndLocData> offered;
      for (const auto& [p, loc] : psp.Locations) offered.push_back({p, loc});
      std::sort(offered.begin(), offered.end(), locationLess);
      if (offered.size() > maxLocationsInSignpost) offered.resize(maxLocationsInSignpost);
      ifc::Signpost hint;
      for (const peerAndLocData& pl : offered) {
        hint.Locations.emplace(pl.peer, pl.locData);
        if (seen.insert(pl.peer).second) cands.push_back(pl);
      }
      std::sort(cands.begin() + static_cast<std::ptrdiff_t>(i) + 1, cands.end(), locationLess);
      mergeSignposts(&learnt, hint);
      changed = true;
    }
  }
  writeBack();
  return yerror::ErrInternal.New(ctx, "blob not found");
}

// The blessing names a holder presents, from a call that sends nothing: the
// holder refuses FetchBlob of the empty reference.
base::Result<std::vector<std::string>> getPeerBlessingsForFetchBlob(const y42::context::Ptr& ctx,
                                                                    y42::rpc::Client& client,
                                                                    const std::string& name) {
  tsapi::BlobRef empty;
  ifc::SgPriorities none;
  base::Result<std::shared_ptr<y42::rpc::ClientCall>> call =
      client.StartCall(ctx, name, "FetchBlob",
                       {y42::ydl::ReflectValue::Of(empty), y42::ydl::ReflectValue::Of(none)}, {});
  if (!call.ok()) return call.error();
  std::vector<std::string> names = (*call)->RemoteBlessings().first;
  ifc::BlobSharesBySyncgroup ignored;
  (*call)->Finish({y42::ydl::ReflectValue::Of(ignored)}).IgnoreError();
  return names;
}

// Takes the shares the holder offered for syncgroups this store sent its
// priority for: all of them as a server, one otherwise; confirms them to
// the holder and forgets the holder as a location once it keeps no share.
void takeBlobShares(const y42::context::Ptr& ctx, syncService& s,
                    const std::shared_ptr<y42::rpc::Client>& client, localblobstore::BlobStore& bst,
                    const tsapi::BlobRef& br, const std::string& holder,
                    const ifc::SgPriorities& sent, const ifc::BlobSharesBySyncgroup& offered) {
  ifc::BlobSharesBySyncgroup taken;
  for (const auto& [gid, n] : offered) {
    auto p = sent.find(gid);
    if (n <= 0 || p == sent.end()) continue;
    taken[gid] = p->second.DevType == 0 ? n : 1;
  }
  if (taken.empty()) return;
  ifc::SyncClientStub stub(client, holder);
  base::Result<std::tuple<std::string, bool>> r =
      stub.AcceptedBlobOwnership(ctx, br, s.name(), taken, {});
  std::string holderName;
  bool keeping = false;
  if (r.ok()) std::tie(holderName, keeping) = *r;
  keyedLock::Guard g = blobRecordLocks().Lock(&bst, br);
  localblobstore::BlobMetadata md;
  if (bst.GetBlobMetadata(ctx, br, &md)) md = localblobstore::BlobMetadata();
  for (const auto& [gid, n] : taken) md.OwnerShares[gid] += n;
  bst.SetBlobMetadata(ctx, br, md).IgnoreError();
  if (keeping) return;
  ifc::Signpost sp;
  if (!bst.GetSignpost(ctx, br, &sp)) {
    sp.Locations.erase(holderName);
    bst.SetSignpost(ctx, br, sp).IgnoreError();
  }
}

// Ends a registered fetch on every return.
struct transferGuard {
  blobTransfers& transfers;
  uint64_t id;
  ~transferGuard() { transfers.end(id); }
};

// Copies a blob that is not held here from a peer that holds it into the
// local blob store, reporting progress on statusCall and sending the bytes
// from offset on to dataCall (either may be null).
base::Error fetchBlobRemote(const y42::context::Ptr& ctx, syncService& s,
                            localblobstore::BlobStore& bst, const tsapi::BlobRef& br,
                            tsapi::BlobManagerFetchBlobServerCall* statusCall,
                            tsapi::BlobManagerGetBlobServerCall* dataCall, int64_t offset) {
  const int64_t start = offset;
  opLog log(ctx, 4, "sync: fetchBlobRemote: begin br %v, offset %v",
            "sync: fetchBlobRemote: end br %v, offset %v", br, start);
  // The transfer outlives neither the engine nor a silent holder, and only
  // those (or the runtime's end) cut it short: not the caller's deadline.
  // Closing the engine waits for it, from here on.
  auto [peerCtx, cancel] = y42::context::WithRootCancel(ctx);
  uint64_t transfer = 0;
  if (!s.blobs().begin(&transfer, cancel)) {
    cancel();
    return yerror::ErrBadState.New(ctx, "sync is closed");
  }
  transferGuard registered{s.blobs(), transfer};

  tsapi::BlobFetchStatus status{tsapi::BlobFetchState::Locating, 0, 0};
  auto report = [&] {
    if (statusCall != nullptr) statusCall->SendStream().Send(status).IgnoreError();
  };
  report();
  // A holder is found only through a client: the client is there from here
  // on.
  const std::shared_ptr<y42::rpc::Client> client = y42::GetClient(ctx);
  base::Result<blobHolder> holder = locateBlob(ctx, s, client, bst, br);
  if (!holder.ok()) return holder.error();
  status = {tsapi::BlobFetchState::Fetching, 0, holder->size};
  report();

  auto w = bst.NewBlobWriter(ctx, br);
  if (!w.ok()) return w.error();

  ifc::SgPriorities prios;
  std::vector<std::string> names;
  {
    ifc::Signpost sp;
    if (!bst.GetSignpost(ctx, br, &sp)) {
      base::Result<std::vector<std::string>> n =
          getPeerBlessingsForFetchBlob(ctx, *client, holder->name);
      if (n.ok()) {
        names = std::move(*n);
        s.filterSignpost(ctx, names, &sp);
        addSyncgroupPriorities(ctx, bst, sp.SgIds, &prios).IgnoreError();
      }
    }
  }

  auto stalled = std::make_shared<std::atomic<bool>>(false);
  const base::Duration idle = s.blobs().idleTimeout();
  base::Timer idleTimer = base::AfterFunc(idle, [stalled, cancel] {
    stalled->store(true);
    cancel();
  });
  base::Error outcome;
  {
    ifc::SyncClientStub stub(client, holder->name);
    y42::rpc::CallOpts opts{
        std::make_shared<y42::options::ServerAuthorizer>(std::make_shared<namesAuthorizer>(names))};
    auto call = stub.FetchBlob(peerCtx, br, prios, opts);
    if (!call.ok()) {
      outcome = call.error();
    } else {
      y42::rpc::Receiver<y42::ydl::Bytes>& in = (*call)->RecvStream();
      while (!outcome && in.Advance()) {
        const y42::ydl::Bytes& block = in.Value();
        const auto n = static_cast<int64_t>(block.size());
        // A holder never sends more than it announced.
        if (status.Received + n > status.Total) {
          outcome =
              yerror::ErrInternal.New(ctx, "holder sent more bytes than announced", status.Total);
          break;
        }
        localblobstore::BlockOrFile b;
        b.Block = std::string(block.data(), block.size());
        if (base::Error err = (*w)->AppendBytes({b})) {
          outcome = err;
          break;
        }
        idleTimer.Reset(idle);
        status.Received += n;
        report();
        if (dataCall != nullptr) {
          if (offset >= n) {
            offset -= n;
          } else {
            y42::ydl::Bytes tail;
            tail.assign(block.data() + offset, block.size() - static_cast<size_t>(offset));
            dataCall->SendStream().Send(tail).IgnoreError();
            offset = 0;
          }
        }
      }
      idleTimer.Stop();
      ifc::BlobSharesBySyncgroup offered;
      if (outcome) {
        cancel();
        (*call)->Finish({y42::ydl::ReflectValue::Of(offered)}).IgnoreError();
      } else {
        outcome = in.Err();
        base::Error ferr = (*call)->Finish({y42::ydl::ReflectValue::Of(offered)});
        if (!outcome) outcome = ferr;
      }
      if (outcome && stalled->load()) {
        outcome = yerror::ErrTimeout.New(ctx, "no block from the holder within", idle);
      } else if (outcome && s.isClosed()) {
        outcome = yerror::ErrBadState.New(ctx, "sync is closed");
      } else if (!outcome && status.Received != status.Total) {
        outcome = yerror::ErrInternal.New(ctx, "holder sent fewer bytes than announced",
                                          status.Received, status.Total);
      }
      if (!outcome) takeBlobShares(ctx, s, client, bst, br, holder->name, prios, offered);
    }
  }
  idleTimer.Stop();
  cancel();
  (*w)->Close().IgnoreError();
  if (outcome) {
    bst.DeleteBlob(ctx, br).IgnoreError();
    return outcome;
  }
  status = {tsapi::BlobFetchState::Done, 0, 0};
  report();
  return base::Error();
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
    result = tsapi::ErrBlobNotCommitted.New(ctx);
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
  return yerror::ErrNotImplemented.New(ctx);
}

base::Error syncDatabase::GetBlob(const y42::context::Ptr& ctx,
                                  tsapi::BlobManagerGetBlobServerCall& call,
                                  const tsapi::BlobRef& br, int64_t offset) {
  opLog log(ctx, 2, "sync: GetBlob: begin br %v", "sync: GetBlob: end br %v", br);
  if (base::Error err = checkDbPerms(ctx, call, *db_)) return err;
  // A negative offset would read before the blob.
  if (offset < 0) {
    return yerror::ErrBadArg.New(ctx, "negative offset", offset);
  }
  auto bst = blobStore(ctx, *sync_);
  if (!bst.ok()) return bst.error();
  base::Error err = getLocalBlob(ctx, call.SendStream(), **bst, br, offset);
  if (!err || yerror::IDOf(err) == tsapi::ErrBlobNotCommitted.ID) return err;
  // Only a blob that is not held here is looked for elsewhere; a failed
  // send to the caller is final.
  if (!(*bst)->NewBlobReader(ctx, br).ok()) {
    return fetchBlobRemote(ctx, *sync_, **bst, br, nullptr, &call, offset);
  }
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
    if (!finalized) return tsapi::ErrBlobNotCommitted.New(ctx);
    call.SendStream().Send({tsapi::BlobFetchState::Done, 0, 0}).IgnoreError();
    return base::Error();
  }
  call.SendStream().Send({tsapi::BlobFetchState::Pending, 0, 0}).IgnoreError();
  return fetchBlobRemote(ctx, *sync_, **bst, br, &call, nullptr, 0);
}

base::Error syncDatabase::PinBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall&,
                                  const tsapi::BlobRef&) {
  return yerror::ErrNotImplemented.New(ctx);
}

base::Error syncDatabase::UnpinBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall&,
                                    const tsapi::BlobRef&) {
  return yerror::ErrNotImplemented.New(ctx);
}

base::Error syncDatabase::KeepBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall&,
                                   const tsapi::BlobRef&, uint64_t) {
  return yerror::ErrNotImplemented.New(ctx);
}

// ---- Blob requests served to peers.

namespace {

// Tests of a holder killed amid a transfer hold the served stream part way:
// the environment's kHoldServedBlobEnv names a count of bytes after which
// the stream waits for the call's end instead of sending on. Read once.
constexpr char kHoldServedBlobEnv[] = "Y42_TIDESTORE_TEST_HOLD_SERVED_BLOB";

int64_t heldServedBlobBytes() {
  static const int64_t held = [] {
    const char* v = std::getenv(kHoldServedBlobEnv);
    if (v == nullptr) return int64_t{-1};
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    return end != v && *end == '\0' && n >= 0 ? static_cast<int64_t>(n) : int64_t{-1};
  }();
  return held;
}

// A byte stream that passes blocks on until limit bytes went, then waits
// for done and fails.
class heldStream : public byteStream {
 public:
  heldStream(byteStream& out, int64_t limit, base::SignalPtr done)
      : out_(out), left_(limit), done_(std::move(done)) {}
  base::Error Send(const y42::ydl::Bytes& block) override {
    if (left_ <= 0) {
      if (done_) done_->Wait();
      return base::NewError("held stream ended");
    }
    left_ -= static_cast<int64_t>(block.size());
    return out_.Send(block);
  }

 private:
  byteStream& out_;
  int64_t left_;
  base::SignalPtr done_;
};

// This store's priorities for the syncgroups of the blob's signpost.
base::Error addBlobSyncgroupPriorities(const y42::context::Ptr& ctx, localblobstore::BlobStore& bst,
                                       const tsapi::BlobRef& br, ifc::SgPriorities* out) {
  ifc::Signpost sp;
  if (base::Error err = bst.GetSignpost(ctx, br, &sp)) return err;
  return addSyncgroupPriorities(ctx, bst, sp.SgIds, out);
}

}  // namespace

base::Result<std::tuple<int64_t, ifc::Signpost>> syncService::HaveBlob(
    const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call, const tsapi::BlobRef& br) {
  opLog log(ctx, 2, "sync: HaveBlob: begin br %v", "sync: HaveBlob: end br %v", br);
  auto bst = blobStore(ctx, *this);
  if (!bst.ok()) return bst.error();
  const std::vector<std::string> names = callerNames(ctx, call);
  base::Result<ifc::Signpost> sp = admitBlobPeer(ctx, *this, **bst, br, names);
  if (!sp.ok()) return sp.error();
  int64_t size = -1;
  if (auto r = (*bst)->NewBlobReader(ctx, br); r.ok()) {
    if ((*r)->IsFinalized()) size = (*r)->Size();
    (*r)->Close().IgnoreError();
  }
  if (size >= 0) return std::make_tuple(size, ifc::Signpost());
  filterSignpost(ctx, names, &*sp);
  return std::make_tuple(int64_t{-1}, std::move(*sp));
}

base::Result<ifc::BlobSharesBySyncgroup> syncService::FetchBlob(
    const y42::context::Ptr& ctx, ifc::SyncFetchBlobServerCall& call, const tsapi::BlobRef& br,
    const ifc::SgPriorities& mySgPriorities) {
  opLog log(ctx, 2, "sync: FetchBlob: peer-to-peer: begin br %v",
            "sync: FetchBlob: peer-to-peer: end br %v", br);
  auto bst = blobStore(ctx, *this);
  if (!bst.ok()) return bst.error();
  const std::vector<std::string> names = callerNames(ctx, call);
  if (base::Result<ifc::Signpost> sp = admitBlobPeer(ctx, *this, **bst, br, names); !sp.ok()) {
    return sp.error();
  }
  if (const int64_t held = heldServedBlobBytes(); held >= 0) {
    heldStream out(call.SendStream(), held, ctx->Done());
    if (base::Error err = getLocalBlob(ctx, out, **bst, br, 0)) return err;
  } else if (base::Error err = getLocalBlob(ctx, call.SendStream(), **bst, br, 0)) {
    return err;
  }

  ifc::BlobSharesBySyncgroup offer;
  localblobstore::BlobMetadata md;
  if ((*bst)->GetBlobMetadata(ctx, br, &md)) return offer;
  int64_t sum = 0;
  for (const auto& [_, n] : md.OwnerShares) sum += n;
  if (sum == 0) return offer;
  ifc::SgPriorities mine;
  if (addBlobSyncgroupPriorities(ctx, **bst, br, &mine)) return offer;
  for (const auto& [gid, theirs] : mySgPriorities) {
    auto held = md.OwnerShares.find(gid);
    auto local = mine.find(gid);
    if (local == mine.end() || held == md.OwnerShares.end() || held->second <= 0) continue;
    if (!ranksBelow(local->second, theirs)) continue;
    offer[gid] = theirs.DevType == 0 ? held->second : 1;
  }
  // The offer stands for the caller's names alone, for one acceptance.
  if (!offer.empty()) blobs_->addOffer(br, names, offer, base::Now());
  return offer;
}

base::Result<ifc::BlobSharesBySyncgroup> syncService::FetchBlobRecipe(
    const y42::context::Ptr& ctx, ifc::SyncFetchBlobRecipeServerCall&, const tsapi::BlobRef&,
    const std::string&, const ifc::SgPriorities&) {
  return yerror::ErrNotImplemented.New(ctx);
}

base::Error syncService::FetchChunks(const y42::context::Ptr& ctx,
                                     ifc::SyncFetchChunksServerCall&) {
  return yerror::ErrNotImplemented.New(ctx);
}

base::Error syncService::RequestTakeBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall&,
                                         const tsapi::BlobRef&, const std::string&,
                                         const ifc::BlobSharesBySyncgroup&) {
  return yerror::ErrNotImplemented.New(ctx);
}

base::Result<std::tuple<std::string, bool>> syncService::AcceptedBlobOwnership(
    const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call, const tsapi::BlobRef& br,
    const std::string& callerName, const ifc::BlobSharesBySyncgroup& shares) {
  auto bst = blobStore(ctx, *this);
  if (!bst.ok()) return bst.error();
  // Nothing binds a sync name to blessings: the member view says whether
  // the name claimed is a server in a syncgroup, and only the caller's own
  // names can say whether it belongs there. So shares of a syncgroup go
  // only to a caller that passes the syncgroup's "Read"; that a reader
  // claims another member's name is not seen here.
  const std::vector<std::string> names = callerNames(ctx, call);
  std::set<GroupId> shared;
  for (const auto& [gid, n] : shares) {
    if (n > 0) shared.insert(gid);
  }
  const std::set<GroupId> readable = readableSyncgroups(ctx, *this, names, shared);
  for (const GroupId& gid : shared) {
    if (readable.count(gid) == 0) {
      return yerror::ErrNoAccess.New(ctx, "the caller does not read the syncgroup of the shares",
                                     gid);
    }
  }
  // Shares leave only as far as this store offered them to the same caller
  // at the end of a fetch: a peer cannot talk a holder out of a blob.
  const ifc::BlobSharesBySyncgroup offer =
      blobs_->takeOffer(br, names, base::Now()).value_or(ifc::BlobSharesBySyncgroup());
  // A joiner this store admitted just now is in the view once it is rebuilt.
  getMembers(ctx);
  std::set<GroupId> serverSgs;
  int64_t total = 0;
  bool changed = false;
  base::Error outcome;
  {
    keyedLock::Guard g = blobRecordLocks().Lock(*bst, br);
    localblobstore::BlobMetadata md;
    if (base::Error err = (*bst)->GetBlobMetadata(ctx, br, &md)) return err;
    std::set<GroupId> sgs;
    for (const auto& [gid, _] : md.OwnerShares) sgs.insert(gid);
    serverSgs = allMembers_->syncgroupsWithServer(tsapi::Id(), callerName, sgs);
    ifc::BlobSharesBySyncgroup kept;
    for (const auto& [gid, had] : md.OwnerShares) {
      int32_t held = had;
      auto a = shares.find(gid);
      int32_t accepted = a == shares.end() ? 0 : a->second;
      if (accepted > 0 && held > 0) {
        // A caller that is no server here takes one share at most.
        if (serverSgs.count(gid) == 0) accepted = 1;
        auto o = offer.find(gid);
        accepted = std::min(accepted, o == offer.end() ? 0 : o->second);
        if (accepted > 0) {
          changed = true;
          held = accepted >= held ? 0 : held - accepted;
          if (held == 0) continue;
        }
      }
      kept[gid] = held;
      total += held;
    }
    md.OwnerShares = std::move(kept);
    if (changed) outcome = (*bst)->SetBlobMetadata(ctx, br, md);
  }
  if (changed && !outcome && total == 0) {
    ifc::Signpost sp;
    sp.Locations[callerName] = peerLocationData(!serverSgs.empty(), false);
    addToBlobSignpost(ctx, **bst, br, sp).IgnoreError();
  }
  if (outcome) return outcome;
  return std::make_tuple(name_, total > 0);
}

// ---- The book of transfers.

bool blobTransfers::begin(uint64_t* id, std::function<void()> cancel) {
  base::MutexLock l(&mu_);
  if (closed_) return false;
  *id = ++next_;
  running_.emplace(*id, std::move(cancel));
  return true;
}

void blobTransfers::end(uint64_t id) {
  base::MutexLock l(&mu_);
  running_.erase(id);
  cv_.SignalAll();
}

void blobTransfers::close() {
  base::MutexLock l(&mu_);
  closed_ = true;
  for (auto& [_, cancel] : running_) cancel();
  while (!running_.empty()) cv_.Wait(&mu_);
}

base::Duration blobTransfers::idleTimeout() const {
  base::MutexLock l(&mu_);
  return idle_;
}

void blobTransfers::setIdleTimeout(base::Duration d) {
  base::MutexLock l(&mu_);
  idle_ = d;
}

namespace {
std::vector<std::string> sortedNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}
}  // namespace

void blobTransfers::addOffer(const tsapi::BlobRef& br, const std::vector<std::string>& names,
                             ifc::BlobSharesBySyncgroup shares, base::Time now) {
  base::MutexLock l(&mu_);
  for (auto it = offers_.begin(); it != offers_.end();) {
    it = it->second.made.Add(blobOfferTTL) < now ? offers_.erase(it) : std::next(it);
  }
  while (offers_.size() >= maxBlobOffers) {
    auto oldest = std::min_element(
        offers_.begin(), offers_.end(),
        [](const auto& a, const auto& b) { return a.second.made < b.second.made; });
    offers_.erase(oldest);
  }
  offers_[{std::string(br), sortedNames(names)}] = offer{std::move(shares), now};
}

std::optional<ifc::BlobSharesBySyncgroup> blobTransfers::takeOffer(
    const tsapi::BlobRef& br, const std::vector<std::string>& names, base::Time now) {
  base::MutexLock l(&mu_);
  auto it = offers_.find({std::string(br), sortedNames(names)});
  if (it == offers_.end()) return std::nullopt;
  offer o = std::move(it->second);
  offers_.erase(it);
  if (o.made.Add(blobOfferTTL) < now || now < o.made) return std::nullopt;
  return std::move(o.shares);
}

}  // namespace x::ref::services::tidestore::ysync
