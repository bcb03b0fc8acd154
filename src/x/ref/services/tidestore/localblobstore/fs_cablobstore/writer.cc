// The blob writer: appends bytes into content-addressed fragments of at
// most 1 MiB, synced on threads of their own while the next ones fill and
// published in order, appends ranges of other blobs by reference, keeps the
// blob's running MD5 on a thread of its own, and runs the chunk indexer
// beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/fatal.h"
#include "base/fmt.h"
#include "base/path.h"
#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore.h"
#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/internal.h"

namespace x::ref::services::tidestore::localblobstore::fs_cablobstore {

namespace yerror = y42::yerror;
using y42::context::Ptr;

namespace internal {

namespace {
constexpr size_t kBlockSize = 8192;
}  // namespace

// The chunker's view of the indexer's reader. Before a read that would wait
// for the writer, the indexer hands over the chunks it has gathered to be
// recorded, so that what it has cut reaches the index while the writer is
// busy, and a close waits only for the bytes committed since.
class BlobWriterImpl::ReaderAdapter final : public chunker::Reader {
 public:
  ReaderAdapter(BlobWriterImpl* w, BlobReaderImpl* r) : w_(w), r_(r) {}
  base::Error Read(std::span<char> buf, size_t* n) override {
    if (r_->wouldWait(buf.size())) w_->flushChunks();
    return r_->Read(buf, n);
  }

 private:
  BlobWriterImpl* const w_;
  BlobReaderImpl* const r_;
};

BlobWriterImpl::BlobWriterImpl(FsCaBlobStore* fscabs, const Ptr& ctx,
                               std::shared_ptr<blobDesc> desc, std::unique_ptr<file> f)
    : fscabs_(fscabs), ctx_(ctx), desc_(std::move(desc)), f_(std::move(f)) {
  // A resumed blob's names may come from a writer that never closed.
  needsDirsOf(desc_->name);
  std::vector<std::string> named;
  {
    base::MutexLock l(fscabs_->mu_);
    for (const blobFragment& fr : desc_->fragment) named.push_back(fr.fileName);
  }
  for (const std::string& n : named) needsDirsOf(n);
}

void BlobWriterImpl::needsDirsOf(std::string_view name) {
  base::MutexLock l(syncMu_);
  for (std::string_view d = base::Dir(name); !d.empty() && d != "."; d = base::Dir(d)) {
    if (!dirsToSync_.emplace(d).second) break;  // and the levels above it, too
    if (d.find('/') == std::string_view::npos) break;
  }
}

base::Error BlobWriterImpl::syncDirs() {
  std::vector<std::string> dirs;
  {
    base::MutexLock l(syncMu_);
    dirs.assign(dirsToSync_.begin(), dirsToSync_.end());
    dirsToSync_.clear();
  }
  // The syncs go out together from a few threads: each directory whose
  // entry is already in the journal costs a cache flush of the device, and
  // flushes that wait at the same time are merged into one.
  std::atomic<size_t> next = 0;
  base::Mutex errMu;
  base::Error first;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < dirs.size();) {
      base::Result<int> fd = openStoreDir(fscabs_->rootName_, dirs[i], false);
      base::Error err = fd.ok() ? base::Error() : fd.error();
      if (fd.ok()) {
        if (::fsync(*fd) != 0) err = osError("sync", fscabs_->path(dirs[i]), errno);
        ::close(*fd);
      }
      if (!err) err = fscabs_->dirSynced(dirs[i]);
      if (err) {
        base::MutexLock l(errMu);
        if (!first) first = err;
        next = dirs.size();  // the others stop at their next directory
      }
    }
  };
  std::vector<base::Task> helpers;
  const size_t extra = std::min(kDirSyncThreads - 1, dirs.size() / kDirsPerSyncThread);
  for (size_t i = 0; i < extra; ++i) helpers.push_back(base::Go("blob dir syncer", work));
  work();
  for (base::Task& t : helpers) t.Join();
  base::MutexLock l(errMu);
  return first;
}

