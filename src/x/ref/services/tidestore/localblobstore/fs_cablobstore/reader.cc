// The reading side: blob readers, the directory iterator behind the
// listings, chunk look-ups and recipe streams.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "base/path.h"
#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore.h"
#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/internal.h"

namespace x::ref::services::tidestore::localblobstore::fs_cablobstore {

namespace yerror = y42::yerror;
using y42::context::Ptr;

namespace internal {

namespace {

// The last fragment whose pos is at most the position (0 when none is).
size_t findFragment(const std::vector<blobFragment>& f, int64_t pos) {
  // Fragments before lo start at or before pos, and those from hi on start after it. With starts
  // 0, 100 and 250, pos 120 ends with lo = 2 and gives 1. A pos beyond the last range still gives
  // the last fragment, so the caller checks the end.
  size_t lo = 0, hi = f.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (pos < f[mid].pos) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo == 0 ? 0 : lo - 1;
}

}  // namespace

BlobReaderImpl::BlobReaderImpl(FsCaBlobStore* fscabs, const Ptr& ctx,
                               std::shared_ptr<blobDesc> desc, bool waitForWriter)
    : fscabs_(fscabs), ctx_(ctx), desc_(std::move(desc)), waitForWriter_(waitForWriter) {}

BlobReaderImpl::~BlobReaderImpl() { Close().IgnoreError(); }

// Wait releases the store's mutex while it sleeps. The loop also ends when the writer closes short
// of pos, so callers must look at the descriptor again. Passing the largest int64 means waiting
// until the writer is done, as no size reaches it.
void BlobReaderImpl::waitUntilAvailable(int64_t pos) {
  while (waitForWriter_ && desc_->openWriter && desc_->size < pos) desc_->cv.Wait(&fscabs_->mu_);
}

void BlobReaderImpl::closeInternal() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  fragmentIndex_ = -1;
}

// A repeated call does nothing, so the destructor can follow an explicit Close and the reference
// is given back once. The store must outlive the reader.
base::Error BlobReaderImpl::Close() {
  if (closed_) return base::Error();
  closed_ = true;
  closeInternal();
  fscabs_->descUnref(desc_.get());
  return base::Error();
}

std::string BlobReaderImpl::Hash() {
  base::MutexLock l(fscabs_->mu_);
  waitUntilAvailable(std::numeric_limits<int64_t>::max());
  return desc_->hash;
}

bool BlobReaderImpl::IsFinalized() {
  base::MutexLock l(fscabs_->mu_);
  waitUntilAvailable(std::numeric_limits<int64_t>::max());
  return desc_->finalized;
}

int64_t BlobReaderImpl::Size() {
  base::MutexLock l(fscabs_->mu_);
  waitUntilAvailable(std::numeric_limits<int64_t>::max());
  return desc_->size;
}

// Serves bytes from one fragment per call, so a short count is normal and callers go on until
// EndOfStream, which can come with the last bytes. The store's mutex is not held during the file
// reads.
base::Error BlobReaderImpl::ReadAt(std::span<char> buf, int64_t at, size_t* n) {
  *n = 0;
  const auto len = static_cast<int64_t>(buf.size());
  blobFragment frag;
  int64_t size = 0;
  size_t i = 0;
  bool inRange = false;
  {
    base::MutexLock l(fscabs_->mu_);
    if (at >= 0) {
      // Caps the sum at the largest int64 instead of letting at + len overflow; the wait is then
      // for the writer's end.
      waitUntilAvailable(at > std::numeric_limits<int64_t>::max() - len
                             ? std::numeric_limits<int64_t>::max()
                             : at + len);
    }
    size = desc_->size;
    i = findFragment(desc_->fragment, at);
    inRange = at >= 0 && i < desc_->fragment.size() && at <= size;
    // Copied, because once the mutex is released an open writer may add to the vector and move its
    // elements.
    if (inRange) frag = desc_->fragment[i];
  }
  // An empty blob has no fragments, so a read at 0 comes here and gets EndOfStream. A negative
  // position, or one past the size, gets an error.
  if (!inRange) {
    if (at == size) return base::EndOfStream();
    return yerror::New(errIllegalPositionForRead, ctx_, at, size);
  }
  if (static_cast<int64_t>(i) != fragmentIndex_) closeInternal();
  if (fd_ < 0) {
    base::Result<int> fd = openStoreFile(fscabs_->rootName_, frag.fileName, O_RDONLY);
    if (!fd.ok()) {
      closeInternal();
      return fd.error();
    }
    fd_ = *fd;
    fragmentIndex_ = static_cast<int64_t>(i);
  }
  // Never past the range: the fragment's other bytes belong to other blobs.
  int64_t inFile = at - frag.pos + frag.offset;
  // With pos 100, size 50 and offset 8, a read at 120 starts at byte 28 of the file and takes at
  // most 30 bytes, even into a 100-byte buffer. At the blob's end count is 0 and the loop is
  // skipped.
  int64_t count = std::min(frag.size - (at - frag.pos), len);
  base::Error err;
  int64_t got = 0;
  while (got < count) {
    ssize_t r = ::pread(fd_, buf.data() + got, static_cast<size_t>(count - got), inFile + got);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = osError("read", frag.fileName, errno);
      break;
    }
    if (r == 0) {
      // The file ends inside its range: damage, not the blob's end.
      err = yerror::New(errFragmentTooShort, ctx_, frag.fileName, frag.offset + frag.size);
      break;
    }
    got += r;
  }
  *n = static_cast<size_t>(got);
  if (!err) {
    base::MutexLock l(fscabs_->mu_);
    // The size is looked up afresh, as a writer may have added bytes meanwhile. For a reader that
    // waits on an open writer, the present end is not the blob's end.
    if (got + at >= desc_->size && !(waitForWriter_ && desc_->openWriter)) {
      err = base::EndOfStream();
    }
  }
  return err;
}