BlobWriterImpl::~BlobWriterImpl() {
  // A writer dropped while open is released as if closed without
  // finalization, so that its indexer ends and its blob stays resumable.
  if (f_) CloseWithoutFinalize().IgnoreError();
}

bool BlobWriterImpl::IsFinalized() {
  base::MutexLock l(fscabs_->mu_);
  return desc_->finalized;
}

int64_t BlobWriterImpl::Size() {
  base::MutexLock l(fscabs_->mu_);
  return desc_->size + inFlight_ + fragSize_;
}

base::Error BlobWriterImpl::poison(base::Error err) {
  if (!failed_) failed_ = err;
  return err;
}

base::Error BlobWriterImpl::writeToTempFragment(std::string_view data) {
  while (!data.empty()) {
    if (fragSize_ == maxFragmentSize) {
      if (base::Error err = commitInBackground()) return err;
    }
    if (!fragFile_) {
      auto f = newTempFile(fscabs_->path("tmp"));
      if (!f.ok()) return f.error();
      fragFile_ = std::move(*f);
      fragSize_ = 0;
    }
    size_t n = std::min(data.size(), static_cast<size_t>(maxFragmentSize - fragSize_));
    std::string_view part = data.substr(0, n);
    data.remove_prefix(n);
    fragSize_ += static_cast<int64_t>(n);
    // Both digests, the fragment's and the blob's, are taken from the file
    // once it is sealed, on threads of their own.
    if (base::Error err = fragFile_->write(part)) return poison(err);
  }
  return base::Error();
}

void BlobWriterImpl::discardFragment() {
  if (fragFile_) fragFile_->discard();
  fragFile_.reset();
  fragSize_ = 0;
}

base::Result<std::unique_ptr<BlobWriterImpl::sealedFragment>> BlobWriterImpl::seal(
    bool background) {
  if (!fragFile_) return std::unique_ptr<sealedFragment>();
  if (base::Error err = fragFile_->flush()) {
    discardFragment();
    return poison(yerror::New(errAppendFailed, ctx_, fscabs_->Root(), err));
  }
  base::Result<int> forHash = fragFile_->duplicate();
  base::Error err = forHash.ok()
                        ? hashInBackground(*forHash, fragSize_, fragFile_->name(), background)
                        : forHash.error();
  if (err) {
    discardFragment();
    return poison(yerror::New(errAppendFailed, ctx_, fscabs_->Root(), err));
  }
  fragFile_->startWriteback();
  auto frag = std::make_unique<sealedFragment>();
  frag->f = std::move(fragFile_);
  frag->size = fragSize_;
  fragSize_ = 0;
  base::MutexLock l(fscabs_->mu_);
  inFlight_ += frag->size;
  return frag;
}

base::Error BlobWriterImpl::syncFailure() {
  base::MutexLock l(syncMu_);
  if (!syncErr_ || syncErrSeen_) return base::Error();
  syncErrSeen_ = true;
  return poison(syncErr_);
}

base::Error BlobWriterImpl::drainSyncs() {
  {
    base::MutexLock l(syncMu_);
    while (!queue_.empty()) syncCv_.Wait(&syncMu_);
  }
  return syncFailure();
}

base::Error BlobWriterImpl::hashFragment(int fd, int64_t size, const std::string& name) {
  base::Error err;
  std::string& buf = hashBuf_;
  buf.resize(256 << 10);
  for (int64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - at, buf.size()));
    ssize_t n = ::pread(fd, buf.data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A fragment shorter than was written to it: its bytes are not ours.
      err = osError("read", name, n < 0 ? errno : EIO);
      break;
    }
    hasher_.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    at += n;
  }
  ::close(fd);
  return err;
}

base::Error BlobWriterImpl::hashInBackground(int fd, int64_t size, const std::string& name,
                                             bool mayStart) {
  if (!hashTask_.joinable()) {
    // With no hasher running the queue is empty, so the caller can feed the
    // digest itself in the blob's order: a blob's last (or only) fragment
    // is not worth a thread, nor is anything when no thread can start.
    if (mayStart) hashTask_ = base::Go("blob hasher", [this] { hashLoop(); });
    if (!hashTask_.joinable()) return hashFragment(fd, size, name);
  }
  base::MutexLock l(hashMu_);
  while (hashQueue_.size() >= kHashesInFlight) hashCv_.Wait(&hashMu_);
  hashQueue_.push_back({fd, size, name});
  hashCv_.SignalAll();
  return base::Error();
}

void BlobWriterImpl::hashLoop() {
  for (;;) {
    hashItem item;
    bool failed;
    {
      base::MutexLock l(hashMu_);
      while (hashQueue_.empty() && !hashStop_) hashCv_.Wait(&hashMu_);
      if (hashQueue_.empty()) return;
      item = hashQueue_.front();
      failed = static_cast<bool>(hashErr_);
    }
    // After a failed read the digest is wrong already: the rest is only let go.
    base::Error err;
    if (failed) {
      ::close(item.fd);
    } else {
      err = hashFragment(item.fd, item.size, item.name);
    }
    base::MutexLock l(hashMu_);
    if (err && !hashErr_) hashErr_ = err;
    hashQueue_.pop_front();
    hashCv_.SignalAll();
  }
}

base::Error BlobWriterImpl::drainHashes() {
  base::Error err;
  {
    base::MutexLock l(hashMu_);
    while (!hashQueue_.empty()) hashCv_.Wait(&hashMu_);
    err = hashErr_;
  }
  if (err) return poison(err);
  return base::Error();
}

void BlobWriterImpl::stopHasher() {
  if (!hashTask_.joinable()) return;
  {
    base::MutexLock l(hashMu_);
    hashStop_ = true;
    hashCv_.SignalAll();
  }
  hashTask_.Join();
}