bool BlobReaderImpl::wouldWait(size_t len) {
  base::MutexLock l(fscabs_->mu_);
  // With 300 bytes committed, pos_ at 250 and len 100, only 50 are ready, so Read would wait. The
  // answer may be outdated once the mutex is released.
  return waitForWriter_ && desc_->openWriter && desc_->size - pos_ < static_cast<int64_t>(len);
}

base::Error BlobReaderImpl::Read(std::span<char> buf, size_t* n) {
  base::Error err = ReadAt(buf, pos_, n);
  if (!err) pos_ += static_cast<int64_t>(*n);
  return err;
}

base::Result<int64_t> BlobReaderImpl::Seek(int64_t offset, int whence) {
  base::MutexLock l(fscabs_->mu_);
  int64_t pos = 0;
  int64_t from = 0;
  if (whence == 0) {
    from = 0;
  } else if (whence == 1) {
    from = pos_;
  } else if (whence == 2) {
    waitUntilAvailable(std::numeric_limits<int64_t>::max());
    from = desc_->size;
  } else {
    return yerror::New(errBadSeekWhence, ctx_, static_cast<int64_t>(whence));
  }
  if (__builtin_add_overflow(from, offset, &pos)) {
    // from is a position, never negative, so only a sum past the largest
    // int64 overflows; it is beyond the blob, and exact as a uint64.
    return yerror::New(errIllegalPositionForRead, ctx_,
                       static_cast<uint64_t>(from) + static_cast<uint64_t>(offset), desc_->size);
  }
  if (pos < 0)
    return yerror::New(errNegativeSeekPosition, ctx_, offset, static_cast<int64_t>(whence));
  // Landing exactly on the size is allowed. For whence 0 and 1 nothing waits, so a position past
  // the bytes committed so far fails even while a writer is adding more.
  if (pos > desc_->size) return yerror::New(errIllegalPositionForRead, ctx_, pos, desc_->size);
  pos_ = pos;
  return pos;
}

}  // namespace internal

base::Result<std::unique_ptr<BlobReader>> FsCaBlobStore::NewBlobReader(const Ptr& ctx,
                                                                       std::string_view blobName) {
  base::Result<DescPtr> desc = getBlob(ctx, blobName);
  if (!desc.ok()) return desc.error();
  // The reference that getBlob took passes to the reader, whose Close gives it back. With false, a
  // blob still being written is read only as far as it is committed.
  return std::unique_ptr<BlobReader>(
      std::make_unique<internal::BlobReaderImpl>(this, ctx, *desc, false));
}

// ---- Listing ----

// A depth-first walk of one of the store's directories: every entry that is
// not a directory, as a name relative to the root. Each directory is read
// once, in full; only the levels on the current path are kept.
class FsCasIter final : public Stream {
 public:
  FsCasIter(FsCaBlobStore* fscabs, const Ptr& ctx, std::string top) : fscabs_(fscabs), ctx_(ctx) {
    // Starts from a level that holds just top, so top is examined like other entries; if it does
    // not exist, the listing is empty.
    stack_.push_back({-1, {std::move(top)}});
  }