std::string BlobWriterImpl::Hash() {
  drainHashes().IgnoreError();  // a failure poisons the writer; its digest stays what it is
  if (!fragFile_ || fragSize_ == 0) return hasher_.Digest();
  // The bytes not yet sealed count too, without being fed.
  if (fragFile_->flush()) return std::string();
  base::Result<int> fd = fragFile_->duplicate();
  if (!fd.ok()) return std::string();
  std::string rest(static_cast<size_t>(fragSize_), '\0');
  size_t got = 0;
  while (got < rest.size()) {
    ssize_t n = ::pread(*fd, rest.data() + got, rest.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(*fd);
  if (got != rest.size()) return std::string();
  return hasher_.DigestWith(rest);
}

void BlobWriterImpl::waitForIndex(int64_t upTo) {
  base::MutexLock l(recMu_);
  while (recorded_ < upTo && !recordErr_ && !indexStopped_) recTurn_.Wait(&recMu_);
}

base::Error BlobWriterImpl::commitInBackground() {
  int64_t committed;
  {
    base::MutexLock l(fscabs_->mu_);
    committed = desc_->size;
  }
  // The indexer reaches what is committed by itself, but for the chunk it
  // holds and the few kilobytes the chunker looks ahead.
  waitForIndex(committed - kIndexLag);
  base::Result<std::unique_ptr<sealedFragment>> frag = seal(true);
  if (!frag.ok()) return frag.error();
  if (!*frag) return base::Error();
  size_t queued;
  {
    base::MutexLock l(syncMu_);
    while (queue_.size() >= kSyncsInFlight) syncCv_.Wait(&syncMu_);
    queue_.push_back(std::move(*frag));
    queued = queue_.size();
    syncCv_.SignalAll();
  }
  // One syncer more for each fragment that waits beside the others.
  // Only started syncers are kept, so their count is the list's size.
  if (syncers_.size() < std::min(queued, kSyncers)) {
    syncers_.push_back(base::Go("blob fragment syncer", [this] { syncLoop(false); }));
    if (!syncers_.back().started()) syncers_.pop_back();
  }
  const size_t running = syncers_.size();
  // No thread could start: the caller does the syncer's work itself.
  if (running == 0) syncLoop(true);
  return base::Error();
}

void BlobWriterImpl::syncLoop(bool untilIdle) {
  for (;;) {
    sealedFragment* frag = nullptr;
    bool failed;
    {
      base::MutexLock l(syncMu_);
      for (;;) {
        for (const std::unique_ptr<sealedFragment>& f : queue_) {
          if (!f->taken) {
            frag = f.get();
            break;
          }
        }
        if (frag != nullptr || untilIdle || syncStop_) break;
        syncCv_.Wait(&syncMu_);
      }
      if (frag == nullptr) return;
      frag->taken = true;
      failed = static_cast<bool>(syncErr_);
    }
    // After a failed commit the fragment is only dropped: no need to sync it.
    if (!failed) frag->err = prepare(*frag);
    publishReady(frag);
  }
}

void BlobWriterImpl::publishReady(sealedFragment* frag) {
  sealedFragment* front;
  bool failed;
  {
    base::MutexLock l(syncMu_);
    frag->ready = true;
    if (publishing_ || !queue_.front()->ready) return;
    publishing_ = true;
    front = queue_.front().get();
    failed = static_cast<bool>(syncErr_);
  }
  for (;;) {
    base::Error err;
    if (failed) {
      // After a failed commit no later fragment may be named: the
      // descriptor's ranges must stay one run from the blob's start.
      front->f->discard();
      base::MutexLock l(fscabs_->mu_);
      inFlight_ -= front->size;
    } else {
      err = publish(*front);
    }
    base::MutexLock l(syncMu_);
    if (err && !syncErr_) syncErr_ = err;
    queue_.pop_front();
    syncCv_.SignalAll();
    if (queue_.empty() || !queue_.front()->ready) {
      publishing_ = false;
      return;
    }
    front = queue_.front().get();
    failed = static_cast<bool>(syncErr_);
  }
}

base::Error BlobWriterImpl::commitBytes() {
  if (base::Error err = drainSyncs()) return err;
  if (failed_) return yerror::New(errWriterFailed, ctx_, desc_->name, failed_);
  base::Result<std::unique_ptr<sealedFragment>> frag = seal(false);
  if (!frag.ok()) return frag.error();
  if (!*frag) return base::Error();
  (*frag)->err = prepare(**frag);
  if (base::Error err = publish(**frag)) return poison(err);
  return base::Error();
}

base::Error BlobWriterImpl::prepare(sealedFragment& frag) {
  base::Result<std::string> digest = frag.f->digest();
  if (!digest.ok()) return digest.error();
  frag.digest = std::move(*digest);
  return frag.f->close(base::Error());
}

base::Error BlobWriterImpl::publish(sealedFragment& frag) {
  file* const fragFile = frag.f.get();
  const int64_t fragSize = frag.size;
  if (frag.err) {
    fragFile->discard();
    base::MutexLock l(fscabs_->mu_);
    inFlight_ -= fragSize;
    return yerror::New(errAppendFailed, ctx_, fscabs_->Root(), frag.err);
  }
  const std::string name = hashToFileName("cas", frag.digest);
  const std::string p = fscabs_->path(name);
  {
    base::MutexLock l(fscabs_->mu_);
    desc_->fragment.push_back(blobFragment{desc_->size, fragSize, 0, name});
    fscabs_->fragmentTaken(name);
    // From here on a collection that has not yet fixed its set spares the
    // name. One that already has may be removing a stored copy of these
    // bytes: wait until it is done, then look for the file again.
    while (fscabs_->isBeingDeleted(name)) {
      fscabs_->pausePoint("commit:waiting");
      fscabs_->gcDone_.Wait(&fscabs_->mu_);
    }
  }
  // A stored copy is used only when it is there, a plain file: a name that
  // cannot be looked up is a failed commit, not a shared fragment, and
  // anything else under the name (a link) is replaced by this copy. The
  // copy here is synced already, as the stored one was before it got its
  // name.
  base::Error err;
  {
    base::ReaderLock dl(fscabs_->dirMu_);
    base::Result<int> dir = openStoreDir(fscabs_->rootName_, base::Dir(name), true);
    const std::string leaf(base::BaseName(name));
    struct stat st;
    const int rc = dir.ok() ? ::fstatat(*dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) : -1;
    const int e = errno;
    if (!dir.ok()) {
      err = dir.error();
      fragFile->discard();
    } else if (rc == 0 && S_ISREG(st.st_mode)) {
      fragFile->discard();
    } else if (rc == 0 || e == ENOENT) {
      err = fragFile->renameInto(*dir, leaf);  // removes the copy when it fails
    } else {
      err = osError("stat", p, e);
      fragFile->discard();
    }
    if (dir.ok()) ::close(*dir);
  }
  if (!err) err = fscabs_->synced(name);
  if (!err) {
    needsDirsOf(name);
    err = f_->write(base::Sprintf("d %d %d %s\n", fragSize, 0, name));
    if (!err) err = f_->flush();
  }
  {
    base::MutexLock l(fscabs_->mu_);
    inFlight_ -= fragSize;
    if (!err) {
      desc_->size += fragSize;
      desc_->cv.SignalAll();
    } else {
      desc_->fragment.pop_back();
    }
  }
  frag.f.reset();
  if (err) return yerror::New(errAppendFailed, ctx_, fscabs_->Root(), err);
  return base::Error();
}

base::Error BlobWriterImpl::appendFile(const BlockOrFile& item) {
  if (!isCanonicalName("cas", item.FileName)) {
    return yerror::New(errInvalidFragmentName, ctx_, item.FileName);
  }
  if (item.Offset < 0 || item.Size < -1) {
    return yerror::New(errBadSizeOrOffset, ctx_, item.Size, item.Offset, item.FileName,
                       int64_t{-1});
  }
  std::string p = fscabs_->path(item.FileName);
  base::Result<int> opened = openStoreFile(fscabs_->rootName_, item.FileName, O_RDONLY);
  if (!opened.ok()) return opened.error();
  const int fd = *opened;
  std::string buf(kBlockSize, '\0');
  int64_t done = 0;
  int64_t at = item.Offset;
  base::Error err;
  while (!err && (item.Size == -1 || done < item.Size)) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = osError("read", p, errno);
      break;
    }
    if (n == 0) {
      if (item.Size != -1)
        err = yerror::New(errSizeTooBigForFragment, ctx_, desc_->name, item.FileName);
      break;
    }
    int64_t take = n;
    if (item.Size != -1) take = std::min(take, item.Size - done);
    err = writeToTempFragment(std::string_view(buf.data(), static_cast<size_t>(take)));
    done += take;
    at += n;
  }
  ::close(fd);
  return err;
}

base::Error BlobWriterImpl::AppendBytes(const std::vector<BlockOrFile>& items) {
  if (!f_) base::Fatal("fs_cablobstore.BlobWriter programming error: AppendBytes() after Close()");
  if (failed_) return yerror::New(errWriterFailed, ctx_, desc_->name, failed_);
  if (base::Error err = syncFailure()) return err;
  {
    base::MutexLock l(hashMu_);
    if (hashErr_) return poison(hashErr_);
  }
  for (const BlockOrFile& item : items) {
    base::Error err = item.FileName.empty() ? writeToTempFragment(item.Block) : appendFile(item);
    if (err) return err;
  }
  return base::Error();
}

base::Error BlobWriterImpl::rehash(int64_t start) {
  if (!fscabs_->descRef(desc_.get())) {
    return yerror::New(errBlobDeleted, ctx_, desc_->name);
  }
  BlobReaderImpl r(fscabs_, ctx_, desc_, false);
  base::Error err;
  if (base::Result<int64_t> pos = r.Seek(start, 0); !pos.ok()) err = pos.error();
  std::string buf(kBlockSize, '\0');
  while (!err) {
    size_t n = 0;
    err = r.Read(std::span<char>(buf.data(), buf.size()), &n);
    hasher_.Update(std::string_view(buf.data(), n));
  }
  r.Close().IgnoreError();
  if (err == base::EndOfStream()) return base::Error();
  return err;
}