  bool Advance() override {
    bool found = false;
    while (!err_ && !found && !stack_.empty() && !cancelled()) {
      dirListing& d = stack_.back();
      if (++d.pos >= static_cast<int64_t>(d.names.size())) {
        stack_.pop_back();
        continue;
      }
      std::string rel = current();
      std::string p = fscabs_->path(rel);
      struct stat st;
      // lstat looks at a symbolic link itself, so a link is listed as an entry and not descended
      // into.
      if (::lstat(p.c_str(), &st) != 0) {
        // An entry removed since its directory was read is no longer there
        // to list.
        if (errno != ENOENT) err_ = internal::osError("lstat", p, errno);
      } else if (S_ISDIR(st.st_mode)) {
        dirListing next{-1, {}};
        DIR* dir = ::opendir(p.c_str());
        if (dir == nullptr) {
          if (errno != ENOENT) err_ = internal::osError("open", p, errno);
        } else {
          // readdir returns null both at the end and on failure; clearing errno first lets the
          // check after the loop tell them apart.
          errno = 0;
          while (dirent* e = ::readdir(dir)) {
            std::string_view n = e->d_name;
            if (n != "." && n != "..") next.names.emplace_back(n);
          }
          if (errno != 0) err_ = internal::osError("read", p, errno);
          ::closedir(dir);
        }
        // An empty level is popped on the next turn. d must not be used after this line, as
        // push_back may move the levels.
        stack_.push_back(std::move(next));
      } else {
        found = true;
      }
    }
    if (cancelled()) {
      if (!err_) err_ = yerror::New(errStreamCancelled, ctx_);
      return false;
    }
    return found;
  }

  std::string Value() override {
    if (err_ || stack_.empty() || stack_.front().pos < 0) return "";
    return current();
  }
  base::Error Err() override { return err_; }
  void Cancel() override {
    // mu_ covers this flag alone; the rest of the walk's state is unlocked. Err reports the
    // cancellation once Advance has noticed it.
    base::MutexLock l(mu_);
    cancelled_ = true;
  }

 private:
  struct dirListing {
    int64_t pos;
    std::vector<std::string> names;
  };
  bool cancelled() EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return cancelled_;
  }
  std::string current() const {
    std::string out;
    for (const dirListing& d : stack_) {
      if (d.pos < 0 || d.pos >= static_cast<int64_t>(d.names.size())) break;
      if (!out.empty()) out += '/';
      out += d.names[d.pos];
    }
    return out;
  }

  FsCaBlobStore* const fscabs_;
  const Ptr ctx_;
  base::Error err_;
  std::vector<dirListing> stack_;
  base::Mutex mu_;
  bool cancelled_ GUARDED_BY(mu_) = false;
};

// Entries are listed whatever their names, so a caller that needs well-formed ones checks them
// itself, as the garbage collector does.
std::unique_ptr<Stream> FsCaBlobStore::ListBlobIds(const Ptr& ctx) {
  return std::make_unique<FsCasIter>(this, ctx, "blob");
}

std::unique_ptr<Stream> FsCaBlobStore::ListCAIds(const Ptr& ctx) {
  return std::make_unique<FsCasIter>(this, ctx, "cas");
}

// ---- Chunks and recipes ----

namespace {

// Lets a function that returns a stream report an early failure through Err, after an Advance that
// yields nothing.
class errorChunkStream final : public ChunkStream {
 public:
  explicit errorChunkStream(base::Error err) : err_(std::move(err)) {}
  bool Advance() override { return false; }
  void Cancel() override {}
  base::Error Err() override { return err_; }
  std::string_view Value(std::string* buf) override {
    buf->clear();
    return *buf;
  }

 private:
  const base::Error err_;
};

}  // namespace

std::unique_ptr<ChunkStream> FsCaBlobStore::BlobChunkStream(const Ptr& ctx,
                                                            std::string_view blobName) {
  std::optional<std::string> id = fileNameToHash("blob", blobName);
  if (!id) {
    return std::make_unique<errorChunkStream>(
        yerror::New(errInvalidBlobName, ctx, std::string(blobName)));
  }
  return bm_->NewChunkStream(ctx, *id);
}

// Answers from the index alone, without checking that the blob still exists; RecipeStreamImpl
// makes that check itself.
base::Result<Location> FsCaBlobStore::LookupChunk(const Ptr& ctx, std::string_view chunkHash) {
  base::Result<blobmap::Location> loc = bm_->LookupChunk(ctx, chunkHash);
  if (!loc.ok()) return loc.error();
  return Location{hashToFileName("blob", loc->BlobID), loc->Offset, loc->Size};
}