base::Error BlobWriterImpl::AppendBlob(std::string_view blobName, int64_t size, int64_t offset) {
  if (!f_) base::Fatal("fs_cablobstore.BlobWriter programming error: AppendBlob() after Close()");
  if (failed_) return yerror::New(errWriterFailed, ctx_, desc_->name, failed_);
  if (base::Error err = commitBytes()) return err;
  // The digest takes the appended range after every byte before it.
  if (base::Error err = drainHashes()) return err;
  base::Result<FsCaBlobStore::DescPtr> src = fscabs_->getBlob(ctx_, blobName);
  if (!src.ok()) return src.error();
  blobDesc* s = src->get();
  // The source is this writer's alone until registered, and its reference
  // keeps its fragments from collection while they are taken over.
  int64_t srcSize, rehashStart;
  std::vector<blobFragment> srcFrags;
  {
    base::MutexLock l(fscabs_->mu_);
    srcSize = s->size;
    srcFrags = s->fragment;
    rehashStart = desc_->size;
  }
  // Checked: an offset far below zero must not wrap the size it implies,
  // nor may a size carry this blob past the largest position.
  int64_t rest = 0, end = 0;
  if (size == -1 && !__builtin_sub_overflow(srcSize, offset, &rest)) size = rest;
  base::Error err;
  if (offset < 0 || size < 0 || srcSize - offset < size ||
      __builtin_add_overflow(rehashStart, size, &end)) {
    err = yerror::New(errBadSizeOrOffset, ctx_, size, offset, std::string(blobName), srcSize);
    fscabs_->descUnref(s);
    return err;
  }
  bool appended = false;
  for (size_t i = 0; i < srcFrags.size() && !err && size > 0; ++i) {
    const blobFragment& fr = srcFrags[i];
    if (fr.size <= offset) {
      offset -= fr.size;
      continue;
    }
    int64_t n = std::min(fr.size - offset, size);
    needsDirsOf(fr.fileName);
    err = f_->write(base::Sprintf("d %d %d %s\n", n, offset + fr.offset, fr.fileName));
    if (!err) {
      base::MutexLock l(fscabs_->mu_);
      desc_->fragment.push_back(blobFragment{desc_->size, n, fr.offset + offset, fr.fileName});
      fscabs_->fragmentTaken(fr.fileName);
      desc_->size += n;
      desc_->cv.SignalAll();
      appended = true;
    }
    offset = 0;
    size -= n;
  }
  fscabs_->descUnref(s);
  if (!err) err = rehash(rehashStart);
  if (!err) err = f_->flush();
  // Ranges already in the descriptor that the digest has not counted leave
  // the blob unable to be finalized truthfully.
  if (err && appended) return poison(err);
  return err;
}

void BlobWriterImpl::forkWriteBlobMap() {
  fscabs_->descRef(desc_.get());  // granted: the descriptor is in the table
  csBr_ = std::make_unique<BlobReaderImpl>(fscabs_, ctx_, desc_, true);
  csRd_ = std::make_unique<ReaderAdapter>(this, csBr_.get());
  cs_ = std::make_unique<chunker::Stream>(ctx_, chunker::DefaultParam, csRd_.get());
  indexer_ = base::Go("blob chunk indexer", [this] { writeBlobMap(); });
}

void BlobWriterImpl::flushChunks() {
  if (pending_.sizes.size() < 2) return;  // nothing but the held chunk
  const int64_t held = pending_.sizes.back();
  const size_t keep = pending_.bytes.size() - static_cast<size_t>(held);
  std::string next = spareBuffer();
  next.append(pending_.bytes, keep);
  chunkGroup g{nextGroup_++, std::move(pending_.bytes), std::move(pending_.sizes), pending_.offset,
               pending_.offset + static_cast<int64_t>(keep)};
  pending_ = chunkGroup{0, std::move(next), {held}, g.end, g.end + held};
  g.bytes.resize(keep);
  g.sizes.pop_back();
  groups_.Send(std::move(g));
}