// Turns chunk digests into steps: a run of chunks stored back to back in one
// local blob becomes one range step; a chunk not held becomes a fetch step.
class RecipeStreamImpl final : public RecipeStream {
 public:
  RecipeStreamImpl(FsCaBlobStore* fscabs, const Ptr& ctx, std::unique_ptr<ChunkStream> cs)
      : fscabs_(fscabs), ctx_(ctx), chunkStream_(std::move(cs)) {}

  // While pending_ is set, pendingChunkBuf_ holds a chunk that no step covers yet. Take chunks in
  // one blob at offsets 0, 10 and 50 with sizes 10, 20 and 5: the first call gives 30 bytes at 0,
  // and the third chunk stays pending for the next call.
  bool Advance() override {
    if (!pending_ && chunkStream_->Advance()) {
      chunkStream_->Value(&pendingChunkBuf_);
      pending_ = true;
    }
    bool produced = false;
    while (!produced && pending_ && !cancelled()) {
      base::Result<blobmap::Location> loc = fscabs_->bm_->LookupChunk(ctx_, pendingChunkBuf_);
      if (loc.ok()) {
        std::string blobName = hashToFileName("blob", loc->BlobID);
        base::Result<FsCaBlobStore::DescPtr> desc = fscabs_->getBlob(ctx_, blobName);
        if (!desc.ok()) {
          struct stat st;
          if (::lstat(fscabs_->path(blobName).c_str(), &st) != 0 && errno == ENOENT) {
            // The index names a blob that is gone: drop it and look again
            // (unless dropping it failed, which would find it again).
            base::Error err = fscabs_->bm_->DeleteBlob(ctx_, loc->BlobID);
            // pending_ is still set, so the next turn looks up the same chunk and may find it in
            // another blob.
            if (!err || yerror::IDOf(err) == blobmap::errNoSuchBlob.ID) continue;
          }
          // Unreadable, or gone but not droppable: fetch the chunk instead.
          step_ = RecipeStep{pendingChunkBuf_, "", 0, 0};
          pending_ = false;
          produced = true;
          continue;
        }
        // The reference served only to show that the blob can be loaded. The step holds none, so
        // the blob may be deleted before the step is used.
        fscabs_->descUnref(desc->get());
        pending_ = false;
        int64_t offset = loc->Offset;
        int64_t size = loc->Size;
        while (!pending_ && chunkStream_->Advance()) {
          chunkStream_->Value(&pendingChunkBuf_);
          pending_ = true;
          base::Result<blobmap::Location> next = fscabs_->bm_->LookupChunk(ctx_, pendingChunkBuf_);
          // offset + size is the end of the run so far. A chunk that lies elsewhere or fails its
          // look-up stays pending, which ends the loop.
          if (next.ok() && next->BlobID == loc->BlobID && next->Offset == offset + size) {
            size += next->Size;
            pending_ = false;
          }
        }
        step_ = RecipeStep{"", blobName, size, offset};
        produced = true;
      } else {
        // Any failed look-up, not just an absent chunk, becomes a fetch step carrying the digest.
        step_ = RecipeStep{pendingChunkBuf_, "", 0, 0};
        pending_ = false;
        produced = true;
      }
    }
    return produced && !cancelled();
  }
  void Cancel() override {
    {
      base::MutexLock l(mu_);
      cancelled_ = true;
    }
    // Called with mu_ released, so the wrapped stream's Cancel does not run under this lock.
    chunkStream_->Cancel();
  }
  base::Error Err() override { return base::Error(); }
  const RecipeStep& Value() override { return step_; }

 private:
  bool cancelled() EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return cancelled_;
  }

  FsCaBlobStore* const fscabs_;
  const Ptr ctx_;
  const std::unique_ptr<ChunkStream> chunkStream_;
  std::string pendingChunkBuf_;
  bool pending_ = false;
  RecipeStep step_;
  base::Mutex mu_;
  bool cancelled_ GUARDED_BY(mu_) = false;
};

std::unique_ptr<RecipeStream> FsCaBlobStore::RecipeStreamFromChunkStream(
    const Ptr& ctx, std::unique_ptr<ChunkStream> cs) {
  return std::make_unique<RecipeStreamImpl>(this, ctx, std::move(cs));
}

}  // namespace x::ref::services::tidestore::localblobstore::fs_cablobstore