std::string BlobWriterImpl::spareBuffer() {
  std::string s;
  {
    base::MutexLock l(recMu_);
    if (!spare_.empty()) {
      s = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  s.clear();
  s.reserve(kPendingBytes);
  return s;
}

base::Result<blobmap::ChunkEntries> BlobWriterImpl::groupEntries(const chunkGroup& g) {
  std::vector<blobmap::ChunkAt> chunks;
  chunks.reserve(g.sizes.size());
  const std::string_view bytes(g.bytes);
  int64_t at = g.offset;
  size_t pos = 0;
  for (int64_t n : g.sizes) {
    chunks.push_back({md5Of(bytes.substr(pos, static_cast<size_t>(n))), at, n});
    pos += static_cast<size_t>(n);
    at += n;
  }
  return fscabs_->bm_->PrepareChunkLocations(ctx_, blobID_, chunks);
}

void BlobWriterImpl::recordGroups() {
  while (std::optional<chunkGroup> g = groups_.Recv()) {
    bool failed;
    {
      base::MutexLock l(recMu_);
      failed = static_cast<bool>(recordErr_);
    }
    base::Result<blobmap::ChunkEntries> entries = blobmap::ChunkEntries();
    if (!failed) entries = groupEntries(*g);
    {
      base::MutexLock l(recMu_);
      // The bytes are digested: their buffer goes back to the indexer.
      if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(g->bytes));
      while (nextCommit_ != g->seq) recTurn_.Wait(&recMu_);
      failed = static_cast<bool>(recordErr_);
    }
    // This group's turn: no other recorder writes until it is passed on.
    base::Error err;
    if (!entries.ok()) {
      err = entries.error();
    } else if (!failed && !entries->empty()) {
      err = fscabs_->bm_->WriteChunkEntries(*entries);
    }
    {
      base::MutexLock l(recMu_);
      if (err && !recordErr_) recordErr_ = err;
      if (!err && !failed) recorded_ = std::max(recorded_, g->end);
      ++nextCommit_;
      recTurn_.SignalAll();
    }
    // Stops the chunker; what it still sends is drained unwritten.
    if (err) cs_->Cancel();
  }
}

void BlobWriterImpl::writeBlobMap() {
  blobID_ = fileNameToHash("blob", desc_->name).value_or("");
  // Cutting here, digesting and recording on threads of their own, so that
  // the three overlap.
  std::vector<base::Task> recorders;
  for (int i = 0; i < kRecorders; ++i) {
    recorders.push_back(base::Go("blob chunk recorder", [this] { recordGroups(); }));
  }
  pending_.bytes = spareBuffer();
  while (cs_->Advance()) {
    std::string_view chunk = cs_->Value();
    pending_.bytes.append(chunk);
    pending_.sizes.push_back(static_cast<int64_t>(chunk.size()));
    pending_.end += static_cast<int64_t>(chunk.size());
    if (pending_.sizes.size() > kMaxPendingChunks) flushChunks();
  }
  flushChunks();
  {
    base::MutexLock l(recMu_);
    indexStopped_ = true;
    recTurn_.SignalAll();
  }
  groups_.Close();
  for (base::Task& r : recorders) r.Join();
  base::Error err;
  {
    base::MutexLock l(recMu_);
    err = recordErr_;
    spare_.clear();
  }
  if (!err) err = cs_->Err();
  // The held chunk, if any, is the blob's last.
  const bool held = !pending_.sizes.empty();
  const std::string digest = held ? md5Of(pending_.bytes) : std::string();
  {
    // The last chunk is recorded only for a finalized blob: a resumed blob
    // may yet grow past it. After every other, so that a chunk that recurs
    // in the blob keeps its last place.
    base::MutexLock l(fscabs_->mu_);
    if (!err && held && desc_->finalized) {
      err = fscabs_->bm_->AssociateChunkWithLocation(
          ctx_, digest, {blobID_, pending_.offset, pending_.sizes.front()});
    }
  }
  csErr_ = err;
}

base::Error BlobWriterImpl::joinWriteBlobMap(base::Error earlier) {
  if (indexer_.joinable()) indexer_.Join();
  base::Error err = earlier ? earlier : csErr_;
  if (csBr_) csBr_->Close().IgnoreError();
  return err;
}

base::Error BlobWriterImpl::Close() {
  if (!f_) return yerror::New(errAlreadyClosed, ctx_, desc_->name);
  if (IsFinalized()) return yerror::New(errBlobAlreadyFinalized, ctx_, desc_->name);
  return finish(true);
}

base::Error BlobWriterImpl::CloseWithoutFinalize() {
  if (!f_) return yerror::New(errAlreadyClosed, ctx_, desc_->name);
  return finish(false);
}

base::Error BlobWriterImpl::finish(bool finalize) {
  base::Error err;
  if (failed_) {
    // Its digest counts bytes the blob lacks: never finalize it.
    discardFragment();
    err = yerror::New(errWriterFailed, ctx_, desc_->name, failed_);
  } else {
    err = commitBytes();
    if (err) discardFragment();
    // Every fragment is published now; their names, and the descriptor's,
    // become durable before the descriptor's last lines can.
    if (!err) err = syncDirs();
    if (!err && finalize) err = drainHashes();
    if (!err && finalize) err = f_->write(base::Sprintf("f %s\n", hashToString(hasher_.Digest())));
  }
  // What was handed to the hasher is fed (or let go) before it ends.
  drainHashes().IgnoreError();
  stopHasher();
  // The syncer ends once it has done what it holds; only then is the
  // descriptor file the caller's again.
  drainSyncs().IgnoreError();
  if (!syncers_.empty()) {
    {
      base::MutexLock l(syncMu_);
      syncStop_ = true;
      syncCv_.SignalAll();
    }
    for (base::Task& t : syncers_) t.Join();
    syncers_.clear();
  }
  err = f_->close(err);
  if (!err) err = fscabs_->synced(desc_->name);
  f_.reset();
  {
    base::MutexLock l(fscabs_->mu_);
    if (finalize && !failed_) desc_->finalized = true;
    desc_->openWriter = false;
    desc_->cv.SignalAll();
  }
  err = joinWriteBlobMap(err);
  fscabs_->descUnref(desc_.get());
  return err;
}

}  // namespace internal

base::Result<std::unique_ptr<BlobWriter>> FsCaBlobStore::NewBlobWriter(const Ptr& ctx,
                                                                       std::string_view blobName) {
  std::string name = blobName.empty() ? newBlobName() : std::string(blobName);
  if (name.empty()) return yerror::New(yerror::ErrInternal, ctx, "no random blob name");
  if (!isCanonicalName("blob", name)) return yerror::New(errInvalidBlobName, ctx, name);
  std::string p = path(name);
  base::Result<int> fd =
      internal::openStoreFile(rootName_, name, O_RDWR | O_CREAT | O_EXCL, 0600, true);
  if (!fd.ok()) return fd.error();
  auto desc = std::make_shared<internal::blobDesc>(name);
  desc->openWriter = true;
  descRef(desc.get());
  auto w = std::make_unique<internal::BlobWriterImpl>(this, ctx, desc,
                                                      std::make_unique<internal::file>(*fd, p));
  w->forkWriteBlobMap();
  return std::unique_ptr<BlobWriter>(std::move(w));
}

base::Result<std::unique_ptr<BlobWriter>> FsCaBlobStore::ResumeBlobWriter(
    const Ptr& ctx, std::string_view blobName) {
  base::Result<DescPtr> got = getBlob(ctx, blobName);
  if (!got.ok()) return got.error();
  DescPtr desc = *got;
  bool finalized;
  {
    base::MutexLock l(mu_);
    finalized = desc->finalized;
    if (!finalized) desc->openWriter = true;
  }
  if (finalized) {
    descUnref(desc.get());
    return yerror::New(errBlobAlreadyFinalized, ctx, std::string(blobName));
  }
  std::string p = path(blobName);
  base::Result<int> fd = internal::openStoreFile(rootName_, blobName, O_WRONLY | O_APPEND);
  if (!fd.ok()) {
    descUnref(desc.get());
    return fd.error();
  }
  auto w = std::make_unique<internal::BlobWriterImpl>(this, ctx, desc,
                                                      std::make_unique<internal::file>(*fd, p));
  if (base::Error err = w->rehash(0)) {
    // Gives back the file and the reference; no indexer has started.
    w->CloseWithoutFinalize().IgnoreError();
    return err;
  }
  w->forkWriteBlobMap();
  return std::unique_ptr<BlobWriter>(std::move(w));
}

}  // namespace x::ref::services::tidestore::localblobstore::fs_cablobstore
